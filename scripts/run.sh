#!/usr/bin/env bash
# scripts/run.sh [EXAMPLE]: installs what is needed, builds, compiles the example project
# examples/EXAMPLE.json (default: sine) with the image builder, and runs the runtime on it in
# console mode in a folder of its own (build/run/EXAMPLE), the log on the console. It builds into
# a build folder of its own (build/app, without the tests), so that scripts/test.sh is never
# handed a folder configured without them.
# Ctrl-C stops it. The tuning port is 12000 unless MORVANE_TUNING_PORT names another.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
example=${1:-sine}
[ -f "examples/$example.json" ] || { echo "no example examples/$example.json" >&2; exit 2; }
bash scripts/setup.sh
bash scripts/build.sh build/app -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DMORVANE_BENCH=OFF

run_dir="$here/build/run/$example"
rm -rf "$run_dir"
mkdir -p "$run_dir"
# The primary copy of a fresh folder is the project: no state file yet means "primary active".
build/app/tools/mvimage build "examples/$example.json" "$run_dir/fl1014.bin"
# Instance folders and service lists stay inside the build tree.
export MORVANECORE_SYSDIR="${MORVANECORE_SYSDIR:-$here/build/run}"
exec build/app/host/morvanecore -n "$example" -f "$run_dir" -p "${MORVANE_TUNING_PORT:-12000}"
