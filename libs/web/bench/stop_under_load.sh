#!/usr/bin/env bash
# A service's graceful stop under load: starts COMMAND (a web service listening on PORT, its
# settings in the environment), waits until /healthz answers, runs wrk with 64 connections for
# 6 s on PATH and sends SIGTERM 3 s in. Prints what wrk saw (requests; socket errors: "read"
# errors are connections closed or reset without an answer, "connect" and "write" errors are
# wrk's reconnects refused once the listener has closed; non-2xx answers), the exit status and
# how long after SIGTERM the service exited, and its "stopping" and "stopped" log events.
#   stop_under_load.sh PORT PATH COMMAND [ARG...]
set -euo pipefail
(($# >= 3)) || { sed -n '2,9p' "$0" >&2; exit 2; }
port=$1 path=$2
shift 2
work=$(mktemp -d /tmp/stop-under-load-XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
now() { date +%s.%N; }

"$@" >"$work/service.log" 2>&1 &
pid=$!
for _ in $(seq 300); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/healthz" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/service.log" >&2; exit 1; }
  sleep 0.1
done

(
  sleep 3
  now >"$work/term_at"
  kill -TERM "$pid"
  # Exited: gone, or a zombie waiting for this script.
  while [[ -e /proc/$pid && $(awk '{print $3}' "/proc/$pid/stat") != Z ]]; do sleep 0.01; done
  now >"$work/exit_at"
) &
watcher=$!
wrk -t2 -c64 -d6s "http://127.0.0.1:$port$path" >"$work/wrk.txt" 2>&1 || true
wait "$watcher"
code=0
wait "$pid" || code=$?
echo "SIGTERM 3 s into 6 s of load on GET $path (64 connections):"
awk '/requests in/ {print "  wrk " $0}' "$work/wrk.txt"
grep -E 'Socket errors|Non-2xx' "$work/wrk.txt" | sed 's/^ */  wrk /' ||
  echo "  wrk: no socket errors and every answer 2xx"
awk -v a="$(cat "$work/term_at")" -v b="$(cat "$work/exit_at")" -v c="$code" \
  'BEGIN {printf "  exit status %d, %.3f s after SIGTERM\n", c, b - a}'
grep -E '"event":"(stopping|stopped)"' "$work/service.log" | sed 's/^/  /' || true
