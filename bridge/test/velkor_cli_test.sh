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
check "info lists the bridge's features" grep -qE '^features:( [a-z-]+)*$' "$work/info.txt"
for feature in rx-times error-frames filters periodic-tx periodic-tasks bus-health; do
  check "info lists $feature" grep -qw -- "$feature" "$work/info.txt"
done
check "ping is answered" cli ping

# stats: vcan has no controller, so no state and no bit rate, but counters.
cli stats vcan0 >"$work/stats.txt" 2>&1
check "stats shows vcan0 up" grep -qx 'vcan0: UP' "$work/stats.txt"
check "stats says vcan0 has no bit rate" grep -qx '    no bit rate' "$work/stats.txt"
check "stats shows vcan0's counters" grep -q '^    RX:  bytes packets errors dropped' "$work/stats.txt"
status=0
cli stats nosuch0 >/dev/null 2>&1 || status=$?
check "stats of an unmanaged interface is refused" test "$status" -eq 4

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

# dump -t a|d|z and -e. A raw CAN socket writes frames and error frames on
# vcan0 (as a driver reports them) and another one reads the kernel's receive
# times of the frames.
raw() {  # raw IFACE ID DATA: one classic frame, ID in hex with the kernel's flag bits
  /usr/bin/python3 -c 'import socket, struct, sys
s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
s.bind((sys.argv[1],))
data = bytes.fromhex(sys.argv[3])
s.send(struct.pack("=IB3x8s", int(sys.argv[2], 16), len(data), data))' "$@"
}
# Prints "ID (SECONDS.MICROSECONDS)" for each frame up to and including LAST.
/usr/bin/python3 -c 'import socket, struct, sys
s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
s.setsockopt(socket.SOL_SOCKET, 35, 1)  # SO_TIMESTAMPNS
s.bind((sys.argv[1],))
print("ready", flush=True)
while True:
    data, ancillary, _, _ = s.recvmsg(16, 64)
    can_id = struct.unpack_from("=I", data)[0]
    seconds, nanoseconds = struct.unpack_from("=qq", ancillary[0][2])
    print(f"{can_id:03X} ({seconds:010d}.{nanoseconds // 1000:06d})", flush=True)
    if can_id == int(sys.argv[2], 16):
        break' vcan0 204 >"$work/kernel.txt" 2>&1 &
pids+=($!)
for mode in a d z; do
  extra=()
  [ "$mode" = a ] && extra=(-e)
  cli dump -t "$mode" "${extra[@]}" vcan0 >"$work/dump-$mode.txt" 2>&1 &
  pids+=($!)
done
subscribed() {
  cli send vcan0 7FF#02 >/dev/null && grep -q 'ready' "$work/kernel.txt" &&
    grep -q 'vcan0  7FF   \[1\]  02' "$work/dump-a.txt" && grep -q 'vcan0  7FF   \[1\]  02' "$work/dump-d.txt" &&
    grep -q 'vcan0  7FF   \[1\]  02' "$work/dump-z.txt"
}
wait_for 60 subscribed || echo "the timed dumps did not start"
raw vcan0 201 11
sleep 0.3
raw vcan0 202 22
sleep 0.3
raw vcan0 203 33
# Error frames: error classes in the identifier, details in the data.
raw vcan0 20000004 0010000000000C82
raw vcan0 20000040 0000000000000000
raw vcan0 20000088 0000040A00000000
raw vcan0 20000102 0500000000000000
raw vcan0 204 44
for f in a d z; do
  wait_for 30 grep -q 'vcan0  204' "$work/dump-$f.txt" || echo "dump -t $f did not see the last frame"
done
wait_for 30 grep -q '^204 ' "$work/kernel.txt"
wait_for 30 grep -q '^vcan0  204' "$work/dump.txt"

