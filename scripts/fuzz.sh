#!/usr/bin/env bash
# scripts/fuzz.sh BUILD_DIR SECONDS: runs every fuzz_* binary of the build for SECONDS each,
# in parallel, seeded from tests/fuzz/corpus/<name>/ when that exists.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; secs=$2
shopt -s nullglob
pids=(); names=()
for bin in "$dir"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  work="$dir/fuzz-work/$name"; mkdir -p "$work"
  seeds=()
  [ -d "$here/tests/fuzz/corpus/$name" ] && seeds+=("$here/tests/fuzz/corpus/$name")
  [ -d "$dir/fuzz/corpus/$name" ] && seeds+=("$dir/fuzz/corpus/$name")
  echo "fuzzing $name for ${secs}s"
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$work" "${seeds[@]}" >"$dir/fuzz-work/$name.log" 2>&1 &
  pids+=($!); names+=("$name")
done
rc=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "FUZZ FAILURE: ${names[$i]}"; tail -n 60 "$dir/fuzz-work/${names[$i]}.log"; rc=1
  else
    grep -E 'stat::number_of_executed_units' "$dir/fuzz-work/${names[$i]}.log" | sed "s/^/${names[$i]}: /" || true
  fi
done
exit $rc
