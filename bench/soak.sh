#!/bin/sh
# Soak benchmark: bench/soak.sh [minutes, default 30]. Not part of the tests.
set -e
cd "$(dirname "$0")/.."
cmake -S . -B build/soak -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/soak --target vantorel-bridge ruida_sim jcz_board_sim >/dev/null
export VB_BRIDGE=build/soak/vantorel-bridge VB_TOOLS=build/soak/tools
# The clients check the version the bridge answers with, as the tests do.
export VB_VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/soak/CMakeCache.txt)
exec tests/e2e/netns /usr/bin/python3 bench/soak.py "${1:-30}"
