#!/usr/bin/env bash
# WebSocket viewers beside a TCP client of velkor-server at 8,000 frames/s, in
# the CAN test bed (see websocket_viewers.py).
#
#   bench/websocket_viewers.sh [SECONDS [RUNS]]     (default 5 s, 3 runs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target velkor-server >/dev/null
exec "$root/testbed/canvm/run" --vcan 1 --timeout 1800 -- /usr/bin/python3 \
  "$root/bench/websocket_viewers.py" "$build/bridge/src/server/velkor-server" \
  "$root/python/velkor_can" "${1:-5}" "${2:-3}"
