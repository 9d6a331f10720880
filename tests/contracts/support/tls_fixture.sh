#!/bin/sh
# The TLS fixture of the HTTP client's contract: a Node.js server with a self-signed
# certificate made here and now, serving plain HTTP and HTTPS on 127.0.0.1. Its ports go
# to DIR/ports as "PLAIN TLS".
#   tls_fixture.sh start DIR NODE OPENSSL
#   tls_fixture.sh stop DIR
set -eu
action=$1
dir=$2
case $action in
start)
  node=$3
  openssl=$4
  rm -rf "$dir"
  mkdir -p "$dir"
  "$openssl" req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >"$dir/openssl.log" 2>&1
  # Its output sent away, so that ctest does not wait for it to end.
  "$node" "$(dirname "$0")/tls_server.mjs" "$dir" </dev/null >"$dir/server.log" 2>&1 &
  echo $! >"$dir/pid"
  tries=0
  while [ ! -s "$dir/ports" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ]; then
      cat "$dir/server.log"
      exit 1
    fi
    sleep 0.1
  done
  cat "$dir/ports"
  ;;
stop)
  if [ -f "$dir/pid" ]; then
    kill "$(cat "$dir/pid")" 2>/dev/null || true
    rm -f "$dir/pid"
  fi
  ;;
esac
