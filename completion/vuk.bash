# bash completion for vuk: its commands, the options of each command, and
# the files, directories and textbases they take.

# The options of each command, as vuk COMMAND --help lists them.
_vuk_options() {
  case $1 in
    build) echo "--help --version --name --stamp --index --index-dir --replace --drive" ;;
    dump) echo "--help --index-dir --json --raw --keyword --id --summary --no-recurse --jobs --drive" ;;
    sample) echo "--help --print --replace --drive" ;;
    check) echo "--help --index-dir --no-recurse --jobs --json --drive" ;;
    synth) echo "--help --texts --avg-bytes --keywords-per-text --vocabulary --links-per-text --damaged-fraction --seed --replace --drive" ;;
    regen) echo "--help --index-dir --to --to-index-dir --replace --drop-damaged --purged-cutoff --alt-cutoff --old-key-file --old-key-unchecked --new-key-file --old-key --new-key --yes --no --colours --vukregen --report --verbose --dry-run --no-recurse --jobs --json --drive" ;;
    append) echo "--help --index-dir --drop-damaged --purged-cutoff --alt-cutoff --old-key-file --old-key-unchecked --new-key-file --old-key --new-key --yes --no --colours --vukregen --report --verbose --dry-run --drive" ;;
    report) echo "--help --verbose" ;;
    rescue) echo "--help --from --lost --id" ;;
    help) echo "--help" ;;
    '') echo "--help --version --drive" ;;
  esac
}

_vuk_commands="build dump sample check synth regen append report rescue help"

# Options that take no value; every other option takes the next word.
_vuk_flags=" --help --index --json --raw --print --drop-damaged --replace --yes --no --verbose --dry-run --summary --no-recurse --old-key-unchecked "

# Names that compgen finds with the arguments, one a word even with spaces.
_vuk_compgen() {
  local IFS=$'\n'
  COMPREPLY+=($(compgen "$@"))
  compopt -o filenames 2>/dev/null || true
}

# Textbases under the word: directories, and text files without their .VUK,
# their base names spelled as on the disk (vuk takes a name in any case).
_vuk_textbases() {
  local cur=$1 f
  local IFS=$'\n'
  COMPREPLY=($(compgen -d -- "$cur"))
  for f in $(compgen -f -X '!*.[Vv][Uu][Kk]' -- "$cur"); do
    COMPREPLY+=("${f%.*}")
  done
  compopt -o filenames 2>/dev/null || true
}

_vuk() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  # The command is the first word after vuk that is neither an option nor
  # the value of --drive (C=DIR, which bash may split at its "=").
  local command= i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --drive)
        ((i++))
        [[ ${COMP_WORDS[i + 1]-} == = ]] && ((i += 2)) ;;
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done

  if [[ -z $command ]]; then
    # The drive map's value is the user's own.
    [[ $prev == --drive || $prev == = ]] && return 0
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$(_vuk_options '')" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$_vuk_commands" -- "$cur"))
    fi
    return 0
  fi

  # The value of the option before the word.
  if [[ $prev == --* && $_vuk_flags != *" $prev "* ]]; then
    case $command:$prev in
      *:--index-dir | *:--to-index-dir) _vuk_compgen -d -- "$cur" ;;
      *:--to) _vuk_textbases "$cur" ;;
      *:--vukregen | *:--old-key-file | *:--new-key-file | *:--report | rescue:--from | rescue:--lost) _vuk_compgen -f -- "$cur" ;;
      build:--version) COMPREPLY=($(compgen -W "1 2" -- "$cur")) ;;
    esac
    return 0
  fi

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_vuk_options "$command")" -- "$cur"))
    return 0
  fi

  # Which positional argument of the command the word is.
  local n=0 word
  for ((i = i + 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == --* ]]; then
      [[ $_vuk_flags != *" $word "* && $word != *=* ]] && ((i++))
      [[ $word == --drive && ${COMP_WORDS[i + 1]-} == = ]] && ((i += 2))
    else
      ((n++))
    fi
  done

  case $command:$n in
    help:0) COMPREPLY=($(compgen -W "$_vuk_commands" -- "$cur")) ;;
    help:*) ;;
    build:0)
      _vuk_compgen -f -X '!*.json' -- "$cur"
      _vuk_compgen -d -- "$cur" ;;
    build:1 | dump:* | sample:0 | check:* | synth:0 | regen:* | append:0 | append:1 | rescue:1)
      _vuk_textbases "$cur" ;;
    report:0 | rescue:0) _vuk_compgen -f -- "$cur" ;;
  esac
  return 0
}

complete -F _vuk vuk
