#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the operator's tests and benchmark: the shared fixture
# (testing/postgres) makes it; the operator's role then gets CREATEDB and CREATEROLE, as the
# operator needs, and the server speaks TLS as well as plain TCP (soju's default sslmode is
# require) with a certificate for 127.0.0.1 from a CA of its own, STATE_DIR/tls/ca.crt (for
# verify-ca/-full).
#   postgres.sh start|stop|pause|resume   (pause keeps the data; resume starts it again)
# Settings: BOUNCER_PG_PORT (default 18740), BOUNCER_PG_STATE_DIR (default
# /tmp/bouncer-operator-pg-PORT), BOUNCER_PG_PASSWORD (default operator-test); the role and
# its database are both "bouncer_operator".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TEST_PG_PORT=${BOUNCER_PG_PORT:-18740}
export TEST_PG_STATE_DIR=${BOUNCER_PG_STATE_DIR:-/tmp/bouncer-operator-pg-$TEST_PG_PORT}
export TEST_PG_USER=bouncer_operator
export TEST_PG_PASSWORD=${BOUNCER_PG_PASSWORD:-operator-test}
export TEST_PG_DATABASE=bouncer_operator
script=$here/../../../testing/postgres/postgres.sh

bash "$script" "$@"
if [[ ${1:-} == start ]]; then
  bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
  as_postgres() { if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi; }
  as_postgres "$bin/psql" -q -v ON_ERROR_STOP=1 -h "$TEST_PG_STATE_DIR" -p "$TEST_PG_PORT" \
    -U postgres -d postgres -c "ALTER ROLE bouncer_operator CREATEDB CREATEROLE"
  tls=$TEST_PG_STATE_DIR/tls
  mkdir -p "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=test database CA" \
    -keyout "$tls/ca.key" -out "$tls/ca.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$tls/server.key" \
    -out "$tls/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' >"$tls/ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 2 -extfile "$tls/ext" -out "$tls/server.crt" 2>/dev/null
  chmod 600 "$tls/server.key"
  chmod 644 "$tls/ca.crt"
  [[ $(id -u) -eq 0 ]] && chown -R postgres: "$tls"
  as_postgres "$bin/psql" -q -v ON_ERROR_STOP=1 -h "$TEST_PG_STATE_DIR" -p "$TEST_PG_PORT" \
    -U postgres -d postgres -c "ALTER SYSTEM SET ssl_cert_file = '$tls/server.crt'" \
    -c "ALTER SYSTEM SET ssl_key_file = '$tls/server.key'" -c "ALTER SYSTEM SET ssl = on" \
    -c "SELECT pg_reload_conf()" >/dev/null
fi