same() { [ -n "$1" ] && [ "$1" = "$2" ]; }
micros() { local t=${1//[().]/}; echo $((10#${t:-0})); }       # "(12.000034)" -> 12000034
shown() { sed -n "s/^\(([0-9.]*)\) vcan0  $2   .*/\1/p" "$work/dump-$1.txt"; }  # shown MODE ID
since() { printf '(%03d.%06d)' $(($1 / 1000000)) $(($1 % 1000000)); }
for id in 201 202 203; do
  check "-t a shows the kernel's receive time of $id" \
    same "$(shown a $id)" "$(sed -n "s/^$id //p" "$work/kernel.txt")"
done
a201=$(micros "$(shown a 201)") a202=$(micros "$(shown a 202)") a203=$(micros "$(shown a 203)")
check "-t d shows the time since the previous line" same "$(shown d 202)" "$(since $((a202 - a201)))"
check "-t d starts at zero" same "$(head -n 1 "$work/dump-d.txt" | cut -c 1-23)" "(000.000000) vcan0  7FF"
check "-t z shows the time since the first line" \
  same "$(shown z 203)" "$(since $(($(micros "$(shown z 201)") + a203 - a201)))"

error_frame() {  # error_frame NAME LINE MEANING...: the line, then each meaning after a tab
  local name=$1 line=$2
  shift 2
  local expected
  expected=$(printf '%s\n' "$line" "${@/#/$'\t'}")
  check "-e decodes $name" test "$(grep -A$# -F "$line" "$work/dump-a.txt" | sed 's/^([0-9.]*) //')" = "$expected"
}
error_frame "an error passive controller" "vcan0  20000004   [8]  00 10 00 00 00 00 0C 82   ERRORFRAME" \
  'controller-problem{rx-error-passive}' 'error-counter-tx-rx{{12}{130}}'
error_frame "bus-off" "vcan0  20000040   [8]  00 00 00 00 00 00 00 00   ERRORFRAME" 'bus-off'
error_frame "a protocol violation" "vcan0  20000088   [8]  00 00 04 0A 00 00 00 00   ERRORFRAME" \
  'protocol-violation{{bit-stuffing-error}{data-field}}' 'bus-error'
error_frame "lost arbitration and a restart" "vcan0  20000102   [8]  05 00 00 00 00 00 00 00   ERRORFRAME" \
  'lost-arbitration{at bit 5}' 'restarted-after-bus-off'
check "dumps without -e get no error frames" bash -c "! grep -q ERRORFRAME '$work/dump.txt' '$work/dump-d.txt' '$work/dump-z.txt'"
check "a dump without -t shows no times" bash -c "! grep -q '^(' '$work/dump.txt'"
cli dump -t x vcan0 >/dev/null 2>&1
status=$?
check "-t takes a, d or z" test "$status" -eq 2

# send -g: a periodic task of the bridge. A raw reader on vcan0 writes every
# frame with the kernel's receive time ("ID SECONDS.NANOSECONDS DATA");
# timing bounds are loose (a wrong unit, not jitter).
/usr/bin/python3 -c 'import socket, struct, sys
s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
s.setsockopt(socket.SOL_SOCKET, 35, 1)  # SO_TIMESTAMPNS
s.bind(("vcan0",))
print("ready", flush=True)
while True:
    data, ancillary, _, _ = s.recvmsg(16, 64)
    can_id, length = struct.unpack_from("=IB", data)
    seconds, nanoseconds = struct.unpack_from("=qq", ancillary[0][2])
    name = f"{can_id & 0x1FFFFFFF:08X}" if can_id & 0x80000000 else f"{can_id:03X}"  # CAN_EFF_FLAG
    print(f"{name} {seconds}.{nanoseconds:09d} {data[8:8 + length].hex().upper()}", flush=True)' \
  >"$work/periodic.txt" 2>&1 &
pids+=($!)
wait_for 60 grep -q ready "$work/periodic.txt" || echo "the raw reader did not start"
# The median gap between the frames of ID, in microseconds.
median_gap() {
  awk -v id="$1" '$1 == id { if (n++) g[n - 1] = ($2 - last) * 1e6; last = $2 }
    END { m = n - 1; for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (g[j] < g[i]) { t = g[i]; g[i] = g[j]; g[j] = t }
          print (m > 0 ? int(g[int((m + 1) / 2)]) : 0) }' "$work/periodic.txt"
}
# The frames of ID received after the time SECONDS.NANOSECONDS.
frames_after() { awk -v id="$1" -v t="$2" '$1 == id && $2 > t' "$work/periodic.txt" | wc -l; }
# Runs out the frames already on their way, then a closing frame shows that
# the reader has read everything before it.
settle() {
  local closed
  closed=$(grep -c '^7FE ' "$work/periodic.txt")
  sleep 0.5
  raw vcan0 7FE ""
  wait_for 30 test "$(grep -c '^7FE ' "$work/periodic.txt")" -gt "$closed"
}
# True when no frame of ID arrived within half a second, everything read.
stopped_sending() {
  local before
  settle
  before=$(grep -c "^$1 " "$work/periodic.txt")
  sleep 0.5
  settle
  test "$(grep -c "^$1 " "$work/periodic.txt")" -eq "$before"
}

for signal in INT TERM; do
  id=5B$([ "$signal" = INT ] && echo 0 || echo 1)
  "$cli" --port "$port" send -g 20 vcan0 "$id#C0FFEE" >"$work/periodic-$signal.txt" 2>&1 &
  sender=$!
  pids+=($sender)
  check "send -g: frames arrive (SIG$signal)" wait_for 60 bash -c "(( \$(grep -c '^$id ' '$work/periodic.txt') >= 20 ))"
  check "send -g: the frame's data, as given (SIG$signal)" grep -q "^$id [0-9.]* C0FFEE$" "$work/periodic.txt"
  gap=$(median_gap "$id")
  check "send -g 20: a frame every 20 ms or so (SIG$signal; median $gap us)" test "$gap" -gt 10000 -a "$gap" -lt 40000
  kill -"$signal" "$sender"
  wait "$sender"
  status=$?
  stopped=$(date +%s.%N)
  check "send -g exits 0 on SIG$signal" test "$status" -eq 0
  check "send -g says it stopped (SIG$signal)" grep -q "^vcan0  $id   \[3\]  C0 FF EE  stopped$" "$work/periodic-$signal.txt"
  settle
  check "no frame after send -g ended (SIG$signal)" test "$(frames_after "$id" "$stopped")" -eq 0
done
check "send -g names its frame and gap" grep -q '^vcan0  5B0   \[3\]  C0 FF EE  every 20 ms$' "$work/periodic-INT.txt"

# A velkor-cli that is killed outright leaves no task behind: the bridge ends
# it with the connection. Another one's task of the same identifier runs
# beside it.
"$cli" --port "$port" send -g 10 vcan0 1F0000B2#01 >/dev/null 2>&1 &
sender=$!
pids+=($sender)
check "send -g of an extended identifier: frames arrive" wait_for 60 grep -q '^1F0000B2 [0-9.]* 01$' "$work/periodic.txt"
"$cli" --port "$port" send -g 10 vcan0 1F0000B2#02 >/dev/null 2>&1 &
second=$!
pids+=($second)
check "send -g of a running identifier runs beside it" wait_for 60 grep -q '^1F0000B2 [0-9.]* 02$' "$work/periodic.txt"
kill -KILL "$sender" "$second"
wait "$sender" "$second" 2>/dev/null
# However long a busy machine takes the bridge to see the connection close:
# the frames stop, and none follow.
check "the task ends when velkor-cli is killed" wait_for 60 stopped_sending 1F0000B2
quiet=$(date +%s.%N)
sleep 0.3
settle
check "no frame after the task ended" test "$(frames_after 1F0000B2 "$quiet")" -eq 0

# send -g with three frames: the board's kernel sends them in turn, one a
# period, and goes on while velkor-cli is stopped (SIGSTOP): nothing of the
# timing crosses the network.
"$cli" --port "$port" send -g 20 vcan0 5C0#01 5C0#02 5C0#03 >"$work/periodic-turn.txt" 2>&1 &
sender=$!
pids+=($sender)
check "send -g of three frames: frames arrive" wait_for 60 bash -c "(( \$(grep -c '^5C0 ' '$work/periodic.txt') >= 3 ))"
kill -STOP "$sender"
frozen=$(date +%s.%N)
sleep 1
settle
check "a stopped velkor-cli's task goes on (SIGSTOP)" test "$(frames_after 5C0 "$frozen")" -ge 20
check "the three frames in turn" test "$(awk '$1 == "5C0" { printf "%s", $3 }' "$work/periodic.txt" |
  sed -E 's/^(02|03)+//; s/(010203)+//; s/^(01|0102)$//')" = ""
gap=$(median_gap 5C0)
check "one frame every 20 ms or so, not three (median $gap us)" test "$gap" -gt 10000 -a "$gap" -lt 40000
kill -CONT "$sender"
kill -INT "$sender"
wait "$sender"
check "send -g of three frames exits 0" test $? -eq 0
check "send -g names its frames in turn" grep -q '^vcan0  5C0   \[1\]  02  in turn every 20 ms$' "$work/periodic-turn.txt"
check "send -g of three frames stops" wait_for 60 stopped_sending 5C0
cli send vcan0 5C0#01 5C0#02 2>/dev/null
check "send of several frames without -g is a usage error" test $? -eq 2

cli send -g 0.5 vcan0 5B2#01 2>"$work/periodic-fast.txt"
status=$?
check "send -g below 1 ms is refused by the bridge" test "$status" -eq 4
check "the refusal names the limit" grep -q '1000 us' "$work/periodic-fast.txt"
cli send -g 10 nosuch0 5B2#01 2>/dev/null
status=$?
check "send -g to an unmanaged interface is refused" test "$status" -eq 4
for gap in 0 -5 x; do
  cli send -g "$gap" vcan0 5B2#01 2>/dev/null
  status=$?
  check "send -g $gap is a usage error" test "$status" -eq 2
done

if ((failed)); then
  for f in dump-a dump-d dump-z kernel periodic-INT periodic-TERM periodic-turn; do echo "--- $f"; cat "$work/$f.txt"; done
  echo "--- dump output"; cat "$work/dump.txt"
  echo "--- server log"; tail -20 "$work/server.log"
fi
echo "$passed passed, $failed failed"
((failed == 0))
