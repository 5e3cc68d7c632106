#!/usr/bin/env bash
# Starts or stops a throw-away PostgreSQL 15 cluster on 127.0.0.1 for the tests.
#   postgres.sh start   creates the cluster in STATE_DIR, starts it on PORT, waits until it
#                       answers, and creates the role and the database the tests use
#   postgres.sh stop    stops the server by its process id and removes STATE_DIR
#   postgres.sh pause   stops the server but keeps its data; `resume` starts it again
# Settings (environment): TEST_PG_PORT (default 18700), TEST_PG_STATE_DIR (default
# /tmp/test-pg-PORT), TEST_PG_USER / TEST_PG_PASSWORD / TEST_PG_DATABASE (the role and
# database made for the tests; defaults test / test-password / test).
set -euo pipefail

port=${TEST_PG_PORT:-18700}
state=${TEST_PG_STATE_DIR:-/tmp/test-pg-$port}
user=${TEST_PG_USER:-test}
password=${TEST_PG_PASSWORD:-test-password}
database=${TEST_PG_DATABASE:-test}
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[[ -x $bin/initdb ]] || { echo "postgres.sh: PostgreSQL server binaries not found" >&2; exit 1; }

as_postgres() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}

halt() {
  if [[ -f $state/data/postmaster.pid ]]; then
    pid=$(head -1 "$state/data/postmaster.pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill -INT "$pid"  # fast shutdown
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
  fi
}

stop() {
  halt
  rm -rf "$state"
}

run_server() {
  as_postgres "$bin/pg_ctl" -D "$state/data" -l "$state/server.log" -w -t 30 start \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $state -c fsync=off \
        -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
    >/dev/null || { cat "$state/server.log" >&2; exit 1; }
  for _ in $(seq 100); do
    "$bin/pg_isready" -q -h 127.0.0.1 -p "$port" && break
    sleep 0.1
  done
}

start() {
  stop
  mkdir -p "$state"
  chmod 755 "$state"
  [[ $(id -u) -eq 0 ]] && chown postgres: "$state"
  as_postgres "$bin/initdb" -D "$state/data" -U postgres --auth-local=trust \
    --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$state/initdb.log" 2>&1 \
    || { cat "$state/initdb.log" >&2; exit 1; }
  run_server
  # The role's name and password go in as psql variables, quoted by psql itself.
  as_postgres "$bin/psql" -q -v ON_ERROR_STOP=1 -h "$state" -p "$port" -U postgres -d postgres \
    -v user="$user" -v password="$password" -v database="$database" <<'SQL'
CREATE ROLE :"user" LOGIN PASSWORD :'password';
CREATE DATABASE :"database" OWNER :"user";
SQL
  echo "postgres.sh: PostgreSQL on 127.0.0.1:$port, state in $state"
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  pause) halt ;;
  resume) run_server ;;
  *) echo "usage: postgres.sh start|stop|pause|resume" >&2; exit 2 ;;
esac
