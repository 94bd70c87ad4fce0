#!/usr/bin/env bash
# The Debian package: cpack builds it, it holds what cmake --install puts in
# place under /usr, declares the libraries it needs, and its executables run
# from a root it is unpacked into.
# usage: package_test.sh BUILD_DIR VERSION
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

if ! (cd "$build" && cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || {
  echo "FAIL: cpack wrote no single .deb: ${debs[*]}"
  exit 1
}
deb=${debs[0]}
echo "package: $(basename "$deb")"

[ "$(dpkg-deb -f "$deb" Package)" = vukregen ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
declared=$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
for lib in libc6 libstdc++6 libncursesw6 libtinfo6; do
  grep -qxF "$lib" <<<"$declared" || fail "Depends lacks $lib: $depends"
done

dpkg-deb -c "$deb" >"$scratch/contents" || fail "dpkg-deb -c"
cat "$scratch/contents"
files=$(awk '$1 !~ /^d/ {print $NF}' "$scratch/contents" | sed 's|^\./||' | sort)
want=$(printf '%s\n' usr/bin/vuk usr/bin/vukregen usr/share/bash-completion/completions/vuk \
  usr/share/doc/vukregen/README.md usr/share/doc/vukregen/changelog.gz usr/share/doc/vukregen/copyright \
  usr/share/man/man1/vuk.1.gz usr/share/man/man1/vukregen.1.gz usr/share/man/man5/vukregen-report.5.gz | sort)
[ "$files" = "$want" ] || fail "package files: got [$(echo $files)], want [$(echo $want)]"

root=$scratch/root
dpkg -x "$deb" "$root" || fail "dpkg -x"
[ "$("$root/usr/bin/vuk" --version)" = "vuk $version" ] || fail "unpacked vuk --version"
[ "$("$root/usr/bin/vukregen" --version)" = "vukregen $version" ] || fail "unpacked vukregen --version"
out=$(bash -c ". '$root/usr/share/bash-completion/completions/vuk' && complete -p vuk" 2>&1)
[ "$out" = "complete -F _vuk vuk" ] || fail "the packaged completion: $out"

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "package: builds, holds $(echo $want | wc -w) files, runs from $root"
