#!/bin/sh
# The Ruida link's figures (streaming rate against this machine's floor, a
# 64 MiB job's first datagram and peak memory, pause and stop during a job),
# measured through the release binary and tools/ruida_sim in one run.
#   bench/ruida_bench.sh [benchmark options, e.g. --benchmark_filter=Stream]
set -e
cd "$(dirname "$0")/.."
cmake -S . -B build/ruida-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/ruida-release -j2 --target vantorel-bridge ruida_sim ruida_bench >/dev/null
exec tests/e2e/netns build/ruida-release/bench/ruida_bench "$@"
