#!/usr/bin/env bash
# The main job without internet: builds herdscan-replica (herdscan with its archive addresses
# on loopback), starts the archive replica with the recorded demo world, and runs a complete
# search against it. Arguments are passed on to the program (e.g. --list-only, --fetch-live).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target herdscan-replica >/dev/null

port=$(sed -n 's/^HERDSCAN_REPLICA_PORT:STRING=//p' build/CMakeCache.txt)
ready=$(mktemp -u)
python3 herdscan/tests/replica/replica.py --port "$port" \
  --site herdscan/tests/fixtures/replica/demo --ready-file "$ready" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$ready"' EXIT
for _ in $(seq 100); do
  [[ -s "$ready" ]] && break
  kill -0 "$server" 2>/dev/null || { echo "demo: the archive replica did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -s "$ready" ]] || { echo "demo: the archive replica did not start on port $port" >&2; exit 1; }

echo "demo: archive replica on 127.0.0.1:$port; running: herdscan $*"
echo
# libcurl honours proxy variables; the replica is on loopback.
env -u http_proxy -u https_proxy -u all_proxy -u HTTPS_PROXY -u ALL_PROXY \
  ./build/herdscan/herdscan-replica "$@"
