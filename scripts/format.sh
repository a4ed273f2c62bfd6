#!/usr/bin/env bash
# scripts/format.sh [--check]: formats every C++ source of the tree with clang-format and the
# tree's .clang-format; with --check, changes nothing and fails when a file is not formatted.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
