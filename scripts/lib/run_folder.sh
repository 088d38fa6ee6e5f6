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
# run_folder_track PID      the guard stops PID if the script goes away without doing so
# run_folder_close          stops the tracked children, removes the folder, lets the guard go

# Whether process $1 still runs (a zombie that nobody reaps yet has ended).
run_guard_running() {
  local stat
  read -r stat 2>/dev/null </proc/"$1"/stat || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

run_guard_main() {
  trap '' INT TERM HUP
  local dir=$1 line pids=() pid _
  while IFS= read -r line; do
    if [[ $line == stopped ]]; then pids=(); else pids+=("$line"); fi
  done
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 100); do
    local alive=false
    for pid in "${pids[@]}"; do run_guard_running "$pid" && alive=true; done
    $alive || break
    sleep 0.05
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}

run_folder_open() {
  run_dir=$(mktemp -d "${TMPDIR:-/tmp}/telvane-sim.XXXXXX")
  run_tracked=()
  exec {run_guard}> >(run_guard_main "$run_dir")
}

run_folder_track() {
  run_tracked+=("$1")
  echo "$1" >&"$run_guard"
}

run_folder_close() {
  local pid
  for pid in "${run_tracked[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${run_tracked[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$run_dir"
  # Their ids may belong to other processes by now: the guard forgets them.
  echo stopped >&"$run_guard"
  exec {run_guard}>&-
}
