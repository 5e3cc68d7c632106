#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a while each: run_fuzzers.sh BUILD_DIR SECONDS.
# A target's corpus starts from its seeds in <deliverable>/fuzz/corpus/<name>/ when present, and
# its mutations use the dictionary <deliverable>/fuzz/<name>.dict when there is one (targets
# whose input is a grammar: JSON, forms, colon listings).
set -euo pipefail
build=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
while IFS= read -r target; do
  name=$(basename "$target")
  work=$(mktemp -d)
  seeds=$(find "$root" -path "*/fuzz/corpus/${name}" -type d -not -path "*/build*" | head -n1)
  [[ -n "$seeds" ]] && cp -r "$seeds/." "$work/"
  dict=$(find "$root" -path "*/fuzz/${name}.dict" -type f -not -path "*/build*" | head -n1)
  options=(-max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096
           -print_final_stats=0)
  [[ -n "$dict" ]] && options+=(-dict="$dict")
  echo "-- $name (${seconds} s${dict:+, dictionary $(basename "$dict")})"
  if ! "$target" "${options[@]}" "$work" >"$work.log" 2>&1; then
    tail -n 40 "$work.log"
    echo "fuzz target $name failed"
    status=1
  else
    grep -E '^#[0-9]+.*DONE' "$work.log" | tail -n1 || true
  fi
  rm -rf "$work" "$work.log"
done < <(find "$build" -type f -executable -name '*_fuzz' | sort)
exit $status
