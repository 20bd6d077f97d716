#!/usr/bin/env bash
# quorin-web at the board's limits: every figure against its reference in the
# same run, since the machine's cores are shared and only ratios count.
#
#   forwarded commands at 16 and 64 connections (wrk) against a direct C
#     client's round trips to the same answer-at-once daemon (mini_quorind),
#     with the CPU time per request of the gateway, the client and the daemon;
#     once with every process free to use any core, once pinned (the daemon
#     on core 0, wrk and the direct client on core 1, the gateway free), where
#     the gateway cannot take the client's or the daemon's core to itself;
#   the static 4 KiB index page at 64 connections against nginx (Debian's
#     package, default settings, fetched into the build directory if missing);
#   resident memory with 200 commands in flight that the daemon never answers;
#   a large upload and download, and four concurrent ones of half the size,
#     against the same bytes sent through a loopback TCP connection from one
#     file into another (loopback_copy), with the gateway's peak resident memory;
#     uploads are sent by curl, downloads read by http_fetch (in 256 KiB
#     pieces, as loopback_copy reads).
# Each round runs every row; the table shows the median of the rounds.
#
# usage: bench/gateway_limits.sh <build-dir> [rounds] [seconds] [size-MiB] [work-dir]
#   rounds 3, seconds 4 per load run, size 1024 MiB, work-dir <build-dir>
#   (large files go there: keep it on a disk, not a tmpfs); size 0 runs only
#   the forwarded, static and in-flight rows.
#   QUORIN_WEB=<binary> measures that gateway instead of the build directory's.
# The daemons take /tmp/quorind.sock: run it in a private /tmp, e.g.
#   unshare -m bash -c 'mount --make-rprivate / && mount -t tmpfs none /tmp && bench/gateway_limits.sh build'
set -euo pipefail
build="$(cd "$1" && pwd)"
rounds="${2:-3}"
seconds="${3:-4}"
size_mib="${4:-1024}"
web="${QUORIN_WEB:-$build/web/src/server/quorin-web}"  # another build of the gateway to compare
standin="$build/testbed/quorind/quorind-standin"
mini="$build/bench/mini_quorind"
roundtrip="$build/bench/daemon_roundtrip"
copy="$build/bench/loopback_copy"
fetch="$build/bench/http_fetch"
tmp="$(mktemp -d /tmp/quorin-limits-XXXXXX)"
chmod 755 "$tmp"  # nginx workers run as another user
big="$(mktemp -d "${5:-$build}/quorin-limits-XXXXXX")"
results="$tmp/results"
tick=$(getconf CLK_TCK)

daemon_pid="" gateway_pid="" nginx_pid="" hold_pid=""
stop() { # pid...
    local pid
    for pid in "$@"; do
        [ -n "$pid" ] || continue
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    done
}
cleanup() {
    set +e
    stop $hold_pid $gateway_pid $nginx_pid $daemon_pid
    rm -rf "$tmp" "$big"
}
trap cleanup EXIT
trap 'exit 130' INT

# --- the reference server -------------------------------------------------
nginx_bin="$(command -v nginx || true)"
if [ -z "$nginx_bin" ]; then
    nginx_bin="$build/bench/nginx/usr/sbin/nginx"
    if [ ! -x "$nginx_bin" ]; then
        # Unpacked, not installed: no system service is started or changed.
        echo "fetching nginx into $build/bench/nginx"
        (cd "$tmp" && apt-get download -q nginx > /dev/null 2>&1 && dpkg -x nginx_*.deb "$build/bench/nginx")
    fi
fi

