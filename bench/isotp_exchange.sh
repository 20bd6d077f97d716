#!/usr/bin/env bash
# A 3-byte request answered by a 4,095-byte response from a kernel ISO-TP
# "ECU" in the CAN test bed: through an ISO-TP channel of velkor-server, and
# through its raw frames with ISO-TP in the client, each with no added delay
# and with DELAY_MS each way between client and bridge (netem); kernel to
# kernel in the VM is the reference (see bench/isotp_exchange.py).
#
#   bench/isotp_exchange.sh [RUNS [DELAY_MS]]
#
# Client and bridge both run in the VM, the delay on the loopback between
# them; the VM is emulated: only the rows of one run compare.
set -euo pipefail
runs=${1:-3} delay=${2:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target velkor-server >/dev/null
exec "$root/testbed/canvm/run" --timeout 900 -- \
  /usr/bin/python3 "$root/bench/isotp_exchange.py" "$build/bridge/src/server/velkor-server" "$runs" "$delay"
