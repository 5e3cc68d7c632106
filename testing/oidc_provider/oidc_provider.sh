#!/usr/bin/env bash
# Starts or stops the OpenID Connect provider the tests sign in with (oidc_provider.mjs).
#   oidc_provider.sh start   installs the npm packages if needed (../node_deps.sh), starts
#                            the provider on 127.0.0.1:PORT and waits until its discovery
#                            answers
#   oidc_provider.sh stop    stops it by its process id
# Settings (environment): TEST_OIDC_PORT (default 18701), TEST_OIDC_STATE_DIR (default
# /tmp/test-oidc-PORT: process id and log), and those of oidc_provider.mjs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
port=${TEST_OIDC_PORT:-18701}
state=${TEST_OIDC_STATE_DIR:-/tmp/test-oidc-$port}

stop() {
  if [[ -f $state/pid ]]; then
    pid=$(cat "$state/pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid"
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
    fi
  fi
  rm -rf "$state"
}

start() {
  stop
  bash "$here/../node_deps.sh"
  mkdir -p "$state"
  TEST_OIDC_PORT=$port node "$here/oidc_provider.mjs" >"$state/provider.log" 2>&1 &
  echo $! >"$state/pid"
  # Node.js takes about a second here, many more on a machine busy compiling: wait up to 60 s.
  for _ in $(seq 600); do
    if curl -fsS -o /dev/null "http://127.0.0.1:$port/.well-known/openid-configuration" 2>/dev/null; then
      echo "oidc_provider.sh: provider on http://127.0.0.1:$port"
      return 0
    fi
    kill -0 "$(cat "$state/pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "oidc_provider.sh: the provider did not answer" >&2
  cat "$state/provider.log" >&2
  stop
  exit 1
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  *) echo "usage: oidc_provider.sh start|stop" >&2; exit 2 ;;
esac
