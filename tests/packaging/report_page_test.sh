#!/usr/bin/env bash
# vukregen-report(5) holds to what the report writer emits: the page renders
# without a warning, carries the project's version and the report's format
# number, and names every line type and every field of the report's schema
# (the names the writer and vuk's account both take from it), every value
# of a naming function that the writer's source spells, and every outcome
# and answer.
# usage: report_page_test.sh VERSION MAN_DIR SOURCE_DIR
set -uo pipefail
version=$1
page=$2/vukregen-report.5
source_dir=$3
writer=$source_dir/src/report/report_writer.cpp
schema=$source_dir/src/observer/report_schema.h

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

[ -f "$page" ] || { echo "FAIL: no $page"; exit 1; }
[ -f "$writer" ] || { echo "FAIL: no $writer"; exit 1; }
[ -f "$schema" ] || { echo "FAIL: no $schema"; exit 1; }
out=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on the page"
[ -z "$out" ] || fail "groff: $out"
out=$(mandoc -Tlint "$page" 2>&1) || fail "mandoc -Tlint: $out"
[ -z "$out" ] || fail "mandoc -Tlint: $out"
out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
[ -z "$out" ] || fail "man -l: $out"
th=$(grep -m1 '^\.TH ' "$page")
[[ $th == ".TH VUKREGEN-REPORT 5 "*"\"vukregen $version\""* ]] || fail "the title line does not carry version $version: $th"

# The format number the writer puts in the run line.
formats=$(grep -oE 'kFormat = [0-9]+;' "$schema" | grep -oE '[0-9]+')
[ -n "$formats" ] || fail "found no format number in $schema"
for f in $formats; do
  grep -qE "report format $f\b" "$page" || fail "the page does not say it describes report format $f"
done

# A word the page names: set in bold (.B word, .BR word, ...) or quoted.
names() {
  grep -qE "^\.B[RI]? $1( |$)|^\.[BRI]+ .*\b$1\b" "$page" || grep -qF -e "\(dq$1\(dq" -e "\"$1\"" "$page"
}

# The schema's events and fields, X(identifier, "name"), and the values of
# the outcomes and answers; the values of the writer's naming functions.
schema_words=$(grep -oE '^ +X\([a-z_0-9]+, "[a-z_0-9]+"\)' "$schema" | grep -oE '"[a-z_0-9]+"' | tr -d '"' | sort -u)
[ "$(wc -w <<<"$schema_words")" -ge 100 ] || fail "found only $(wc -w <<<"$schema_words") names in $schema"
values=$( {
  grep -oE 'inline constexpr const char [a-z_]+\[\] = "[a-z_]+";' "$schema" | grep -oE '"[a-z_]+"'
  grep -oE 'return "[a-z_]+";' "$writer" | grep -oE '"[a-z_]+"'
} | tr -d '"' | sort -u)
[ "$(wc -w <<<"$values")" -ge 30 ] || fail "found only $(wc -w <<<"$values") values in $schema and $writer"
# Nothing spelled in the writer outside the schema: a field name as a string
# of its own would be a name the page and vuk need not know.
stray=$(grep -oE '\b(begin|field|key|first_key|one|date_field)\("[a-z_0-9]+"' "$writer")
[ -z "$stray" ] || fail "the writer spells names the schema does not hold: $stray"
words="$schema_words $values"
for w in $words; do
  case $w in unknown) continue ;; esac
  names "$w" || fail "the page does not name \"$w\", which a report holds"
done

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "vukregen-report(5): clean, version $version, format $formats, $(wc -w <<<"$words") names of the report named"
