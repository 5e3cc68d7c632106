#!/usr/bin/env bash
# Starts and stops the S3-compatible object store the tests talk to: s3rver on PORT+1 behind
# our signature-checking front (signing_front.mjs) on PORT, both on 127.0.0.1 only.
#   object_store.sh start --port PORT --state-dir DIR [--bucket NAME]... [--region REGION]
#   object_store.sh stop --state-dir DIR
# start installs the npm packages (../node_deps.sh) when they are missing or stale, empties
# DIR's data, starts both servers (bucket "test" unless named), waits until each answers, and
# records their process ids in DIR; stop ends exactly those processes. The front's secret key
# is read from TEST_STORE_SECRET_KEY (default S3RVER); s3rver itself knows only the access key
# S3RVER.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
modules=$here/../node_modules
wait_seconds=30

usage() {
  echo "usage: $0 start --port PORT --state-dir DIR [--bucket NAME]... [--region REGION]" >&2
  echo "       $0 stop --state-dir DIR" >&2
  exit 2
}

(($# >= 1)) || usage
action=$1
shift
port=
state_dir=
region=us-east-1
buckets=()
while (($#)); do
  (($# >= 2)) || usage
  case $1 in
    --port) port=$2 ;;
    --state-dir) state_dir=$2 ;;
    --bucket) buckets+=("$2") ;;
    --region) region=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[[ -n $state_dir ]] || usage

# Answers with success when an HTTP status line comes back from 127.0.0.1:PORT.
answers() {
  (
    exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
    IFS= read -r -t 2 line <&3 || exit 1
    [[ $line == HTTP/* ]]
  ) 2>/dev/null
}

# Running and not yet ended: a process that has exited but was not yet reaped by its new parent
# (the servers outlive the start command) counts as ended.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

# Ends the process recorded in DIR/NAME.pid, if it is still the one we started (its command
# line holds MARKER), then forgets it.
stop_one() {
  local name=$1 marker=$2 pid_file=$state_dir/$1.pid pid
  [[ -f $pid_file ]] || return 0
  pid=$(<"$pid_file")
  if [[ $pid =~ ^[0-9]+$ ]] && [[ -r /proc/$pid/cmdline ]] &&
     tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$marker"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      alive "$pid" || break
      sleep 0.1
    done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$pid_file"
}

stop_all() {
  stop_one front "$here/signing_front.mjs"
  stop_one s3rver "$state_dir/data"
}

# Waits until PORT answers while the process recorded as NAME is alive.
wait_until_answers() {
  local name=$1 port=$2 pid
  pid=$(<"$state_dir/$name.pid")
  for _ in $(seq $((wait_seconds * 10))); do
    answers "$port" && return 0
    if ! alive "$pid"; then
      echo "object_store: $name exited before answering on port $port; its log:" >&2
      tail -n 30 "$state_dir/$name.log" >&2 || true
      return 1
    fi
    sleep 0.1
  done
  echo "object_store: $name did not answer on port $port within ${wait_seconds} s; its log:" >&2
  tail -n 30 "$state_dir/$name.log" >&2 || true
  return 1
}

start() {
  [[ $port =~ ^[0-9]+$ ]] && ((port >= 1 && port < 65535)) || usage
  ((${#buckets[@]})) || buckets=(test)
  mkdir -p "$state_dir"
  stop_all
  bash "$here/../node_deps.sh"
  rm -rf "$state_dir/data"
  mkdir -p "$state_dir/data"

  local upstream=$((port + 1)) args=() b
  # Another server on either port would answer in place of ours.
  for b in "$port" "$upstream"; do
    if answers "$b"; then
      echo "object_store: port $b on 127.0.0.1 is already taken by another server" >&2
      exit 1
    fi
  done
  for b in "${buckets[@]}"; do args+=(--configure-bucket "$b"); done
  "$modules/.bin/s3rver" --directory "$state_dir/data" --address 127.0.0.1 \
    --port "$upstream" --silent --no-vhost-buckets "${args[@]}" \
    </dev/null >"$state_dir/s3rver.log" 2>&1 &
  echo $! >"$state_dir/s3rver.pid"
  wait_until_answers s3rver "$upstream" || { stop_all; exit 1; }

  node "$here/signing_front.mjs" --port "$port" --upstream-port "$upstream" \
    --region "$region" </dev/null >"$state_dir/front.log" 2>&1 &
  echo $! >"$state_dir/front.pid"
  wait_until_answers front "$port" || { stop_all; exit 1; }
  echo "object_store: answering on 127.0.0.1:$port (buckets: ${buckets[*]}; region $region)"
}

case $action in
  start) start ;;
  stop) stop_all ;;
  *) usage ;;
esac
