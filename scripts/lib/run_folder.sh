# Sourced by scripts/sim: a private run folder, and a guard that stops the script's children
# and removes the folder however the script ends, also by kill -9.
#
# The guard is a process that reads a pipe whose write end only the script holds (every child
# is started with it closed). The script tells it the id of each child it starts; when the pipe
# reaches its end, because the script exited or was killed, the guard stops those that are left
# and removes the folder. A parent-death signal alone would not do: mosquitto started as root
# drops to its own user, and the kernel clears that signal when a process changes its user.
#
# run_folder_open           sets run_dir (made 0700 in $TMPDIR or /tmp) and run_guard (the
#                           guard's file descriptor, to be closed in every child: {run_guard}>&-)
# run_folder_track PID      the guard stops PID (that very process: its start time is kept
#                           with it) if the script goes away without doing so
# run_folder_close          stops the tracked children, removes the folder, lets the guard go

# "PID START" for process $1 (START: its start time in clock ticks since boot), or nothing: a
# pid may belong to another process once its own has ended, the start time tells them apart.
run_guard_identity() {
  local stat
  read -r stat 2>/dev/null </proc/"$1"/stat || return 1
  stat=${stat##*) }
  local fields
  read -ra fields <<<"$stat"
  [[ ${fields[0]} != Z ]] || return 1  # a zombie that nobody reaps yet has ended
  echo "$1 ${fields[19]}"
}

# Whether the process "PID START" $1 still runs as that very process.
run_guard_still() {
  [[ $(run_guard_identity "${1%% *}") == "$1" ]]
}

# Sends signal $1 to the process "PID START" $2 if it is still that process.
run_guard_signal() {
  run_guard_still "$2" && kill "-$1" "${2%% *}" 2>/dev/null || true
}

run_guard_main() {
  trap '' INT TERM HUP
  local dir=$1 line ids=() id _
  while IFS= read -r line; do
    if [[ $line == stopped ]]; then ids=(); else ids+=("$line"); fi
  done
  for id in "${ids[@]}"; do run_guard_signal TERM "$id"; done
  for _ in $(seq 100); do
    local alive=false
    for id in "${ids[@]}"; do run_guard_still "$id" && alive=true; done
    $alive || break
    sleep 0.05
  done
  for id in "${ids[@]}"; do run_guard_signal KILL "$id"; done
  rm -rf "$dir"
}

run_folder_open() {
  run_dir=$(mktemp -d "${TMPDIR:-/tmp}/telvane-sim.XXXXXX")
  run_tracked=()
  exec {run_guard}> >(run_guard_main "$run_dir")
}

run_folder_track() {
  local id
  id=$(run_guard_identity "$1") || return 0  # ended already: nothing to stop
  run_tracked+=("$id")
  echo "$id" >&"$run_guard"
}

run_folder_close() {
  local id
  for id in "${run_tracked[@]}"; do run_guard_signal TERM "$id"; done
  for id in "${run_tracked[@]}"; do wait "${id%% *}" 2>/dev/null || true; done
  rm -rf "$run_dir"
  # Their ids may belong to other processes by now: the guard forgets them.
  echo stopped >&"$run_guard"
  exec {run_guard}>&-
}
