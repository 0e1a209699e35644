# Sourced by the stand-in programs: fault_mode NAME prints the MODE of the first line
# "program NAME MODE" of /etc/kivo/faults, nothing when there is none.
fault_mode() {
  local kind name mode rest
  [[ -r /etc/kivo/faults ]] || return 0
  while read -r kind name mode rest; do
    if [[ $kind == program && $name == "$1" ]]; then
      printf '%s' "$mode"
      return 0
    fi
  done </etc/kivo/faults
}
