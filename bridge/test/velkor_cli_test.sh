#!/usr/bin/env bash
# velkor-cli against a real velkor-server on vcan0 and vcan1 (run inside the
# CAN test bed):  velkor_cli_test.sh VELKOR_SERVER VELKOR_CLI CANTRAFFIC
set -uo pipefail
server=$1 cli=$2 traffic=$3
port=24636
work=$(mktemp -d)
pids=()
passed=0 failed=0

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
  fi
}

wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$1
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

"$server" --port "$port" -c vcan0 -c vcan1 >"$work/server.log" 2>&1 &
pids+=($!)
cli() { "$cli" --port "$port" --timeout 20 "$@"; }
wait_for 60 cli info >/dev/null 2>&1 || { echo "velkor-server did not come up"; cat "$work/server.log"; exit 1; }

cli info >"$work/info.txt"
check "info lists the interfaces" grep -qx 'interfaces: vcan0 vcan1' "$work/info.txt"
check "info names the version" grep -qx 'version: 1.2.0' "$work/info.txt"
check "ping is answered" cli ping

# A dump subscribed to both interfaces sees received frames, transmit
# confirmations and interface events. The subscriptions take effect before
# anything is sent: a probe frame goes out until the dump shows it.
cli dump vcan0 vcan1 >"$work/dump.txt" 2>&1 &
pids+=($!)
probe() { cli send vcan0 7FF#01 >/dev/null && grep -q '^vcan0  7FF' "$work/dump.txt"; }
wait_for 60 probe || echo "the dump did not start"
timeout 3 "$traffic" --period-ms 50 vcan0 >/dev/null 2>&1
check "send succeeds on a live interface" cli send vcan0 123#DEADBEEF
check "send of a CAN FD frame succeeds" cli send vcan0 1F334455##1$(printf '%02X' {0..11})
check "dump shows received frames" wait_for 30 grep -q '^vcan0  0C9   \[8\]  ' "$work/dump.txt"
check "dump shows an extended CAN FD frame" wait_for 30 grep -q '^vcan0  1F334455  \[12\] B  00 01 02' "$work/dump.txt"
check "dump shows the confirmed classic frame" wait_for 30 grep -q '^vcan0  123   \[4\]  DE AD BE EF  (TX ' "$work/dump.txt"

ip link set vcan1 down
cli send vcan1 123#11 2>"$work/send-down.txt"
status=$?
check "send on a down interface exits 1" test "$status" -eq 1
check "the failure names the kernel's error" grep -q 'error 100' "$work/send-down.txt"
check "dump shows the interface going down" wait_for 30 grep -qx 'vcan1  interface disconnected' "$work/dump.txt"
ip link set vcan1 up
check "dump shows the interface coming back" wait_for 30 grep -qx 'vcan1  interface connected' "$work/dump.txt"
cli send nosuch0 123#11 2>/dev/null
status=$?
check "send to an unmanaged interface is refused" test "$status" -eq 4
cli send vcan0 123#GG 2>/dev/null
status=$?
check "bad notation is a usage error" test "$status" -eq 2

if ((failed)); then
  echo "--- dump output"; cat "$work/dump.txt"
  echo "--- server log"; tail -20 "$work/server.log"
fi
echo "$passed passed, $failed failed"
((failed == 0))
