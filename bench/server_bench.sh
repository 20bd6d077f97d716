#!/usr/bin/env bash
# Throughput of velkor-server under CAN floods, measured in the CAN test bed.
#
#   bench/server_bench.sh [SECONDS [SCENARIO]]   (default 5 s per flood scenario;
#                                                 all scenarios, or only the one named)
#
# Builds the server and the load generator in $BUILD_DIR (default build/),
# then runs the load generator inside the test bed: it starts the server on
# vcan0 and vcan1 and runs each scenario with raw CAN readers (one per flooded
# bus) beside the server's clients: vcan0 flooded flat out with 1 and with 4
# clients (delivered rate against the raw reader's), vcan0 at 8,000 frames/s
# with 4 clients (frames lost), both buses at 8,000 frames/s with 1 and with 4
# clients subscribed to both, and with 1 and with 4 clients on each bus (share
# lost against the raw readers'), and vcan0 at 2,000
# frames/s with 1 client (the server's CPU time per frame against the raw
# reader's). A closing table prints those ratios; only ratios of one run
# compare, since the test bed's VM is emulated and shares the machine.
# SERVER=path runs another server binary with the same load generator.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target velkor-server server_bench >/dev/null
exec "$root/testbed/canvm/run" --timeout 600 -- \
  "$build/bench/server_bench" "${SERVER:-$build/bridge/src/server/velkor-server}" "${1:-5}" ${2:+"$2"}
