# bash completion for quillane(1): the options, and file names everywhere else.
# Installed as share/bash-completion/completions/quillane.
#
# -k, -p and -l= take their text in the same word (-kSECRET, -l=40): a space
# after them would make the text a file name of its own, and a key or
# pass-phrase typed there would become the name of the output file. So they are
# completed without a space, and nothing at all is offered inside such a word
# or in the word after a lone -k or -p.

_quillane() {
  # The words as typed: bash splits "-l=" at the '=' in COMP_WORDS, so the raw
  # text before the cursor is what tells an option apart.
  local line=${COMP_LINE:0:COMP_POINT}
  local word=${line##*[[:space:]]}
  local before=${line%"$word"}
  before=${before%"${before##*[![:space:]]}"}
  local previous=${before##*[[:space:]]}
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if [[ $previous == -k || $previous == -p ]]; then
    # A secret typed after a space by mistake: offer nothing, never a file name.
    compopt +o default 2>/dev/null
    return 0
  fi
  case $word in
    -l=* | -l[0-9]* | -k?* | -p?*)
      # A page length or a secret: nothing to offer, and no file names either.
      compopt +o default 2>/dev/null
      ;;
    -*)
      mapfile -t COMPREPLY < <(compgen -W '-c -d -ds -e -eo -ek -f -h -k -p -l=' -- "$cur")
      if [[ ${#COMPREPLY[@]} -eq 1 ]]; then
        case ${COMPREPLY[0]} in
          -k | -p | -l=) compopt -o nospace 2>/dev/null ;;
        esac
      fi
      ;;
    *)
      # File names: left to readline's own completion (-o default), which
      # handles directories, quoting and '~'.
      ;;
  esac
}
complete -F _quillane -o default quillane
