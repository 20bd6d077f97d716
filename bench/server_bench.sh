#!/usr/bin/env bash
# Throughput of velkor-server under CAN floods, measured in the CAN test bed.
#
#   bench/server_bench.sh [--clients-outside] [SECONDS [SCENARIO]]
#       (default 5 s per flood scenario; all scenarios, or only the one named)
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
#
# --clients-outside runs the clients on this machine, outside the test bed,
# reaching the server through the VM's forwarded port as an engineer's PC
# reaches a board: the server's sends then leave through the VM's network
# device instead of waking a reader beside it in the VM.
set -euo pipefail
outside=0
if [ "${1:-}" = --clients-outside ]; then
  outside=1
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target velkor-server server_bench >/dev/null
server=${SERVER:-$build/bridge/src/server/velkor-server}
if ((!outside)); then
  exec "$root/testbed/canvm/run" --timeout 600 -- \
    "$build/bench/server_bench" "$server" "${1:-5}" ${2:+"$2"}
fi

# Two free ports here, forwarded to the same numbers in the VM: the control
# connection and the server's.
read -r control port < <(/usr/bin/python3 -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))')
"$build/bench/server_bench" --clients "$control" "$port" &
clients=$!
trap 'kill "$clients" 2>/dev/null || true' EXIT
status=0
"$root/testbed/canvm/run" --timeout 900 --forward "$control:$control" --forward "$port:$port" -- \
  "$build/bench/server_bench" --outside "$control" "$port" "$server" "${1:-5}" ${2:+"$2"} ||
  status=$?
wait "$clients" || ((status)) || status=1
trap - EXIT
exit "$status"
