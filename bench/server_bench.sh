#!/usr/bin/env bash
# Throughput of velkor-server under CAN floods, measured in the CAN test bed.
#
#   bench/server_bench.sh [SECONDS]      (default 5 s per flood scenario)
#
# Builds the server and the load generator in $BUILD_DIR (default build/),
# then runs the load generator inside the test bed: it starts the server on
# vcan0 and vcan1, floods vcan0 from a raw CAN socket and reports what 1 and 4
# subscribed clients receive per second and lose, next to a plain raw CAN
# reader on the same bus, and the server's CPU time per 100,000 frames; then
# 8,000 frames/s on each bus with 4 clients subscribed to both (no loss is
# the goal there).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target velkor-server server_bench >/dev/null
exec "$root/testbed/canvm/run" --timeout 600 -- \
  "$build/bench/server_bench" "$build/bridge/src/server/velkor-server" "${1:-5}"
