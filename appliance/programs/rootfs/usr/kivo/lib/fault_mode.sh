# Sourced by the stand-in programs: fault_mode NAME prints the MODE of the first line
# "program NAME MODE [ARG]" of /etc/kivo/faults, nothing when there is none; fault_arg NAME
# prints that line's ARG. store_text FILE CAP prints a stored file safely.

# store_text FILE CAP: prints FILE when it is a regular file of at most CAP bytes, read without
# following a link or waiting on a FIFO; prints nothing and fails for anything else (a link, a
# FIFO, a device, a folder, a larger file), so no stored file can hold up or swell a stand-in.
store_text() {
  local size
  [[ -f $1 && ! -L $1 ]] || return 1
  size=$(stat -c %s -- "$1") && ((size <= $2)) || return 1
  dd if="$1" iflag=nofollow,nonblock,count_bytes bs=65536 count="$2" status=none
}

fault_line() {
  local kind name mode arg rest
  while read -r kind name mode arg rest; do
    if [[ $kind == program && $name == "$1" ]]; then
      printf '%s %s' "$mode" "$arg"
      return 0
    fi
  done < <(store_text /etc/kivo/faults 1048576)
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
