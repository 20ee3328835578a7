# fish completion for quillane(1): the options, and file names everywhere else.
# Installed as share/fish/vendor_completions.d/quillane.fish.
#
# -k, -p and -l= take their text in the same word (-kSECRET, -k=SECRET, -l=40):
# a space after them would make the text a file name of its own, and a key or
# pass-phrase typed there would become the name of the output file. fish adds
# no space after a completion that ends in '=', so they are offered as -k=, -p=
# and -l=; nothing at all is offered inside such a word or in the word after a
# lone -k or -p.
#
# Every word that begins with '-' is an option to quillane, a file name too. So
# a name that begins with '-' is never offered bare, only as ./-name, the form
# quillane reads as a name. fish only adds to what was typed, and keeps what
# begins with '.' for a word that does: type ./ (./<TAB>, ./-na<TAB>) for those
# names.

# What the word at the cursor is: "secret" (a key, a pass-phrase or a page
# length, or the word after a lone -k or -p), "option" (it begins with '-'),
# "empty", or "name".
function __quillane_word
    set -l before (commandline -opc)
    if set -q before[2]; and contains -- $before[-1] -k -p
        echo secret
        return
    end
    # An opening quote keeps nothing from being an option: "-notes" is read as -notes.
    set -l word (string replace -r -- '^["\']' '' (commandline -ct))
    if string match -qr -- '^-(l=|l[0-9]|[kp].)' $word
        echo secret
    else if string match -q -- '-*' $word
        echo option
    else if test -z "$word"
        echo empty
    else
        echo name
    end
end

function __quillane_complete
    switch (__quillane_word)
        case option
            # Only the options that begin with the word: fish would offer others
            # too, as near matches.
            set -l word (string replace -r -- '^["\']' '' (commandline -ct))
            printf '%s\t%s\n' -c 'clear echo' \
                -d 'decrypt and write to a new file' \
                -ds 'decrypt and write to the screen' \
                -e 'encrypt and write to a new file' \
                -eo 'encrypt and overlay same file' \
                -ek 'encrypt keyboard input' \
                -f 'pause for data floppy disk' \
                -h 'print the usage help and exit' \
                -k= 'key of 8 to 16 characters' \
                -p= 'pass-phrase of 32 characters or more' \
                -l= 'screen output line count' |
                string match -r -- '^'(string escape --style=regex -- $word)'.*'
        case name
            # The paths that continue the word, but never one that begins with
            # '-': fish also offers near matches in place of the word, and would
            # put -dashfile there for "dash" (its own file completion does).
            set -l token (commandline -ct)
            set -l path (string unescape -- $token)
            # An open single quote: the rest is the name as it stands.
            string match -q -- "'*" $token; and set path (string sub -s 2 -- $token)
            __fish_complete_path $path | string match -v -- '-*'
        case empty
            # Every name here but those that begin with '-'; a directory ends in
            # '/', and so takes no space.
            for name in *
                string match -q -- '-*' $name; and continue
                test -d $name; and set name $name/
                printf '%s\n' $name
            end
    end
end

complete -c quillane -f -a '(__quillane_complete)'
