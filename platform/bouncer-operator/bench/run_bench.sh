#!/usr/bin/env bash
# Figures of bouncer-operator against the loopback API server and a throw-away PostgreSQL:
# the time for N new bouncers to reach Ready (Deployments marked available as the cluster
# would), the writes of a steady-state resync, and the operator's resident memory.
#   run_bench.sh BUILD_DIR [N]     (N defaults to 1000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=$(cd "${1:?usage: run_bench.sh BUILD_DIR [N]}" && pwd)
count=${2:-1000}
state=$(mktemp -d /tmp/bouncer-bench.XXXXXX)
chmod 755 "$state"
api_port=18770
export BOUNCER_PG_PORT=18771
cleanup() {
  [[ -n ${op_pid:-} ]] && kill "$op_pid" 2>/dev/null && wait "$op_pid" 2>/dev/null || true
  bash "$root/testing/apiserver/apiserver.sh" stop "$state/api" >/dev/null 2>&1 || true
  bash "$root/platform/bouncer-operator/tests/postgres.sh" stop >/dev/null 2>&1 || true
  rm -rf "$state"
}
trap cleanup EXIT
bash "$root/platform/bouncer-operator/tests/postgres.sh" start >/dev/null
TEST_APISERVER_ARGS="--history 200000" \
  bash "$root/testing/apiserver/apiserver.sh" start "$state/api" $api_port >/dev/null
BOUNCER_OPERATOR_DB_HOST=127.0.0.1 BOUNCER_OPERATOR_DB_PORT=$BOUNCER_PG_PORT \
BOUNCER_OPERATOR_DB_NAME=bouncer_operator BOUNCER_OPERATOR_DB_USER=bouncer_operator \
BOUNCER_OPERATOR_DB_PASSWORD=operator-test BOUNCER_OPERATOR_DB_SSLMODE=disable \
  "$build/platform/bouncer-operator/bouncer-operator" --kubeconfig "$state/api/kubeconfig" \
  --health-address 127.0.0.1:18772 --workers 8 --resync-period 30 >"$state/operator.log" 2>&1 &
op_pid=$!
python3 "$here/bench.py" "http://127.0.0.1:$api_port" "$count" "$op_pid" 30
