#!/usr/bin/env bash
# A long fuzzing run that grows the committed corpora: fuzz_campaign.sh BUILD_DIR RUNS [TARGET...]
# Each libFuzzer target of a fuzz build (or only the named ones) runs RUNS executions from its
# committed corpus (or FUZZ_MAX_SECONDS, when set and reached first), with its dictionary when
# there is one; the corpus it grew is then merged
# with the committed one into a minimised corpus that replaces it, so the test command starts
# from it. Prints executions, coverage and features per target; exits non-zero on a finding
# (the crashing input is kept as <deliverable>/fuzz/crash-<target>-<sha1>).
set -euo pipefail
build=$1
runs=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
targets=()
if (($#)); then
  for name in "$@"; do targets+=("$(find "$build" -type f -executable -name "$name" | head -n1)"); done
else
  mapfile -t targets < <(find "$build" -type f -executable -name '*_fuzz' | sort)
fi
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus=$(find "$root" -path "*/fuzz/corpus/${name}" -type d -not -path "*/build*" | head -n1)
  if [[ -z "$corpus" ]]; then
    echo "-- $name: no committed corpus folder <deliverable>/fuzz/corpus/$name; skipped"
    continue
  fi
  dict=$(find "$root" -path "*/fuzz/${name}.dict" -type f -not -path "*/build*" | head -n1)
  work=$(mktemp -d)
  mkdir -p "$work/grown" "$work/merged" "$work/artifacts"
  cp -r "$corpus/." "$work/grown/"
  options=(-max_len=65536 -timeout=10 -rss_limit_mb=4096 -print_final_stats=1
           -artifact_prefix="$work/artifacts/")
  [[ -n "$dict" ]] && options+=(-dict="$dict")
  limit=()
  [[ -n ${FUZZ_MAX_SECONDS:-} ]] && limit=(-max_total_time="$FUZZ_MAX_SECONDS")
  echo "-- $name: $runs runs from $(ls "$corpus" | wc -l) inputs${dict:+, dictionary $(basename "$dict")}"
  start=$(date +%s)
  if ! "$target" "${options[@]}" "${limit[@]}" -runs="$runs" "$work/grown" >"$work/log" 2>&1; then
    tail -n 40 "$work/log"
    for crash in "$work"/artifacts/*; do
      [[ -e "$crash" ]] && cp "$crash" "$(dirname "$corpus")/../crash-${name}-$(basename "$crash")"
    done
    echo "fuzz target $name failed"
    status=1
    continue
  fi
  seconds=$(($(date +%s) - start))
  # Hand-written seeds (named, not by their SHA-1) stay; the merge adds what covers more.
  find "$corpus" -maxdepth 1 -type f -not -regex '.*/[0-9a-f]\{40\}' -exec cp {} "$work/merged/" \;
  "$target" -merge=1 "${options[@]}" "$work/merged" "$corpus" "$work/grown" >"$work/merge.log" 2>&1
  rm -rf "$corpus"
  cp -r "$work/merged" "$corpus"
  executed=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/log" | awk '{print $2}')
  last=$(grep -E '^#[0-9]+' "$work/log" | tail -n1)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | awk '{print $2}')
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | awk '{print $2}')
  echo "   $executed executions in ${seconds} s; coverage $cov edges, $ft features; no finding;" \
       "corpus now $(ls "$corpus" | wc -l) inputs ($(du -sh "$corpus" | cut -f1))"
  rm -rf "$work"
done
exit $status
