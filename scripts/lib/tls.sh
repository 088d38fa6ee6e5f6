# Sourced by scripts/sim (and the TLS tests): a local certificate authority and a server
# certificate for the broker, made with openssl in a folder that only this user may enter.
#
# tls_ensure DIR NAME...   makes DIR/ca.pem (the authority clients trust), DIR/server.pem and
#                          DIR/server.key for the names given (host names and IP addresses),
#                          keeping what is there as long as it is valid for those names. The
#                          authority's key (DIR/ca.key) never leaves DIR; keys are 0600, DIR 0700.
# tls_fingerprint FILE     the SHA-256 fingerprint of a certificate, as browsers show it.
# tls_spki_hash FILE       base64 SHA-256 of a certificate's public key (for pinning).

tls_fingerprint() {
  openssl x509 -noout -fingerprint -sha256 -in "$1" | sed 's/^.*=//'
}

tls_spki_hash() {
  openssl x509 -noout -pubkey -in "$1" | openssl pkey -pubin -outform der |
      openssl dgst -sha256 -binary | base64
}

tls_ensure() {
  local dir=$1 names san name
  shift
  names=$(printf '%s\n' "$@" | sort -u | tr '\n' ' ')
  san=
  for name in $names; do
    if [[ $name =~ ^[0-9.]+$ || $name == *:* ]]; then san+=",IP:$name"; else san+=",DNS:$name"; fi
  done
  san=${san#,}
  (
    umask 077
    set -e
    mkdir -p "$dir"
    chmod 700 "$dir"
    cd "$dir"
    if [[ ! -s ca.pem || ! -s ca.key ]] || ! openssl x509 -checkend 86400 -noout -in ca.pem >/dev/null; then
      echo "tls: making a local certificate authority in $dir" >&2
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
          -keyout ca.key -out ca.pem -subj "/CN=Telvane local CA $(hostname)" \
          -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
          -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
      rm -f server.pem
    fi
    # A new name (another address, a renamed host) or a certificate near its end gets a new
    # server certificate from the same authority, so that clients keep trusting it.
    if [[ ! -s server.pem || ! -s server.key || "$(cat names 2>/dev/null)" != "$names" ]] ||
       ! openssl x509 -checkend 86400 -noout -in server.pem >/dev/null ||
       ! openssl verify -CAfile ca.pem server.pem >/dev/null 2>&1; then
      echo "tls: making a server certificate for $names" >&2
      openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
          -keyout server.key -out server.csr -subj "/CN=${1:-localhost}" 2>/dev/null
      printf '%s\n' "subjectAltName=$san" "basicConstraints=critical,CA:FALSE" \
          "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" > server.ext
      # Browsers refuse server certificates valid for longer than 825 days.
      openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 16)" \
          -days 825 -extfile server.ext -out server.pem 2>/dev/null
      rm -f server.csr server.ext
      echo "$names" > names
    fi
    chmod 600 ca.key server.key
  )
}
