#!/usr/bin/env bash
# scripts/bench.sh [benchmark options...]: builds the benchmarks (optimised, no sanitizer) into
# build/bench and runs them; a summary with the ratios ends the output.
# MORVANE_BENCH_CYCLES sets the cycles of the lateness runs (default 2000).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/build.sh" "$here/build/bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
"$here/build/bench/bench/exsys_bench" "$@"
