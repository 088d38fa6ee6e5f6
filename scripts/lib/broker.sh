# Sourced by scripts/sim and scripts/bench: free loopback ports, checked settings, and the
# private broker's configuration (scripts/lib/broker-config).

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A free port between $1 and $2, other than any of the ports that follow them.
free_port() {
  local p low=$1 high=$2
  shift 2
  for p in $(seq "$low" "$high" | shuf); do
    [[ " $* " == *" $p "* ]] && continue
    if port_free "$p"; then echo "$p"; return; fi
  done
  echo "no free port between $low and $high" >&2
  exit 1
}

# Prints the port that the variable named $1 holds, or fails with a line naming the variable.
checked_port() {
  local value=${!1}
  if [[ ! $value =~ ^[0-9]{1,5}$ ]] || ((10#$value < 1 || 10#$value > 65535)); then
    echo "scripts/sim: $1='$value' is not a port number (1 to 65535)" >&2
    return 1
  fi
  echo $((10#$value))
}

# Fails with a line naming the variable $1 unless it names a non-empty regular file that this
# user can read; with "secret" as $2, also unless other users are kept from reading it.
check_file_setting() {
  local file=${!1}
  if [[ ! -f $file ]]; then
    echo "scripts/sim: $1='$file' is not a regular file" >&2
    return 1
  elif [[ ! -r $file ]]; then
    echo "scripts/sim: $1='$file' cannot be read" >&2
    return 1
  elif [[ ! -s $file ]]; then
    echo "scripts/sim: $1='$file' is empty" >&2
    return 1
  elif [[ ${2:-} == secret ]] && (( 8#$(stat -Lc %a "$file") & 8#004 )); then
    echo "scripts/sim: $1='$file' is readable by every user (chmod 600 it)" >&2
    return 1
  fi
}

# write_broker_config OUT --mqtt-port N --ws-port N --http-dir DIR [options]: see
# scripts/lib/broker-config.
write_broker_config() { "$(dirname "${BASH_SOURCE[0]}")/broker-config" "$@"; }

# Whether something listens on TCP port $1 here, read from the kernel's tables instead of by
# connecting: a TLS listener logs every connection that ends before its handshake.
port_listening() {
  local hex t tables=()
  printf -v hex '%04X' "$1"
  for t in /proc/net/tcp /proc/net/tcp6; do [[ -r $t ]] && tables+=("$t"); done
  awk -v port=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == port { found = 1 }
    END { exit !found }' "${tables[@]}"
}

# Waits up to ten seconds until something listens on port $1; fails if it never does, or as
# soon as the process $2 (when given) has ended.
wait_for_port() {
  local _
  for _ in $(seq 200); do
    port_listening "$1" && return 0
    if [[ -n ${2:-} ]] && ! kill -0 "$2" 2>/dev/null; then return 1; fi
    sleep 0.05
  done
  return 1
}

# Fails with a line naming the variable $1 if its value holds a newline or another control
# character: such a value cannot stay one line of a configuration or of a message.
check_path_text() {
  local value=${!1}
  if [[ $value == *[[:cntrl:]]* ]]; then
    printf 'scripts/sim: %s=%q holds a newline or another control character\n' "$1" "$value" >&2
    return 1
  fi
}

# Fails with a line naming the variable $1 unless the password file it names holds at least
# one user, and the user $2 among them (the simulator logs in as that user).
check_password_file() {
  local file=${!1}
  if ! grep -q '^[^#:[:space:]][^:]*:.' "$file"; then
    echo "scripts/sim: $1='$file' holds no users (make them with mosquitto_passwd)" >&2
    return 1
  fi
  if ! awk -F: -v user="$2" '$1 == user { found = 1 } END { exit !found }' "$file"; then
    echo "scripts/sim: $1='$file' has no user '$2' (KESSA_USERNAME): the simulator could not log in" >&2
    return 1
  fi
}
