# Sourced by scripts/sim: values put into the lines it prints, so that what a user pastes
# or opens is exactly what was meant, whatever the values hold.
#
# quoted WORD...     the words as one shell command line (printf %q): pasted into a shell,
#                    each is one word again, and nothing in it runs
# url_encoded TEXT   TEXT percent-encoded for a URL's query (RFC 3986 unreserved kept)

quoted() {
  local words
  printf -v words '%q ' "$@"
  echo "${words% }"
}

url_encoded() {
  local LC_ALL=C text=$1 i c out=
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    if [[ $c == [A-Za-z0-9._~-] ]]; then out+=$c; else printf -v c '%%%02X' "'$c"; out+=$c; fi
  done
  echo "$out"
}
