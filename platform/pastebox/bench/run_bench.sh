#!/usr/bin/env bash
# Throughput of pastebox next to PostgreSQL's own: starts a throw-away PostgreSQL, the test
# provider and a Release pastebox on loopback, stores one paste, then measures with wrk
# (64 connections) the raw text and the paste page, and with pgbench the same select by id
# (64 clients, then as many as the service's pool). Prints the figures; stops everything.
#   run_bench.sh [PASTEBOX_BINARY]        (default build-pastebox/platform/pastebox/pastebox)
# Each line also gives the CPU time per request of the service and of PostgreSQL (all its
# processes), from /proc: a figure that holds on a loaded machine where the rates do not.
# Then a 30 s load on the paste page with PostgreSQL restarted 10 s in: answers, errors, the
# longest time without a success, how soon the full rate is back, and the pastes' count and
# checksum before and after.
# Settings (environment): BENCH_SECONDS (default 10), BENCH_PORT_BASE (default 18740: PostgreSQL
# +0, provider +1, service +10), BENCH_POOL (the service's pool size, default 8),
# BENCH_RESTART (default 1; 0 skips the restart run), BENCH_STOP (default 1; 0 skips the last
# run: SIGTERM 3 s into 6 s of load, what wrk saw and how long the service took to exit).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
binary=${1:-$root/build-pastebox/platform/pastebox/pastebox}
seconds=${BENCH_SECONDS:-10}
base=${BENCH_PORT_BASE:-18740}
pool=${BENCH_POOL:-8}
pg_port=$base
oidc_port=$((base + 1))
port=$((base + 10))
password=pastebox-bench
testing=$root/testing
work=$(mktemp -d /tmp/pastebox-bench-XXXXXX)
service_pid=

cleanup() {
  [[ -n ${probe_pid:-} ]] && kill "$probe_pid" 2>/dev/null || true
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  TEST_OIDC_PORT=$oidc_port bash "$testing/oidc_provider/oidc_provider.sh" stop || true
  TEST_PG_PORT=$pg_port bash "$testing/postgres/postgres.sh" stop || true
  rm -rf "$work"
}
trap cleanup EXIT

[[ -x $binary ]] || { echo "run_bench.sh: no pastebox binary at $binary" >&2; exit 1; }
command -v wrk >/dev/null || { echo "run_bench.sh: wrk is not installed" >&2; exit 1; }
TEST_PG_PORT=$pg_port TEST_PG_PASSWORD=$password TEST_PG_USER=pastebox TEST_PG_DATABASE=pastebox \
  bash "$testing/postgres/postgres.sh" start >/dev/null
TEST_OIDC_PORT=$oidc_port TEST_OIDC_CLIENT_ID=pastebox \
  TEST_OIDC_CLIENT_SECRET=pastebox-test-secret \
  TEST_OIDC_REDIRECT_URIS="http://127.0.0.1:$port/auth/callback" \
  bash "$testing/oidc_provider/oidc_provider.sh" start >/dev/null

service_env=(PASTEBOX_PORT=$port PASTEBOX_DB_PORT=$pg_port PASTEBOX_DB_PASSWORD=$password
  PASTEBOX_DB_POOL_SIZE=$pool
  PASTEBOX_OIDC_ISSUER_URL="http://127.0.0.1:$oidc_port" PASTEBOX_OIDC_CLIENT_ID=pastebox
  PASTEBOX_OIDC_CLIENT_SECRET=pastebox-test-secret
  PASTEBOX_OIDC_REDIRECT_URL="http://127.0.0.1:$port/auth/callback")
env "${service_env[@]}" "$binary" >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/healthz" 2>/dev/null && break
  sleep 0.1
done

id=benchPaste00000000000A  # the generated form: 22 base64url characters
PGPASSWORD=$password psql -q -X -h 127.0.0.1 -p "$pg_port" -U pastebox -d pastebox \
  -v id="$id" <<'SQL'
INSERT INTO pastes (id, user_id, title, content, language, size_bytes)
SELECT :'id', 'bench', 'Benchmark', c, 'text', octet_length(c)
FROM (SELECT repeat('The quick brown fox <jumps> over the lazy dog & co. ', 20) AS c) t;
INSERT INTO pastes (id, user_id, title, content, language, size_bytes)
SELECT 'benchFill' || lpad(i::text, 12, '0') || 'A', 'bench-' || (i % 50), 'Paste ' || i,
       md5(i::text), 'text', 32
FROM generate_series(1, 1000) AS i;
SQL

