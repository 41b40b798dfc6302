#!/bin/sh
# Misbehaving browsers against the release binary: time to stop with each
# signal and whether the devices were closed, memory behind a browser that
# stops reading, pairing while crowded by idle connections, descriptor
# exhaustion. Needs Debian's python3-websockets and umockdev.
set -e
cd "$(dirname "$0")/.."
cmake -S . -B build/stuck-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/stuck-release --target vantorel-bridge jcz_board_sim >/dev/null
# The clients check the version the bridge answers with, as the tests do.
export VB_VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/stuck-release/CMakeCache.txt)
exec tests/e2e/netns /usr/bin/python3 bench/stuck_browsers.py build/stuck-release/vantorel-bridge \
  build/stuck-release/tools