# --- helpers -----------------------------------------------------------------
. "$(dirname "$0")/ports.sh"
cpu_ticks() { # pid... : user + system time of the processes, in clock ticks
    local pid total=0
    for pid in "$@"; do total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done
    echo "$total"
}
us_per() { awk -v t="$1" -v n="$2" -v k="$tick" 'BEGIN { printf "%.1f", (n > 0 ? t * 1e6 / k / n : 0) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b > 0 ? 100 * a / b : 0) }'; }
record() { # row name, value: kept for the medians and shown at once
    echo "$1	$2" >> "$results"
    printf '   %-62s %s\n' "$1" "$2"
}
wait_for() { # command...: retried for up to 10 s
    for _ in $(seq 200); do "$@" > /dev/null 2>&1 && return 0; sleep 0.05; done
    echo "timed out: $*" >&2
    return 1
}
start_gateway() { # cwd
    local port
    port=$(free_port)
    (cd "$1" && exec "$web" -port "$port" > "$tmp/gateway.out" 2> "$tmp/gateway.err") &
    gateway_pid=$!
    gw_port=$port
    gw="http://127.0.0.1:$port"
    wait_for curl -sf -m 5 -o /dev/null "$gw/"
}
start_mini() {
    "$mini" /tmp/quorind.sock > "$tmp/daemon.out" &
    daemon_pid=$!
    wait_for grep -q ready "$tmp/daemon.out"
}
start_standin() {
    "$standin" --files-root "$big/files" > "$tmp/daemon.out" 2> "$tmp/daemon.err" &
    daemon_pid=$!
    wait_for grep -q ready "$tmp/daemon.out"
}
wrk_run() { # url connections [command prefix, e.g. taskset -c 1] -> "requests rate"
    "${@:3}" wrk -t2 -c"$2" -d"${seconds}s" "$1" > "$tmp/wrk.txt"
    if grep -qE "Non-2xx|Socket errors" "$tmp/wrk.txt"; then cat "$tmp/wrk.txt" >&2; fi
    awk '/requests in/ {n = $1} /Requests\/sec/ {r = $2} END {print n, r}' "$tmp/wrk.txt"
}
reset_peak() { echo 5 > "/proc/$gateway_pid/clear_refs"; }
peak_mib() { awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$gateway_pid/status"; }
rss_mib() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$gateway_pid/status"; }
seconds_of() { # command...: wall time in seconds
    local t0 t1
    t0=$(date +%s.%N)
    "$@"
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

# --- the rows ----------------------------------------------------------------
forwarded() { # connections [pinned]
    local c=$1 label="forwarded c=$1" pin_client=() d0 d1 g0 g1 out n rate direct_rate direct_n
    if [ "${2:-}" = pinned ]; then
        label="forwarded pinned c=$c"
        pin_client=(taskset -c 1)
        taskset -pc 0 "$daemon_pid" > /dev/null
    else
        taskset -pc "0-$(($(nproc) - 1))" "$daemon_pid" > /dev/null
    fi
    d0=$(cpu_ticks "$daemon_pid")
    out=$("${pin_client[@]}" "$roundtrip" /tmp/quorind.sock "$c" "$seconds" '{"command":"psu_info_get"}')
    d1=$(cpu_ticks "$daemon_pid")
    direct_n=$(sed -E 's/^daemon round trips: ([0-9]+) .*/\1/' <<< "$out")
    direct_rate=$(sed -E 's/.* = ([0-9]+)\/s.*/\1/' <<< "$out")
    record "$label: direct round trips/s" "$direct_rate"
    record "$label: direct client CPU us/round trip" "$(sed -E 's/.*client CPU ([0-9.]+) us.*/\1/' <<< "$out")"
    record "$label: daemon CPU us/command, direct" "$(us_per $((d1 - d0)) "$direct_n")"

    d0=$(cpu_ticks "$daemon_pid") g0=$(cpu_ticks "$gateway_pid")
    read -r n rate < <(wrk_run "$gw/api/psu/info" "$c" "${pin_client[@]}")
    d1=$(cpu_ticks "$daemon_pid") g1=$(cpu_ticks "$gateway_pid")
    record "$label: gateway req/s" "$rate"
    record "$label: gateway/direct %" "$(ratio "$rate" "$direct_rate")"
    record "$label: gateway CPU us/request" "$(us_per $((g1 - g0)) "$n")"
    record "$label: daemon CPU us/command, through the gateway" "$(us_per $((d1 - d0)) "$n")"
    taskset -pc "0-$(($(nproc) - 1))" "$daemon_pid" > /dev/null
}

start_nginx() {
    local port
    port=$(free_port)
    mkdir -p "$tmp/nginx/logs"
    # The stock configuration's settings for a static site; no includes, so
    # nothing of the system's own configuration is read.
    cat > "$tmp/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
daemon off;
events { worker_connections 768; }
http {
    sendfile on;
    tcp_nopush on;
    types { text/html html; }
    default_type application/octet-stream;
    access_log $tmp/nginx/logs/access.log;
    client_body_temp_path $tmp/nginx/body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    server {
        listen 127.0.0.1:$port;
        root $tmp/dist;
        index index.html;
    }
}
EOF
    "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" &
    nginx_pid=$!
    ngx="http://127.0.0.1:$port"
    wait_for curl -sf -m 5 -o /dev/null "$ngx/"
}

static_page() {
    local g0 g1 n0 n1 n rate nrate workers
    g0=$(cpu_ticks "$gateway_pid")
    read -r n rate < <(wrk_run "$gw/" 64)
    g1=$(cpu_ticks "$gateway_pid")
    record "static index 4 KiB c=64: gateway req/s" "$rate"
    record "static index 4 KiB c=64: gateway CPU us/request" "$(us_per $((g1 - g0)) "$n")"
    workers=$(ps --ppid "$nginx_pid" -o pid= | tr '\n' ' ')
    # shellcheck disable=SC2086
    n0=$(cpu_ticks "$nginx_pid" $workers)
    read -r n nrate < <(wrk_run "$ngx/" 64)
    # shellcheck disable=SC2086
    n1=$(cpu_ticks "$nginx_pid" $workers)
    record "static index 4 KiB c=64: nginx req/s" "$nrate"
    record "static index 4 KiB c=64: nginx CPU us/request" "$(us_per $((n1 - n0)) "$n")"
    record "static index 4 KiB c=64: gateway/nginx %" "$(ratio "$rate" "$nrate")"
}

in_flight() {
    /usr/bin/python3 - "${gw##*:}" 200 > "$tmp/hold.out" <<'PY' &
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
        [ "$(grep -c '"command":"shutdown"' "$tmp/gateway.err" || true)" -ge 200 ] && break
        sleep 0.05
    done
    sleep 0.5
    record "200 commands in flight: gateway RSS MiB" "$(rss_mib)"
    stop "$hold_pid"
    hold_pid=""
}

upload() { # source field-name
    local answer
    answer=$(curl -s -H "X-Filetype: alog" -F "$2=@$1;filename=source.bin" "$gw/api/uploadfile")
    [ "$answer" = '{"success":true}' ] || { echo "upload of $2 failed: $answer" >&2; return 1; }
}
uploads() { # source copies
    local i pids=""
    for i in $(seq "$2"); do
        upload "$1" "up$i.bin" &
        pids="$pids $!"
    done
    for i in $pids; do wait "$i"; done
}
downloads() { # copies
    local i pids=""
    for i in $(seq "$1"); do
        "$fetch" "$gw_port" "/api/adc/log/up$i.bin" "$big/down$i.bin" &
        pids="$pids $!"
    done
    for i in $pids; do wait "$i"; done
}
transfers() { # label source copies
    local label=$1 src=$2 n=$3 ref gw_s peak i
    sync
    ref=$("$copy" "$src" "$big/ref" "$n")
    rm -f "$big"/ref.*
    sync
    reset_peak
    gw_s=$(seconds_of uploads "$src" "$n")
    peak=$(peak_mib)
    for i in $(seq "$n"); do cmp "$src" "$big/files/adc_logs/up$i.bin"; done
    record "$label upload: seconds (loopback copy)" "$ref"
    record "$label upload: gateway seconds" "$gw_s"
    record "$label upload: loopback/gateway %" "$(ratio "$ref" "$gw_s")"
    record "$label upload: gateway peak RSS MiB" "$peak"

    sync
    ref=$("$copy" "$src" "$big/ref" "$n")
    rm -f "$big"/ref.*
    sync
    reset_peak
    gw_s=$(seconds_of downloads "$n")
    peak=$(peak_mib)
    for i in $(seq "$n"); do cmp "$src" "$big/down$i.bin"; done
    rm -f "$big"/down*.bin "$big"/files/adc_logs/up*.bin
    record "$label download: seconds (loopback copy)" "$ref"
    record "$label download: gateway seconds" "$gw_s"
    record "$label download: loopback/gateway %" "$(ratio "$ref" "$gw_s")"
    record "$label download: gateway peak RSS MiB" "$peak"
}

# --- the runs ----------------------------------------------------------------
mkdir -p "$tmp/dist" "$tmp/doc"
{
    echo '<!doctype html><title>bench</title>'
    head -c 4096 /dev/zero | tr '\0' 'x'
} | head -c 4096 > "$tmp/dist/index.html"
half=$((size_mib / 2))
if [ "$size_mib" -gt 0 ]; then
    echo "creating $size_mib MiB and $half MiB files in $big"
    head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$big/whole.bin"
    head -c $((half * 1024 * 1024)) "$big/whole.bin" > "$big/half.bin"
fi
echo "== $(nproc) cores, $rounds rounds, ${seconds}s per load run, $(git -C "$(dirname "$0")" log -1 --format=%h 2>/dev/null || true)"

start_nginx
for round in $(seq "$rounds"); do
    echo "-- round $round"
    start_mini
    start_gateway "$tmp"
    forwarded 16
    forwarded 64
    if [ "$(nproc)" -ge 2 ]; then  # the pinned set-up needs a core each
        forwarded 16 pinned
        forwarded 64 pinned
    fi
    static_page
    in_flight
    stop "$gateway_pid" "$daemon_pid"
    gateway_pid="" daemon_pid=""

    [ "$size_mib" -gt 0 ] || continue
    start_standin
    start_gateway "$tmp"
    transfers "$size_mib MiB" "$big/whole.bin" 1
    transfers "4 x $half MiB" "$big/half.bin" 4
    stop "$gateway_pid" "$daemon_pid"
    gateway_pid="" daemon_pid=""
done

echo
echo "median of $rounds rounds (every value of the rounds in brackets)"
/usr/bin/python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, value = line.rstrip("\n").split("\t")
    try:
        rows.setdefault(name, []).append(float(value))
    except ValueError:  # a run that gave no figure
        rows.setdefault(name, [])
for name, values in rows.items():
    median = f"{statistics.median(values):>10.1f}" if values else f"{'-':>10}"
    print(f"{name:62} {median}   [{', '.join(f'{v:g}' for v in values)}]")
PY
