#!/usr/bin/env bash
# Throughput and memory of quorin-web on loopback, with the stand-in daemon:
#   1. the daemon's own round-trip rate, measured by a direct client;
#   2. forwarded commands per second through the gateway (wrk), same command,
#      same concurrency, in the same run;
#   3. static file requests per second (a 16 KiB file and the index page);
#   4. the gateway's resident memory with 200 commands in flight that the
#      daemon never answers, against its resident memory when idle.
#
# usage: bench/gateway_bench.sh <build-dir> [seconds] [connections]
# The stand-in daemon takes /tmp/quorind.sock: do not run this beside the tests.
set -euo pipefail
build="$(cd "$1" && pwd)"
seconds="${2:-10}"
conns="${3:-32}"
web="$build/web/src/server/quorin-web"
standin="$build/testbed/quorind/quorind-standin"
roundtrip="$build/bench/daemon_roundtrip"
work="$(mktemp -d /tmp/quorin-gwbench-XXXXXX)"
. "$(dirname "$0")/ports.sh"
port=$(free_port)

daemon_pid="" gateway_pid="" hold_pid=""
cleanup() {
    for pid in $hold_pid $gateway_pid $daemon_pid; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/dist" "$work/doc"
head -c 16384 /dev/urandom | base64 -w 76 | head -c 16384 > "$work/dist/app.js"
echo '<!doctype html><title>bench</title><p>front</p>' > "$work/dist/index.html"
echo '{}' > "$work/script.json"

"$standin" --script "$work/script.json" --files-root "$work/files" > "$work/daemon.out" 2> "$work/daemon.err" &
daemon_pid=$!
for _ in $(seq 100); do grep -q ready "$work/daemon.out" && break; sleep 0.05; done

(cd "$work" && exec "$web" -port "$port" > "$work/gateway.out" 2> "$work/gateway.err") &
gateway_pid=$!
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done

rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$gateway_pid/status"; }
wrk_rate() { awk '/Requests\/sec/ {print $2}'; }

echo "== $(nproc) cores, $conns connections, ${seconds}s per run"
echo "-- gateway RSS idle: $(rss)"

echo "-- direct daemon client, command psu_info_get"
"$roundtrip" /tmp/quorind.sock "$conns" "$seconds" '{"command":"psu_info_get"}'

echo "-- forwarded through the gateway: GET /api/psu/info"
fwd=$(wrk -t2 -c"$conns" -d"${seconds}s" "http://127.0.0.1:$port/api/psu/info" | tee "$work/wrk_fwd.txt" | wrk_rate)
grep -E "Latency|Non-2xx|Socket errors" "$work/wrk_fwd.txt" || true
echo "forwarded commands: $fwd/s"

echo "-- static: GET /app.js (16 KiB)"
wrk -t2 -c"$conns" -d"${seconds}s" "http://127.0.0.1:$port/app.js" | grep -E "Requests/sec|Transfer/sec|Non-2xx"
echo "-- static: GET / (index.html)"
wrk -t2 -c"$conns" -d"${seconds}s" "http://127.0.0.1:$port/" | grep -E "Requests/sec|Non-2xx"
echo "-- gateway RSS after the load: $(rss)"

echo "-- 200 commands in flight that the daemon never answers"
echo '{"shutdown":{"mode":"hang"}}' > "$work/script.tmp" && mv "$work/script.tmp" "$work/script.json"
python3 - "$port" 200 > "$work/hold.out" <<'PY' &
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/machine/shutdown HTTP/1.1\r\nHost: bench\r\n\r\n")
    held.append(s)
print("holding", len(held), flush=True)
time.sleep(3600)
PY
hold_pid=$!
for _ in $(seq 200); do
    n=$(grep -c '"command":"shutdown"' "$work/gateway.err" || true)
    [ "$n" -ge 200 ] && break
    sleep 0.05
done
sleep 0.5
echo "commands sent to the daemon and pending: $(grep -c '"command":"shutdown"' "$work/gateway.err")"
echo "-- gateway RSS with 200 commands in flight: $(rss)"
echo "-- a forwarded command still answers meanwhile: $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/psu/info")"
