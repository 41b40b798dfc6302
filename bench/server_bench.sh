#!/bin/sh
# Round trips per second, GET /status against a paired round trip, and idle
# memory of the bridge, with Node's ws and http as the clients. Builds the
# release binary first; needs node and npm.
set -e
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target vantorel-bridge >/dev/null
[ -d bench/node/node_modules/ws ] || (cd bench/node && npm install --no-audit --no-fund >/dev/null)
exec tests/e2e/netns sh -c 'ulimit -n 8192; exec node bench/node/server_bench.js build/release/vantorel-bridge'
