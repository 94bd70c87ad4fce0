#!/usr/bin/env bash
# vukregen-report(5) holds to what the report writer emits: the page renders
# without a warning, carries the project's version and the report's format
# number, and names every line type, every field and every value of a
# naming function that the writer's source spells, and every field of the
# lines vuk adds.
# usage: report_page_test.sh VERSION MAN_DIR SOURCE_DIR
set -uo pipefail
version=$1
page=$2/vukregen-report.5
source_dir=$3
writer=$source_dir/src/report/report_writer.cpp
account=$source_dir/tools/vuk/account.cpp

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

[ -f "$page" ] || { echo "FAIL: no $page"; exit 1; }
[ -f "$writer" ] || { echo "FAIL: no $writer"; exit 1; }
out=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on the page"
[ -z "$out" ] || fail "groff: $out"
out=$(mandoc -Tlint "$page" 2>&1) || fail "mandoc -Tlint: $out"
[ -z "$out" ] || fail "mandoc -Tlint: $out"
out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
[ -z "$out" ] || fail "man -l: $out"
th=$(grep -m1 '^\.TH ' "$page")
[[ $th == ".TH VUKREGEN-REPORT 5 "*"\"vukregen $version\""* ]] || fail "the title line does not carry version $version: $th"

# The format number the writer puts in the run line.
formats=$(grep -oE 'field\("format", static_cast<int64_t>\([0-9]+\)\)' "$writer" | grep -oE '\([0-9]+\)\)' | tr -d '()' | sort -u)
[ -n "$formats" ] || fail "found no format number in $writer"
for f in $formats; do
  grep -qE "report format $f\b" "$page" || fail "the page does not say it describes report format $f"
done

# A word the page names: set in bold (.B word, .BR word, ...) or quoted.
names() {
  grep -qE "^\.B[RI]? $1( |$)|^\.[BRI]+ .*\b$1\b" "$page" || grep -qF -e "\(dq$1\(dq" -e "\"$1\"" "$page"
}

words=$( {
  grep -oE 'begin\("[a-z_0-9]+"\)' "$writer"
  grep -oE '(field|key|one)\("[a-z_0-9]+"' "$writer"
  grep -oE '\\"[a-z_0-9]+\\":' "$writer"
  grep -oE 'names\[2\] = \{[^}]*\}' "$writer"
  # The values of the naming functions: damage kinds, fates, reasons, outcomes.
  grep -oE 'return "[a-z_]+";' "$writer"
} | grep -oE '"[a-z_0-9]+' | tr -d '"\\' | sort -u)
[ "$(wc -w <<<"$words")" -ge 80 ] || fail "found only $(wc -w <<<"$words") words in $writer"
for w in $words; do
  case $w in unknown) continue ;; esac
  names "$w" || fail "the page does not name \"$w\", which $writer writes"
done

# The lines vuk adds: their events and fields.
added=$(sed -n '/^json vuk_line/,/^}/p' "$account" | grep -oE '\{"[a-z_]+"' | tr -d '{"' | sort -u)
[ -n "$added" ] || fail "found no field of vuk's own line in $account"
for w in $added paths map; do
  names "$w" || fail "the page does not name \"$w\", which vuk adds to a report"
done

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "vukregen-report(5): clean, version $version, format $formats, $(wc -w <<<"$words") words of the writer named"
