#!/usr/bin/env bash
# The bridge's transmit path against a raw CAN writer, in the CAN test bed:
# confirmed CAN_TX per second of one client pipelining requests (up to 64
# unconfirmed) as a share of a raw socket's writes per second on vcan0, and
# the time from request to confirmation at 1,000 requests per second beside
# a raw writer's write-to-receipt time at the same rate. SECONDS (default 5)
# per run, ROUNDS (default 3) rounds of the four runs.
#
#   bench/can_transmit.sh [SECONDS [ROUNDS]]
#
# SERVER=path runs another server binary. The VM is emulated and shares the
# machine: only the runs of one round compare.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target velkor-server can_transmit >/dev/null
server=${SERVER:-$build/bridge/src/server/velkor-server}
exec "$root/testbed/canvm/run" --timeout 900 -- "$build/bench/can_transmit" "$server" "$@"
