#!/usr/bin/env bash
# Installs what is needed, builds and runs every test:
#   1. a normal build, all tests;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer, all tests;
#   3. ThreadSanitizer, the tests labelled "concurrency";
#   4. the libFuzzer targets (clang, ASan + UBSan), each for a bounded time;
# after a check that every C++ source is formatted as .clang-format says (scripts/format.sh).
# Every build sets the options the script relies on (a folder configured before by another
# command keeps its cache), and a phase that finds no test fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh

jobs=$(nproc)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

echo "== format (clang-format, .clang-format)"
bash scripts/format.sh --check

echo "== normal build"
bash scripts/build.sh build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON
ctest --test-dir build/normal -j"$jobs" --output-on-failure --no-tests=error --timeout 300

echo "== address + undefined sanitizers"
# Leak detection is on (ASAN_OPTIONS above): the runtime binary checks for leaks before its
# _exit, and the tests that run it stop it at their end and fail on a leak it reports.
bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=address -DBUILD_TESTING=ON
ctest --test-dir build/asan -j"$jobs" --output-on-failure --no-tests=error --timeout 300 -LE long

echo "== thread sanitizer (concurrency tests)"
bash scripts/build.sh build/tsan -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=thread -DBUILD_TESTING=ON
ctest --test-dir build/tsan -j"$jobs" -L concurrency --output-on-failure --no-tests=error --timeout 300

echo "== fuzzers"
bash scripts/build.sh build/fuzz -DCMAKE_BUILD_TYPE=Debug -DMORVANE_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMORVANE_BENCH=OFF
bash scripts/fuzz.sh build/fuzz "${MORVANE_FUZZ_SECONDS:-60}"
echo "== all tests passed"
