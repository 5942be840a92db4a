# Shell integration for fish: before each command line runs, tells the
# terminal wrapper the directory and the command line by writing
#   ESC ] 9998 ; preexec ; <cwd> ; <command> BEL
# to the terminal. Enable it with this line in ~/.config/fish/config.fish:
#   source /path/to/morvik.fish
#
# A fish_preexec handler receives the line exactly as typed, line feeds of a
# multi-line command included. The sequence is written to /dev/tty, so
# redirecting the shell's or a command's output does not move it; outside the
# wrapper terminals ignore the unknown sequence. Loaded only by interactive
# shells; sourcing it again replaces the same two functions. fish keeps a line
# typed with a leading space out of its history, and this hook keeps it out
# of the snapshot too: it is reported with an empty command.

if status is-interactive
    # Escapes one field of the sequence: a backslash as two, ";" and every
    # control character as \x and two hex digits. Other characters, non-ASCII
    # ones included, stay as they are. Lines are escaped one by one because a
    # command substitution would split the text at its line feeds.
    function __morvik_escape
        set -l lines (string split -- \n $argv[1])
        set -l escaped
        for line in $lines
            set line (string replace -a -- '\\' '\\\\' $line)
            set line (string replace -a -- ';' '\\x3b' $line)
            if string match -qr -- '[\x01-\x1f\x7f]' $line
                for code in (seq 1 31) 127
                    set -l hex (printf '%02x' $code)
                    set -l char (printf "\\x$hex")
                    set line (string replace -a -- $char "\\x$hex" $line)
                end
            end
            set -a escaped $line
        end
        string join -- '\x0a' $escaped
    end

    function __morvik_preexec --on-event fish_preexec
        set -l command $argv[1]
        string match -q -- ' *' $command; and set command ''
        set -l cwd (__morvik_escape $PWD)
        set -l escaped (__morvik_escape $command)
        begin
            printf '\e]9998;preexec;%s;%s\a' "$cwd" "$escaped" >/dev/tty
        end 2>/dev/null
    end
end
