#!/usr/bin/env bash
# scripts/bench.sh [benchmark options...]: builds the benchmarks (optimised, no sanitizer) into
# build/bench and runs each of them in turn; every benchmark ends its output with a block that
# starts with a line "Summary" and the summaries of all of them are printed again at the end.
# The options are handed to the Google Benchmark programs.
# MORVANE_BENCH_CYCLES sets the cycles of the lateness runs (default 2000).
# MORVANE_BENCH_ONLY=name[,name...] runs only the named benchmarks; the soak runs only when named.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" "$here/build/bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
bin="$here/build/bench/bench"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# name, then the command line.
benches=(
  "engine|$bin/engine_bench $*"
  "exsys|$bin/exsys_bench $*"
  "modbus|$bin/modbus_bench $here/build/bench/host/morvanecore"
  "mqtt|$bin/mqtt_bench $here/build/bench/host/morvanecore"
  "json|$bin/json_bench $here/build/bench/host/morvanecore"
  "opcua|$bin/opcua_bench"
  "stall|$bin/stall_bench"
  "soak|$bin/soak_bench"
)

# The soak (ten minutes, MORVANE_SOAK_SECONDS) runs only when it is named.
wanted() {
  if [[ ",${MORVANE_BENCH_ONLY:-}," == *",$1,"* ]]; then return 0; fi
  [ -z "${MORVANE_BENCH_ONLY:-}" ] && [ "$1" != soak ]
}

status=0
for entry in "${benches[@]}"; do
  name=${entry%%|*}
  cmd=${entry#*|}
  wanted "$name" || continue
  echo "== $name"
  if ! (cd "$here" && eval "$cmd") 2>&1 | tee "$out/$name.log"; then
    echo "$name: FAILED"
    status=1
  fi
done

echo
echo "================ summaries ================"
for entry in "${benches[@]}"; do
  name=${entry%%|*}
  [ -f "$out/$name.log" ] || continue
  echo "-- $name"
  sed -n '/^Summary/,$p' "$out/$name.log"
done
exit $status
