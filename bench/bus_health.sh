#!/usr/bin/env bash
# velkor-server's CPU per frame at 2,000 frames/s, one client, with the
# client watching the bus health every 100 ms (the bus load counted) against
# the same client without the watch; RUNS (default 3) runs of SECONDS
# (default 10) each, both measured in every run. In the CAN test bed with two
# emulated SJA1000 controllers at 500 kbit/s on one bus (see bus_health.py).
#
#   bench/bus_health.sh [SECONDS [RUNS]]
#
# Only the runs of one invocation compare: the VM is emulated and shares the
# machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target velkor-server >/dev/null
exec "$root/testbed/canvm/run" --sja1000 2 --timeout 900 -- \
  /usr/bin/python3 "$root/bench/bus_health.py" "$build/bridge/src/server/velkor-server" "$@"