# CPU seconds (user + system) used so far by the processes given, from /proc/PID/stat.
cpu_seconds() {
  local ticks=0 pid
  for pid in "$@"; do
    [[ -r /proc/$pid/stat ]] || continue
    # Fields 14 and 15 (utime, stime), counted after the command name's closing parenthesis.
    ticks=$((ticks + $(sed 's/^.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
  done
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.3f", t / hz}'
}
# This cluster's processes: its postmaster and the postmaster's children.
postgres_pids() {
  local postmaster
  postmaster=$(head -1 "/tmp/test-pg-$pg_port/data/postmaster.pid" 2>/dev/null) || return 0
  echo "$postmaster"
  pgrep -P "$postmaster" || true
}
# Microseconds of CPU per request between two cpu_seconds readings.
per_request() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN {printf "%.1f", (n > 0 ? (b - a) * 1e6 / n : 0)}'; }

run_wrk() {  # name path
  out=$work/wrk-$RANDOM.txt
  local pg_pids service_before pg_before
  # A second of warm-up: the service opens its read connections on demand.
  wrk -t2 -c64 -d1s "http://127.0.0.1:$port$2" >/dev/null
  mapfile -t pg_pids < <(postgres_pids)
  service_before=$(cpu_seconds "$service_pid")
  pg_before=$(cpu_seconds "${pg_pids[@]}")
  wrk -t2 -c64 -d"${seconds}s" --latency "http://127.0.0.1:$port$2" >"$out"
  local service_cpu pg_cpu requests
  service_cpu=$(cpu_seconds "$service_pid")
  pg_cpu=$(cpu_seconds "${pg_pids[@]}")
  requests=$(awk '/requests in/ {print $1}' "$out")
  rps=$(awk '/^Requests\/sec/ {print $2}' "$out")
  p99=$(awk '$1 == "99%" {print $2}' "$out")
  errors=$(grep -E 'Non-2xx|Socket errors' "$out" || true)
  printf '%-32s %10s req/s   p99 %8s   CPU/request: service %5s us, PostgreSQL %5s us   %s\n' \
    "$1" "$rps" "$p99" "$(per_request "$service_before" "$service_cpu" "$requests")" \
    "$(per_request "$pg_before" "$pg_cpu" "$requests")" "$errors"
}

cat >"$work/select.sql" <<'SQL'
SELECT id, user_id, title, content, language, size_bytes, created_at, expires_at
FROM pastes WHERE id = :id AND (expires_at IS NULL OR expires_at > now());
SQL
run_pgbench() {  # clients
  PGPASSWORD=$password pgbench -n -M prepared -c "$1" -j 2 -T "$seconds" -f "$work/select.sql" \
    -D id="$id" -h 127.0.0.1 -p "$pg_port" -U pastebox pastebox >"$work/pgbench-$1.txt" 2>&1
  tps=$(awk -F'[ =]+' '/^tps/ {print $2; exit}' "$work/pgbench-$1.txt")
  lat=$(awk -F'= ' '/latency average/ {print $2}' "$work/pgbench-$1.txt")
  [[ -n $tps ]] || tail -n 3 "$work/pgbench-$1.txt"
  printf '%-32s %10s req/s   average latency %s\n' "pgbench select by id, $1 clients" "$tps" "$lat"
}

echo "pastebox benchmark: $(nproc) cores, ${seconds} s per run, service pool $pool"
run_wrk "wrk GET /p/{id}/raw, 64 conns" "/p/$id/raw"
run_wrk "wrk GET /p/{id}, 64 conns" "/p/$id"
run_wrk "wrk GET /healthz, 64 conns" "/healthz"
run_pgbench 64
run_pgbench "$pool"

now() { date +%s.%N; }
# The service's stop under load, on a fresh instance: libs/web/bench/stop_under_load.sh.
stop_run() {
  kill -TERM "$service_pid"
  wait "$service_pid" || true
  service_pid=
  env "${service_env[@]}" bash "$root/libs/web/bench/stop_under_load.sh" "$port" "/p/$id/raw" \
    "$binary"
}

if [[ ${BENCH_RESTART:-1} == 0 ]]; then
  [[ ${BENCH_STOP:-1} == 0 ]] || stop_run
  exit 0
fi
pastes() {
  PGPASSWORD=$password psql -X -At -h 127.0.0.1 -p "$pg_port" -U pastebox -d pastebox -c \
    "SELECT count(*) || ' pastes, checksum ' || md5(string_agg(id || ':' || user_id || ':' ||
            md5(content), ',' ORDER BY id)) FROM pastes"
}
echo "PostgreSQL restarted 10 s into 30 s of load on GET /p/{id}:"
before=$(pastes)
python3 "$here/restart_probe.py" "$port" "/p/$id" 30 "$work/probe.txt" &
probe_pid=$!
(
  sleep 10
  now >"$work/down_at"
  TEST_PG_PORT=$pg_port bash "$testing/postgres/postgres.sh" pause
  TEST_PG_PORT=$pg_port bash "$testing/postgres/postgres.sh" resume  # returns once it answers
  now >"$work/ready_at"
) &
restart_pid=$!
WRK_TIMELINE=$work/timeline.txt wrk -t2 -c64 -d30s -s "$here/timeline.lua" \
  "http://127.0.0.1:$port/p/$id" >"$work/wrk-restart.txt"
wait "$restart_pid" "$probe_pid"
grep -E 'Socket errors' "$work/wrk-restart.txt" | sed 's/^ */  wrk /' ||
  echo "  wrk: no socket errors (no connection refused, reset or left without an answer)"
python3 "$here/restart_report.py" "$work/timeline.txt" "$work/probe.txt" \
  "$(cat "$work/down_at")" "$(cat "$work/ready_at")"
after=$(pastes)
echo "  before: $before"
echo "  after:  $after"
[[ $before == "$after" ]] && echo "  no paste lost or duplicated" || echo "  PASTES CHANGED"
if kill -0 "$service_pid" 2>/dev/null; then
  echo "  service still running; $(ss -Htn state established "( dport = :$pg_port )" | wc -l)" \
       "connections to PostgreSQL open afterwards"
else
  echo "  SERVICE DIED"
fi
[[ ${BENCH_STOP:-1} == 0 ]] || stop_run
