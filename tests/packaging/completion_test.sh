#!/usr/bin/env bash
# The bash completion of vuk: it knows every command and every option that
# vuk's own help lists, which of them take a value, and completes the
# files, directories and textbases the commands take.
# usage: completion_test.sh VUK COMPLETION_SCRIPT
set -uo pipefail
VUK=$1
here=$(dirname "$0")
. "$here/help_options.sh"
# shellcheck source=/dev/null
. "$2"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# What the completion offers for the words (the last one is being completed),
# sorted, one a line.
offers() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _vuk 2>/dev/null
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort
}

expect() {
  local want=$1
  shift
  local got
  got=$(offers "$@")
  [ "$got" = "$want" ] || fail "vuk completion of '$*': got [$(echo $got)], want [$(echo $want)]"
}

[ "$(complete -p vuk 2>/dev/null)" = "complete -F _vuk vuk" ] || fail "no completion registered for vuk"

# Commands and options, against vuk's help.
commands=$(vuk_commands)
[ -n "$commands" ] || fail "vuk --help lists no command"
expect "$(sort <<<"$commands")" vuk ""
expect "$(vuk_options "" | cut -d' ' -f1 | sort)" vuk --
for c in $commands; do
  listed=$(vuk_options "$c")
  [ -n "$listed" ] || fail "vuk $c --help lists no option"
  expect "$(cut -d' ' -f1 <<<"$listed" | sort)" vuk "$c" --
  while read -r name kind; do
    known_flag=no
    [[ $_vuk_flags == *" $name "* ]] && known_flag=yes
    if [ "$kind" = flag ] && [ $known_flag = no ]; then fail "$c $name is a flag, the completion takes a value after it"; fi
    if [ "$kind" = value ] && [ $known_flag = yes ]; then fail "$c $name takes a value, the completion takes it for a flag"; fi
  done <<<"$listed"
done
expect "$(printf '%s\n' --to --to-index-dir)" vuk regen --to

# Files, directories and textbases.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir "sub dir" idx
touch LAW.VUK LAW.TIX OLD.vuk s.json notes.txt
expect "$(printf '%s\n' LAW)" vuk dump L
expect "$(printf '%s\n' LAW OLD idx "sub dir")" vuk check ""
expect "$(printf '%s\n' LAW OLD idx "sub dir")" vuk append LAW ""
expect "$(printf '%s\n' LAW)" vuk regen --drop-damaged L
expect "$(printf '%s\n' LAW)" vuk regen --index-dir idx L
expect "" vuk regen LAW --purged-cutoff ""
expect "$(printf '%s\n' idx)" vuk regen LAW --to-index-dir i
expect "$(printf '%s\n' 1 2)" vuk build --version ""
expect "$(printf '%s\n' idx s.json "sub dir")" vuk build ""
expect "$(printf '%s\n' LAW)" vuk build s.json L
expect "$(printf '%s\n' regen report rescue)" vuk help re
expect "" vuk help regen ""

# The drive map before the command, as one word or split at its "=".
expect "$(printf '%s\n' LAW)" vuk --drive C=/srv check L
expect "$(printf '%s\n' LAW)" vuk --drive C = /srv check L
expect "$(printf '%s\n' LAW)" vuk check --drive C=/srv L
expect "" vuk --drive ""

# A textbase as a DOS disk shows it, in lower or mixed case: the base name
# is offered as the disk spells it, and vuk takes what it offers.
mkdir lc
"$VUK" sample lc/LAW >/dev/null || fail "vuk sample lc/LAW failed"
for f in lc/LAW.*; do mv "$f" "lc/$(basename "$f" | tr 'A-Z' 'a-z')"; done
mv lc/law.vuk lc/Law.vuk
expect "$(printf '%s\n' lc/Law)" vuk dump lc/L
for offer in $(offers vuk dump lc/L); do
  "$VUK" dump --raw "$offer" >/dev/null 2>&1 || fail "vuk dump --raw $offer: the completion offered a name vuk does not take"
done

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "completion: every command and option of vuk is known"
