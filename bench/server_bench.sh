#!/bin/sh
# Round trips per second, GET /status against a paired round trip, idle
# memory and time to the banner of the bridge, with Node's ws and http as the
# clients; and beside them the floor: round trips and idle memory of a
# minimal Beast WebSocket server with a fixed reply (bench/ws_floor.cpp),
# measured in the same run with the same client, and the bridge's ratio to
# it. Builds both release binaries first; needs node and npm. With
# --windows, the cross-built Windows program (scripts/windows) then runs the
# same measurement under Wine, in a Wine prefix of its own.
set -e
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target vantorel-bridge ws_floor >/dev/null
[ -d bench/node/node_modules/ws ] || (cd bench/node && npm install --no-audit --no-fund >/dev/null)
echo "== Linux: build/release/vantorel-bridge"
tests/e2e/netns sh -c 'ulimit -n 8192; exec node bench/node/server_bench.js --floor build/release/ws_floor build/release/vantorel-bridge'
[ "${1:-}" = --windows ] || exit 0
scripts/windows >/dev/null
echo "== Windows under Wine: build/windows/vantorel-bridge.exe"
# scripts/wine gives the client and the program one network namespace.
exec sh -c 'ulimit -n 8192; exec scripts/wine node bench/node/server_bench.js /usr/lib/wine/wine64 build/windows/vantorel-bridge.exe'
