# Shell integration for zsh: before each command line runs, tells the
# terminal wrapper the directory and the command line by writing
#   ESC ] 9998 ; preexec ; <cwd> ; <command> BEL
# to the terminal. Enable it with this line at the end of ~/.zshrc:
#   source /path/to/morvik.zsh
#
# A preexec hook (add-zsh-hook) receives the line exactly as typed, line feeds
# of a multi-line command included. The sequence is written to /dev/tty, so
# redirecting the shell's or a command's output does not move it; outside the
# wrapper terminals ignore the unknown sequence. Loaded only by interactive
# shells; sourcing it again changes nothing. With HIST_IGNORE_SPACE set, a
# line typed with a leading space is kept out of the snapshot as it is kept
# out of history: it is reported with an empty command.

[[ -o interactive ]] || return 0

# Escapes one field of the sequence into REPLY: a backslash as two, ";" and
# every control character as \x and two hex digits. Other characters,
# non-ASCII ones included, stay as they are.
__morvik_escape() {
  emulate -L zsh
  setopt extended_glob
  local s=${1//\\/\\\\}
  REPLY=${s//(#m)[$'\0'-$'\x1f'\;$'\x7f']/\\x${(L)${(l:2::0:)$(( [##16] #MATCH ))}}}
}

__morvik_preexec() {
  emulate -L zsh
  local command=$1 cwd
  [[ -o hist_ignore_space && $command == ' '* ]] && command=
  __morvik_escape "$PWD"
  cwd=$REPLY
  __morvik_escape "$command"
  { print -rn -- $'\e]9998;preexec;'"$cwd;$REPLY"$'\a' >/dev/tty } 2>/dev/null
}

autoload -Uz add-zsh-hook
add-zsh-hook preexec __morvik_preexec
