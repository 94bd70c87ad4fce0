# What vuk's own help lists, for the tests that hold the completion and the
# manual page to it. Sourced; VUK names the vuk to ask.

# The commands of vuk, one a line.
vuk_commands() {
  "$VUK" --help | sed -n '/^Subcommands:/,/^$/p' | sed -n 's/^  \([a-z][a-z0-9-]*\) .*/\1/p'
}

# The long options that `vuk COMMAND --help` lists (vuk --help when COMMAND
# is empty), one a line as "NAME flag" or "NAME value": CLI11 writes the type
# of a value one space after the name, a description two or more spaces after.
vuk_options() {
  local help line re='^  (-[A-Za-z0-9],)?(--[a-z0-9][a-z0-9-]*)( ([^ ]+))?'
  if [ -n "$1" ]; then help=$("$VUK" "$1" --help); else help=$("$VUK" --help); fi
  printf '%s\n' "$help" | sed -n '/^Options:/,/^[A-Z]/p' | while IFS= read -r line; do
    [[ $line =~ $re ]] || continue
    # The word one space after the name: a type such as TEXT or INT:INT, or
    # what CLI11 adds to a flag (Excludes:, Needs:, (Env:...)).
    case "${BASH_REMATCH[4]}" in
      '' | Excludes:* | Needs:* | '(Env:'*) echo "${BASH_REMATCH[2]} flag" ;;
      *) echo "${BASH_REMATCH[2]} value" ;;
    esac
  done
}
