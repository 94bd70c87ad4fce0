#!/usr/bin/env bash
# cmake --install into a scratch prefix: exactly the two executables, the
# manual pages (compressed), the README, the copyright file, the changelog
# and the completion, and they work from there.
# usage: install_test.sh BUILD_DIR VERSION
set -uo pipefail
build=$1
version=$2

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 || {
  cat "$scratch/install.log"
  fail "cmake --install failed"
}

got=$(cd "$prefix" 2>/dev/null && find . -type f -o -type l | sed 's|^\./||' | sort)
want=$(printf '%s\n' bin/vuk bin/vukregen share/bash-completion/completions/vuk share/doc/vukregen/README.md \
  share/doc/vukregen/changelog.gz share/doc/vukregen/copyright share/man/man1/vuk.1.gz share/man/man1/vukregen.1.gz \
  share/man/man5/vukregen-report.5.gz |
  sort)
[ "$got" = "$want" ] || fail "installed files: got [$(echo $got)], want [$(echo $want)]"

[ "$("$prefix/bin/vuk" --version)" = "vuk $version" ] || fail "installed vuk --version"
[ "$("$prefix/bin/vukregen" --version)" = "vukregen $version" ] || fail "installed vukregen --version"

# The manual pages are found where man looks under the prefix.
if command -v man >/dev/null; then
  for page in vuk vukregen; do
    where=$(MANPATH=$prefix/share/man man -w "$page" 2>/dev/null)
    [ "$where" = "$prefix/share/man/man1/$page.1.gz" ] || fail "man -w $page under the prefix: $where"
  done
fi

# The installed vuk starts the vukregen beside it.
tb=$scratch/tb
mkdir "$tb"
env -u VUKREGEN "$prefix/bin/vuk" sample "$tb/LAW" || fail "installed vuk sample"
env -u VUKREGEN "$prefix/bin/vuk" regen "$tb/LAW" --purged-cutoff 1995-01-01 </dev/null >"$scratch/regen.out" 2>&1 ||
  fail "installed vuk regen: $(tail -3 "$scratch/regen.out")"
"$prefix/bin/vuk" check "$tb/LAW" || fail "installed vuk check after the regeneration"

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "cmake --install: $(echo $want)"
