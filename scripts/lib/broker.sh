# Sourced by scripts/sim and scripts/bench: free loopback ports and the private broker's
# configuration from config/mosquitto.conf.in.

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A free port between $1 and $2.
free_port() {
  local p
  for p in $(seq "$1" "$2" | shuf); do
    if port_free "$p"; then echo "$p"; return; fi
  done
  echo "no free port between $1 and $2" >&2
  exit 1
}

# write_broker_config OUT MQTT_PORT WS_PORT BIND ACCESS HTTP_DIR
# ACCESS is one or more configuration lines, separated by \n.
write_broker_config() {
  sed -e "s|@MQTT_PORT@|$2|" -e "s|@WS_PORT@|$3|" -e "s|@BIND@|$4|" -e "s|@ACCESS@|$5|" \
      -e "s|@HTTP_DIR@|$6|" config/mosquitto.conf.in > "$1"
}

# Waits up to five seconds until something listens on port $1.
wait_for_port() {
  local _
  for _ in $(seq 100); do port_free "$1" || return 0; sleep 0.05; done
}
