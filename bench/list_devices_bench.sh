#!/bin/sh
# What "list_devices" costs the other connections (bench/list_devices_bench.py),
# on many emulated galvo boards. Builds the release binary and the board
# emulator first. Usage: bench/list_devices_bench.sh [boards, default 64]
set -e
cd "$(dirname "$0")/.."
build=build/list-bench
cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build $build --target vantorel-bridge jcz_board_sim >/dev/null
export VB_BRIDGE=$build/vantorel-bridge VB_TOOLS=$build/tools
export VB_VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' $build/CMakeCache.txt)
exec tests/e2e/netns /usr/bin/python3 bench/list_devices_bench.py "$@"
