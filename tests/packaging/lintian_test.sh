#!/usr/bin/env bash
# Debian's own checker on the package: cpack builds it, and lintian finds no
# error and no warning in it. The maintainer is the one the build was
# configured with, and the control fields and documents are those Debian
# asks for. lintian comes with the other build dependencies
# (scripts/deps.sh); where it is missing and cannot be installed, the test
# is skipped, saying so.
# usage: lintian_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
source_dir=$2
skip=77

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if ! command -v lintian >/dev/null; then
  echo "lintian is missing: installing the build dependencies (scripts/deps.sh)"
  # shellcheck source=/dev/null
  . "$source_dir/scripts/deps.sh"
  vuk_install_deps >/dev/null 2>&1 || true
fi
if ! command -v lintian >/dev/null; then
  echo "SKIP: lintian is not installed and cannot be installed here (apt-get install lintian failed)"
  exit $skip
fi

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

# Every error and warning fails; notes (I:) and lintian's own remarks do not.
lintian --no-cfg --fail-on none --display-level '>=warning' "$deb" >"$scratch/lintian.out" 2>"$scratch/lintian.err"
status=$?
cat "$scratch/lintian.out"
[ $status -eq 0 ] || fail "lintian ended with status $status: $(cat "$scratch/lintian.err")"
found=$(grep -cE '^[EW]: ' "$scratch/lintian.out")
[ "$found" -eq 0 ] || fail "lintian: $found error(s) and warning(s) on $(basename "$deb")"

# The maintainer is the build's cache variable, and a real address.
want=$(sed -n 's/^VUK_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[ -n "$want" ] && [ "$maintainer" = "$want" ] || fail "Maintainer [$maintainer], the build was configured with [$want]"
[[ $maintainer =~ ^[^\<]+\ \<[^@\ ]+@[^@\ ]+\.[a-z]+\>$ ]] || fail "Maintainer is not Name <address>: $maintainer"
[[ $maintainer == *localhost* ]] && fail "Maintainer is a localhost address: $maintainer"

# The synopsis and every line of the description fit in 80 characters.
dpkg-deb -f "$deb" Description >"$scratch/description"
while IFS= read -r line; do
  [ ${#line} -le 80 ] || fail "a description line of ${#line} characters: $line"
done <"$scratch/description"
[ "$(wc -l <"$scratch/description")" -ge 2 ] || fail "the description has no long part"

# The copyright file in the machine-readable form, the changelog and the
# manual pages compressed.
root=$scratch/root
dpkg -x "$deb" "$root" || fail "dpkg -x"
head -1 "$root/usr/share/doc/vukregen/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable form"
for f in usr/share/doc/vukregen/changelog.gz usr/share/man/man1/vuk.1.gz usr/share/man/man1/vukregen.1.gz; do
  gzip -t "$root/$f" 2>/dev/null || fail "$f is missing or not gzip"
done
zcat "$root/usr/share/doc/vukregen/changelog.gz" | head -1 |
  grep -q "^vukregen ($(dpkg-deb -f "$deb" Version)) " || fail "the changelog does not begin with this version"

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "lintian: no error, no warning on $(basename "$deb"); Maintainer: $maintainer"
