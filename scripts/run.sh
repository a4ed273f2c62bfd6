#!/usr/bin/env bash
# Installs what is needed, builds, and runs the runtime.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
bash scripts/build.sh build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
exec build/normal/host/morvanecore "$@"
