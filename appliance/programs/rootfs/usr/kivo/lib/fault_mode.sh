# Sourced by the stand-in programs: fault_mode NAME prints the MODE of the first line
# "program NAME MODE [ARG]" of /etc/kivo/faults, nothing when there is none; fault_arg NAME
# prints that line's ARG.
fault_line() {
  local kind name mode arg rest
  [[ -r /etc/kivo/faults ]] || return 0
  while read -r kind name mode arg rest; do
    if [[ $kind == program && $name == "$1" ]]; then
      printf '%s %s' "$mode" "$arg"
      return 0
    fi
  done </etc/kivo/faults
}
fault_mode() {
  local line
  line=$(fault_line "$1")
  printf '%s' "${line%% *}"
}
fault_arg() {
  local line
  line=$(fault_line "$1")
  [[ $line == *' '* ]] && printf '%s' "${line#* }"
}
# For a line "program NAME slow SECONDS": waits SECONDS in a child process (sleep), as a
# collector that hangs on a tool it started would.
fault_slow() {
  local seconds
  [[ $(fault_mode "$1") == slow ]] || return 0
  seconds=$(fault_arg "$1")
  [[ $seconds =~ ^[0-9]+$ ]] && sleep "$seconds"
  return 0
}
