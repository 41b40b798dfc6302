#!/bin/sh
# Token guessing from many rotating origins against the bridge: attempts per
# second, what a real pairing meets, the wait once the guessing stops, and
# the memory 40,000 distinct long origins cost. Builds the release binary
# first (or takes the binary given); needs node and npm.
set -e
cd "$(dirname "$0")/.."
bridge=${1:-build/release/vantorel-bridge}
if [ -z "$1" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BUILD_TESTS=OFF >/dev/null
  cmake --build build/release --target vantorel-bridge >/dev/null
fi
[ -d bench/node/node_modules/ws ] || (cd bench/node && npm install --no-audit --no-fund >/dev/null)
exec tests/e2e/netns sh -c 'ulimit -n 8192; exec node bench/node/pairing_bench.js "$0"' "$bridge"
