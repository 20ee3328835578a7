# bash completion for quillane(1): the options, and file names everywhere else.
# Installed as share/bash-completion/completions/quillane.

_quillane() {
  # The word being completed, as typed: bash splits "-l=" at the '=' in
  # COMP_WORDS, so the raw text before the cursor is what tells an option apart.
  local line=${COMP_LINE:0:COMP_POINT}
  local word=${line##*[[:space:]]}
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  case $word in
    -l=* | -l[0-9]*)
      # A page length: nothing to offer, and no file names either.
      compopt +o default 2>/dev/null
      ;;
    -k?* | -p?*)
      # A secret typed on the command line: never complete it.
      compopt +o default 2>/dev/null
      ;;
    -*)
      mapfile -t COMPREPLY < <(compgen -W '-c -d -ds -e -eo -ek -f -h -k -p -l=' -- "$cur")
      [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
      ;;
    *)
      # File names: left to readline's own completion (-o default), which
      # handles directories, quoting and '~'.
      ;;
  esac
}
complete -F _quillane -o default quillane
