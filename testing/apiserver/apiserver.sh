#!/usr/bin/env bash
# Starts or stops the loopback Kubernetes API server of the tests (apiserver.mjs).
#   apiserver.sh start STATE_DIR PORT [--token TOKEN] [--tls]
#       installs the npm packages if needed, starts the server on 127.0.0.1:PORT in the
#       background (pid in STATE_DIR/apiserver.pid, log in STATE_DIR/apiserver.log) and waits
#       until GET /readyz answers. With --tls it first makes a CA and a server certificate
#       (SAN IP:127.0.0.1, DNS:localhost) and a client certificate in STATE_DIR, unless they
#       are there already. The server writes STATE_DIR/kubeconfig for clients. Objects kept in
#       STATE_DIR from an earlier run are served again (a restart).
#   apiserver.sh stop STATE_DIR
#       stops it by its pid and waits until it has exited; the objects stay in STATE_DIR.
# Further options of apiserver.mjs can be passed in TEST_APISERVER_ARGS (e.g. "--history 50").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

usage() {
  echo "usage: apiserver.sh start STATE_DIR PORT [--token TOKEN] [--tls] | stop STATE_DIR" >&2
  exit 2
}

stop() {
  local state=$1 pid
  [[ -f $state/apiserver.pid ]] || return 0
  pid=$(cat "$state/apiserver.pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fi
  fi
  rm -f "$state/apiserver.pid"
}

# A CA and, signed by it, the server's certificate and a client certificate (CN test-client).
make_certs() {
  local state=$1
  [[ -f $state/ca.crt && -f $state/server.crt && -f $state/server.key ]] && return 0
  local tmp
  tmp=$(mktemp -d)
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=loopback-apiserver-ca" \
    -keyout "$state/ca.key" -out "$state/ca.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$state/server.key" -out "$tmp/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$tmp/server.ext"
  openssl x509 -req -in "$tmp/server.csr" -CA "$state/ca.crt" -CAkey "$state/ca.key" -CAcreateserial \
    -days 3650 -extfile "$tmp/server.ext" -out "$state/server.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/O=system:masters/CN=test-client" \
    -keyout "$state/client.key" -out "$tmp/client.csr" 2>/dev/null
  printf 'extendedKeyUsage=clientAuth\n' >"$tmp/client.ext"
  openssl x509 -req -in "$tmp/client.csr" -CA "$state/ca.crt" -CAkey "$state/ca.key" -CAcreateserial \
    -days 3650 -extfile "$tmp/client.ext" -out "$state/client.crt" 2>/dev/null
  chmod 600 "$state"/*.key
  rm -rf "$tmp"
}

start() {
  [[ $# -ge 2 ]] || usage
  local state=$1 port=$2
  shift 2
  local args=(--port "$port" --state-dir "$state") scheme=http curl_tls=()
  while [[ $# -gt 0 ]]; do
    case $1 in
      --token) [[ $# -ge 2 ]] || usage; args+=(--token "$2"); shift 2 ;;
      --tls) args+=(--tls); scheme=https; shift ;;
      *) usage ;;
    esac
  done
  mkdir -p "$state"
  stop "$state"
  bash "$here/../node_deps.sh"
  if [[ $scheme == https ]]; then
    make_certs "$state"
    curl_tls=(--cacert "$state/ca.crt")
  fi
  # shellcheck disable=SC2206 # TEST_APISERVER_ARGS is a list of words on purpose
  local extra=(${TEST_APISERVER_ARGS:-})
  node "$here/apiserver.mjs" "${args[@]}" "${extra[@]}" >>"$state/apiserver.log" 2>&1 &
  echo $! >"$state/apiserver.pid"
  for _ in $(seq 200); do
    if curl -fsS -o /dev/null "${curl_tls[@]}" "$scheme://127.0.0.1:$port/readyz" 2>/dev/null; then
      echo "apiserver.sh: serving on $scheme://127.0.0.1:$port (kubeconfig $state/kubeconfig)"
      return 0
    fi
    kill -0 "$(cat "$state/apiserver.pid")" 2>/dev/null || break
    sleep 0.05
  done
  echo "apiserver.sh: the server did not answer on port $port" >&2
  tail -n 20 "$state/apiserver.log" >&2
  stop "$state"
  exit 1
}

case ${1:-} in
  start) shift; start "$@" ;;
  stop) [[ $# -eq 2 ]] || usage; stop "$2" ;;
  *) usage ;;
esac
