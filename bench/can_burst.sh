#!/usr/bin/env bash
# A burst of COUNT (default 1000) transmissions on an emulated SJA1000
# controller with its default transmit queue (txqueuelen 10), RUNS times
# (default 3) each: a raw CAN socket that retries on POLLOUT after ENOBUFS
# (the reference), a client pipelining CAN_TX requests to velkor-server with
# default options, and the same with --tx-wait-ms. Runs in the CAN test bed
# with two controllers on one bus (can0 sends, can1 reads); prints frames
# confirmed, failed (by error number), read on can1 and in order, the burst's
# time and each bridge run's time as a ratio of the raw writer's mean.
#
#   bench/can_burst.sh [COUNT [RUNS]]
#
# The VM is emulated and shares the machine: only the runs of one invocation
# compare, and the controller sends at once (qemu emulates no bit timing), so
# the times are those of the drivers and the bridge, not of a 500 kbit/s bus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target velkor-server can_burst >/dev/null
exec "$root/testbed/canvm/run" --sja1000 2 --timeout 900 -- \
  "$build/bench/can_burst" "$build/bridge/src/server/velkor-server" "$@"
