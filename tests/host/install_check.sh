#!/usr/bin/env bash
# cmake --install of a build folder into a DESTDIR, then the installed programs on the example:
# the image builder compiles examples/sine.json, the installed runtime runs it and the installed
# tuning client reads its status. Usage: install_check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d /tmp/mvinstall.XXXXXX)
pid=
cleanup() {
    if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
DESTDIR="$work/dest" cmake --install "$build" --prefix /usr/local > "$work/install.log"
root="$work/dest/usr/local"
for f in bin/morvanecore bin/mvtune bin/mvimage share/morvanecore/morvanecore.service.in share/doc/morvanecore/README.md; do
    [ -e "$root/$f" ] || { echo "not installed: $f"; cat "$work/install.log"; exit 1; }
done
[ -x "$root/bin/morvanecore" ] || { echo "morvanecore is not executable"; exit 1; }
mkdir -p "$work/run" "$work/sys"
"$root/bin/mvimage" build "$src/examples/sine.json" "$work/run/fl1014.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
MORVANECORE_SYSDIR="$work/sys" "$root/bin/morvanecore" -n sine -f "$work/run" -p "$port" > "$work/log" 2>&1 &
pid=$!
for _ in $(seq 100); do
    grep -q "System started" "$work/log" && break
    sleep 0.1
done
grep -q "!!! ExSys Task started !!!" "$work/log" || { echo "the installed runtime did not run the example:"; cat "$work/log"; exit 1; }
status=
for _ in $(seq 50); do
    status=$("$root/bin/mvtune" -p "$port" status 2>&1) && break
    sleep 0.2
done
echo "$status"
echo "$status" | grep -qi "running" || { echo "the installed tuning client got no running status"; cat "$work/log"; exit 1; }
kill -INT "$pid"
wait "$pid"
pid=
echo "installed programs run the example"
