#!/bin/sh
# Latency, throughput and idle wake-ups of the serial passthrough through the
# release binary, on a pseudo-terminal. Needs Debian's python3-websockets.
set -e
cd "$(dirname "$0")/.."
cmake -S . -B build/serial-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BUILD_TESTS=OFF >/dev/null
cmake --build build/serial-release --target vantorel-bridge >/dev/null
# The clients check the version the bridge answers with, as the tests do.
export VB_VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/serial-release/CMakeCache.txt)
exec tests/e2e/netns /usr/bin/python3 bench/serial_bench.py build/serial-release/vantorel-bridge
