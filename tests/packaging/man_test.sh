#!/usr/bin/env bash
# The manual pages: they render without a warning, carry the project's
# version, and vuk(1) explains every command and option that vuk's help lists.
# Every message vukregen shows stands in the DIAGNOSTICS of vukregen(1).
# Every environment variable the code reads stands in the ENVIRONMENT of
# the page of the program that reads it.
# usage: man_test.sh VERSION VUK MAN_DIR MESSAGES_HEADER SOURCE_DIR
set -uo pipefail
version=$1
VUK=$2
man_dir=$3
messages_header=$4
source_dir=$5
here=$(dirname "$0")
. "$here/help_options.sh"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

for page in vukregen.1 vuk.1; do
  file=$man_dir/$page
  [ -f "$file" ] || { fail "no $file"; continue; }
  out=$(groff -man -ww -z "$file" 2>&1) || fail "groff failed on $page"
  [ -z "$out" ] || fail "groff on $page: $out"
  out=$(mandoc -Tlint "$file" 2>&1) || fail "mandoc -Tlint on $page: $out"
  [ -z "$out" ] || fail "mandoc -Tlint on $page: $out"
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$file" 2>&1 >/dev/null)
  [ -z "$out" ] || fail "man -l $page: $out"
  th=$(grep -m1 '^\.TH ' "$file")
  [[ $th == *"\"vukregen $version\""* ]] || fail "$page: the title line does not carry version $version: $th"
done

# Every command has its section, every option its mention.
page=$man_dir/vuk.1
for c in $(vuk_commands); do
  grep -q "^\.SS \"$c\( \|\"\)" "$page" || fail "vuk.1 has no section for the command $c"
  while read -r name _; do
    grep -qF -- "${name//-/\\-}" "$page" || fail "vuk.1 does not mention $c $name"
  done < <(vuk_options "$c")
done
while read -r name _; do
  grep -qF -- "${name//-/\\-}" "$page" || fail "vuk.1 does not mention $name"
done < <(vuk_options "")

# Environment variables that vuk's help names, such as (Env:VUK_NEW_KEY) or
# $VUKREGEN, stand in its ENVIRONMENT section.
environment=$(sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p' "$page")
variables=$(for c in "" $(vuk_commands); do
  if [ -n "$c" ]; then "$VUK" "$c" --help; else "$VUK" --help; fi
done | grep -oE '\(Env:[A-Z_]+\)|\$[A-Z_]+' | sed 's/^(Env://; s/)$//; s/^\$//' | sort -u)
for var in $variables; do
  grep -qE "^\.B[RI]? $var( |$)" <<<"$environment" || fail "vuk.1 ENVIRONMENT does not explain $var"
done

# The notices, warnings and questions: the texts of the problem table and the
# string constants of the messages header before its key prompt, adjacent
# literals joined.
messages=$(awk '
  /Notice box key prompt/ { exit }
  /^  X\(k[A-Za-z0-9_]+,/ { collect = 1; row = 1; s = "" }
  /inline constexpr const char\* k[A-Za-z0-9_]+ =/ { collect = 1; row = 0; s = "" }
  collect {
    line = $0
    while (match(line, /"([^"\\]|\\.)*"/)) {
      s = s substr(line, RSTART + 1, RLENGTH - 2)
      line = substr(line, RSTART + RLENGTH)
    }
    if ((row && $0 ~ /"\)[ \t]*\\?[ \t]*$/) || (!row && $0 ~ /;[ \t]*$/)) { print s; collect = 0 }
  }' "$messages_header")
[ "$(wc -l <<<"$messages")" -ge 20 ] || fail "found only $(wc -l <<<"$messages") messages in $messages_header"
while IFS= read -r m; do
  grep -qF -- "$m" "$man_dir/vukregen.1" || fail "vukregen.1 does not show the message \"$m\""
done <<<"$messages"

for pair in vukregen.1:src vuk.1:tools/vuk; do
  p=${pair%%:*}
  environment=$(sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p' "$man_dir/$p")
  for var in $(grep -rhoE 'getenv\("[A-Za-z_][A-Za-z0-9_]*"\)' "$source_dir/${pair#*:}" | sed 's/getenv("//; s/")//' | sort -u); do
    grep -qE "^\.B[RI]? ([^ ]* )*\"?$var\"?( |$)" <<<"$environment" || fail "$p ENVIRONMENT does not explain $var"
  done
done

for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES "SEE ALSO"; do
  for p in vukregen.1 vuk.1; do
    grep -q "^\.SH \"\{0,1\}$section\"\{0,1\}$" "$man_dir/$p" || fail "$p has no $section section"
  done
done

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "manual pages: clean, version $version, every command and option of vuk explained"
