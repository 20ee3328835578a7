# bash completion for quillane(1): the options, and file names everywhere else.
# Installed as share/bash-completion/completions/quillane.
#
# -k, -p and -l= take their text in the same word (-kSECRET, -l=40): a space
# after them would make the text a file name of its own, and a key or
# pass-phrase typed there would become the name of the output file. So they are
# completed without a space, and nothing at all is offered inside such a word
# or in the word after a lone -k or -p.
#
# Every word that begins with '-' is an option to quillane, a file name too. So
# a name that begins with '-' is offered with ./ in front (./-notes), the form
# quillane reads as a name: for an empty word, and for a word that begins with
# '-' and no option's beginning.

# _quillane_names PREFIX: the names that begin with PREFIX into COMPREPLY, with
# ./ in front of those that begin with '-'; readline quotes them and ends a
# directory with '/'.
_quillane_names() {
  local name
  while IFS= read -r name; do
    [[ $name == -* ]] && name=./$name
    COMPREPLY+=("$name")
  done < <(compgen -f -- "$1")
  compopt -o filenames 2>/dev/null
}

_quillane() {
  # The current and the previous word as typed, up to the cursor. bash splits
  # COMP_WORDS at the characters of COMP_WORDBREAKS too ("-l=40" is three
  # pieces there), so pieces with no blank between them are joined again.
  # Quotes stay in the pieces, so a quoted name that holds " -" is one word.
  local rest=${COMP_LINE:0:COMP_POINT} word='' previous='' joined=0 piece i
  for ((i = 0; i <= COMP_CWORD; i++)); do
    if [[ $rest == [[:space:]]* ]]; then
      rest=${rest#"${rest%%[![:space:]]*}"}
      previous=$word
      word=''
    fi
    if ((i == COMP_CWORD)); then
      [[ -z $word ]] || joined=1
      word+=$rest
      break
    fi
    piece=${COMP_WORDS[i]}
    if [[ $rest != "$piece"* ]]; then
      # Not the line bash split: take its words as they are.
      word=${COMP_WORDS[COMP_CWORD]}
      previous=${COMP_WORDS[COMP_CWORD - 1]:-}
      break
    fi
    word+=$piece
    rest=${rest#"$piece"}
  done

  # An opening quote keeps nothing from being an option: "-notes" is read as -notes.
  [[ $word == [\"\']* ]] && word=${word:1}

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
      mapfile -t COMPREPLY < <(compgen -W '-c -d -ds -e -eo -ek -f -h -k -p -l=' -- "$word")
      if ((${#COMPREPLY[@]} == 1)); then
        case ${COMPREPLY[0]} in
          -k | -p | -l=) compopt -o nospace 2>/dev/null ;;
        esac
      elif ((${#COMPREPLY[@]} == 0)); then
        # The names, never bare: readline's own file completion would offer
        # "-notes", which quillane would take for an option. Only a word bash
        # did not split (no '=' or ':' in it) can be replaced whole.
        compopt +o default 2>/dev/null
        ((joined)) || _quillane_names "${word//\\/}"
      fi
      ;;
    '')
      # Every name, as readline would offer them, but those that begin with '-'
      # with ./ in front.
      compopt +o default 2>/dev/null
      _quillane_names ''
      ;;
    *)
      # File names: left to readline's own completion (-o default), which
      # handles directories, quoting and '~'.
      ;;
  esac
}
complete -F _quillane -o default quillane
