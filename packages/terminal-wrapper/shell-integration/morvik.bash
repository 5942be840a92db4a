# Shell integration for bash 4.4 and later: before each command line runs,
# tells the terminal wrapper the directory and the command line by writing
#   ESC ] 9998 ; preexec ; <cwd> ; <command> BEL
# to the terminal. Enable it with this line at the end of ~/.bashrc:
#   source /path/to/morvik.bash
#
# It rides on PS0, which bash expands after reading a command line and before
# running it: on bash 5.3 and later through the no-fork ${ ...; } form, on 4.4
# to 5.2 through a command substitution. No DEBUG trap is set. The sequence is
# written to /dev/tty, so redirecting the shell's or a command's output does
# not move it; outside the wrapper terminals ignore the unknown sequence.
# Loaded only by interactive shells; sourcing it again changes nothing.
#
# The command text comes from the history list, because PS0 has no other way
# to it. Consequences, chosen so the published text is the line as typed:
# - lithist is turned on, so a command typed over several lines keeps its line
#   feeds instead of being joined with "; ".
# - A line that history leaves out (HISTCONTROL=ignorespace or ignoreboth and
#   a leading space, a HISTIGNORE match, or history switched off) is reported
#   with an empty command: the previous command is shown as finished and the
#   hidden text is never published.
# - A repeated line dropped by ignoredups alone is reported with its text.
#   When ignoredups and a hiding rule are both on, a repeat cannot be told
#   from a hidden line and is reported empty too; so is a line that
#   erasedups moves to the end while a hiding rule is on.
# - The first command of a session is always taken from the newest entry.

[[ $- == *i* ]] || return 0
((BASH_VERSINFO[0] > 4 || (BASH_VERSINFO[0] == 4 && BASH_VERSINFO[1] >= 4))) || return 0
# Without promptvars PS0 would print the hook's text literally.
shopt -q promptvars || return 0

shopt -s lithist

# Escapes one field of the sequence into __morvik_escaped: a backslash as two,
# ";" and every control character as \x and two hex digits. Other characters,
# non-ASCII ones included, stay as they are.
__morvik_escape() {
  local s=$1 c rep bs='\' bs2='\\'
  s=${s//"$bs"/"$bs2"}
  s=${s//";"/"\\x3b"}
  if [[ $s == *[[:cntrl:]]* ]]; then
    for c in "${__morvik_controls[@]}"; do
      [[ $s == *"$c"* ]] || continue
      printf -v rep '\\x%02x' "'$c"
      s=${s//"$c"/"$rep"}
    done
  fi
  __morvik_escaped=$s
}

# Control characters U+0001..U+001F and U+007F; bash strings never hold NUL.
__morvik_controls=()
for __morvik_i in {1..31} 127; do
  printf -v __morvik_c '%02x' "$__morvik_i"
  printf -v __morvik_c "\\x$__morvik_c"
  __morvik_controls+=("$__morvik_c")
done
unset __morvik_i __morvik_c

# True when history may have left the current line out on purpose.
__morvik_history_hides() {
  [[ :$HISTCONTROL: == *:ignorespace:* || :$HISTCONTROL: == *:ignoreboth:* || -n $HISTIGNORE ]]
}

# Writes the sequence for the line being run. $1 is the number of the newest
# history entry now; __morvik_seen holds it as it was at the previous line.
__morvik_preexec() {
  local entry= command= rest number
  if [[ :$SHELLOPTS: == *:history:* ]] && ! { [[ $1 == "$__morvik_seen" ]] && __morvik_history_hides; }; then
    __morvik_newest_entry
    # "history 1" prints "%5d", "*" or a blank, a blank and the entry.
    rest=${__morvik_entry#"${__morvik_entry%%[! ]*}"}
    number=${rest%%[!0-9]*}
    [[ -n $number ]] && command=${rest:${#number}+2}
  fi
  __morvik_escape "$PWD"
  local cwd=$__morvik_escaped
  __morvik_escape "$command"
  { printf '\e]9998;preexec;%s;%s\a' "$cwd" "$__morvik_escaped" >/dev/tty; } 2>/dev/null
}

if ((BASH_VERSINFO[0] > 5 || (BASH_VERSINFO[0] == 5 && BASH_VERSINFO[1] >= 3))); then
  # Parsed only here: older bash cannot read the ${ ...; } form.
  eval '__morvik_newest_entry() {
    __morvik_entry=${ HISTTIMEFORMAT= builtin history 1; printf .; }
    __morvik_entry=${__morvik_entry%.}
    __morvik_entry=${__morvik_entry%$'"'"'\n'"'"'}
  }'
  # Runs in the shell itself, so $? and $_ are put back for the command line.
  __morvik_restore() { return "$1"; }
  __morvik_ps0='${ __morvik_saved=("$?" "$_"); __morvik_preexec \!; __morvik_restore "${__morvik_saved[@]}"; }'
else
  __morvik_newest_entry() {
    __morvik_entry=$(HISTTIMEFORMAT= builtin history 1; printf .)
    __morvik_entry=${__morvik_entry%.}
    __morvik_entry=${__morvik_entry%$'\n'}
  }
  __morvik_ps0='$(__morvik_preexec \!)'
fi
# \! is the number of the newest history entry; the empty substring records
# it in the shell itself, where a command substitution could not.
__morvik_ps0+='${__morvik_none:__morvik_seen=\!:0}'
__morvik_none=
__morvik_seen=${__morvik_seen-}
[[ $PS0 == *"$__morvik_ps0"* ]] || PS0=$__morvik_ps0${PS0-}
