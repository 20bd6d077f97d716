#!/usr/bin/env bash
# Jitter of periodic frames through velkor-server, measured in the CAN test bed:
# frames every PERIOD_MS (default 10) for SECONDS (default 10), sent at once by
# the bridge's periodic task (python-can's send_periodic on a bridge that
# offers "periodic-tx": the board's kernel times the frames) and by python-can's
# thread fallback (send_periodic on a bus that does not know of the bridge's
# tasks: a thread in the client sends each frame as a CAN_TX request); and a
# task of three frames in turn through the bridge (send_periodic with a list,
# on a bridge that offers "periodic-tasks") beside the same task made on the
# board itself with the broadcast manager (python-can's socketcan bus). A raw
# reader on vcan0 beside the bridge takes the kernel's receive times; the
# closing table shows, for each sender, the deviation of the gaps between its
# frames from the period (p50, p99, max, microseconds) and, for the
# three-frame tasks, how many frames came out of turn.
#
#   bench/periodic_jitter.sh [--client-inside] [SECONDS [PERIOD_MS]]
#
# The client runs on this machine and reaches the bridge in the test bed's VM
# through its forwarded port, as a PC reaches a board; --client-inside runs it
# in the VM beside the bridge. The VM is emulated and shares the machine: only
# the two senders of one run compare.
set -euo pipefail
inside=0
if [ "${1:-}" = --client-inside ]; then
  inside=1
  shift
fi
seconds=${1:-10} period_ms=${2:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target velkor-server >/dev/null
server=$build/bridge/src/server/velkor-server
script=$root/bench/periodic_jitter.py

if ((inside)); then
  exec "$root/testbed/canvm/run" --timeout 600 -- \
    /usr/bin/python3 "$script" both "$server" 24640 "$period_ms" "$seconds"
fi

port=$(/usr/bin/python3 -c '
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
/usr/bin/python3 "$script" client "$port" "$period_ms" "$seconds" &
client=$!
trap 'kill "$client" 2>/dev/null || true' EXIT
status=0
"$root/testbed/canvm/run" --timeout 600 --forward "$port:$port" -- \
  /usr/bin/python3 "$script" board "$server" "$port" "$period_ms" "$seconds" | grep -v '^ready$' || status=$?
wait "$client" || ((status)) || status=1
trap - EXIT
exit "$status"
