#!/bin/sh
# The Ruida job's rate and the serial round trip while the bridge's console
# does not read, against while it does; the records dropped; wake-ups while
# it stays blocked. Through the release binary and tools/ruida_sim. Needs
# Debian's python3-websockets.
set -e
cd "$(dirname "$0")/.."
cmake -S . -B build/console-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/console-release -j2 --target vantorel-bridge ruida_sim >/dev/null
export VB_VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/console-release/CMakeCache.txt)
exec tests/e2e/netns /usr/bin/python3 bench/console_bench.py build/console-release/vantorel-bridge
