#!/usr/bin/env bash
# tests/host/run_then_test_check.sh SOURCE_DIR: the README's two commands in the order a new
# user runs them, scripts/run.sh and then scripts/test.sh, must end with every test built and
# run. Replays the configure steps of both scripts in that order into a scratch folder (each
# build folder keeps the cache the earlier step left, as on a real clone) and checks that every
# folder test.sh runs ctest on is configured with the tests, that every ctest run fails when it
# finds no test, and that ctest does fail then.
set -euo pipefail
src=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The lines of a script with their continuation lines joined.
joined() { sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$1"; }

# "DIR OPTIONS..." of every scripts/build.sh call of a script.
builds() { joined "$1" | sed -nE 's/^[[:space:]]*bash scripts\/build\.sh[[:space:]]+//p'; }

replay() {
  local dir opts
  while read -r dir opts; do
    # the fuzz build needs clang and runs no ctest
    case "$opts" in *MORVANE_FUZZ=ON*) continue ;; esac
    # shellcheck disable=SC2086
    cmake -S "$src" -B "$scratch/$dir" -G Ninja $opts >/dev/null || fail "configure of $dir ($opts)"
  done < <(builds "$1")
}

[ -n "$(builds "$src/scripts/run.sh")" ] || fail "scripts/run.sh builds nothing"
replay "$src/scripts/run.sh"
replay "$src/scripts/test.sh"

runs=0
while read -r line; do
  runs=$((runs + 1))
  dir=$(sed -nE 's/.*--test-dir[[:space:]]+([^[:space:]]+).*/\1/p' <<<"$line")
  [ -n "$dir" ] || fail "ctest without --test-dir: $line"
  case "$line" in *--no-tests=error*) ;; *) fail "ctest in $dir passes when it finds no test: $line" ;; esac
  grep -qx 'BUILD_TESTING:BOOL=ON' "$scratch/$dir/CMakeCache.txt" ||
    fail "$dir is tested but configured without the tests after scripts/run.sh"
done < <(joined "$src/scripts/test.sh" | grep -E '^[[:space:]]*ctest ')
[ "$runs" -ge 3 ] || fail "scripts/test.sh runs ctest $runs times, expected the normal, asan and tsan phases"

mkdir -p "$scratch/empty"
if ctest --test-dir "$scratch/empty" --no-tests=error >/dev/null 2>&1; then
  fail "ctest --no-tests=error passes with no tests"
fi
echo "run.sh then test.sh: every tested folder has its tests ($runs ctest runs)"
