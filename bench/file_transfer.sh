#!/usr/bin/env bash
# Upload and download of a large file through quorin-web, against a plain copy
# of the same file on the same disk in the same run, with the gateway's peak
# resident memory during each transfer.
#
# usage: bench/file_transfer.sh <build-dir> [size-MiB] [work-dir]
#   build-dir  holds web/src/server/quorin-web and testbed/quorind/quorind-standin
#   size-MiB   file size, 1024 by default
#   work-dir   where the files go (one disk for all of them), /var/tmp by default
# The stand-in daemon takes /tmp/quorind.sock: do not run this beside the tests.
set -euo pipefail
build="$(cd "$1" && pwd)"
size_mib="${2:-1024}"
work="$(mktemp -d "${3:-/var/tmp}/quorin-bench-XXXXXX")"
web="$build/web/src/server/quorin-web"
standin="$build/testbed/quorind/quorind-standin"
. "$(dirname "$0")/ports.sh"
port=$(free_port)

daemon_pid="" gateway_pid=""
cleanup() {
    set +e
    for pid in $gateway_pid $daemon_pid; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
rate() { awk -v s="$1" -v m="$size_mib" 'BEGIN { printf "%.1f", m / s }'; }
peak_kib() { awk '/VmHWM/ {print $2}' "/proc/$gateway_pid/status"; }
reset_peak() { echo 5 > "/proc/$gateway_pid/clear_refs"; }

echo "creating a $size_mib MiB file in $work"
dd if=/dev/urandom of="$work/source.bin" bs=1M count="$size_mib" status=none
sync

mkdir -p "$work/files" "$work/cwd"
"$standin" --socket /tmp/quorind.sock --files-root "$work/files" > "$work/daemon.out" 2>&1 &
daemon_pid=$!
until grep -q ready "$work/daemon.out" 2>/dev/null; do sleep 0.1; done
(cd "$work/cwd" && exec "$web" --port "$port") > "$work/gateway.out" 2> "$work/gateway.err" &
gateway_pid=$!
until curl -s -o /dev/null "http://127.0.0.1:$port/"; do sleep 0.1; done
echo "gateway pid $gateway_pid on port $port, resident at start: $(peak_kib) KiB"

t0=$(now); cp "$work/source.bin" "$work/copy.bin"; ta=$(now); sync; t1=$(now)
copy_s=$(elapsed "$t0" "$t1") copy_a=$(elapsed "$t0" "$ta")

reset_peak
t0=$(now)
answer=$(curl -s -H "X-Filetype: alog" -F "bench.bin=@$work/source.bin;filename=source.bin" \
    "http://127.0.0.1:$port/api/uploadfile")
ta=$(now); sync; t1=$(now)
upload_s=$(elapsed "$t0" "$t1") upload_a=$(elapsed "$t0" "$ta")
upload_peak=$(peak_kib)
[ "$answer" = '{"success":true}' ] || { echo "upload failed: $answer"; exit 1; }
cmp "$work/source.bin" "$work/files/adc_logs/bench.bin"

reset_peak
t0=$(now)
curl -s -o "$work/download.bin" "http://127.0.0.1:$port/api/adc/log/bench.bin"
ta=$(now); sync; t1=$(now)
download_s=$(elapsed "$t0" "$t1") download_a=$(elapsed "$t0" "$ta")
download_peak=$(peak_kib)
cmp "$work/source.bin" "$work/download.bin"

printf '\n%-10s %12s %10s %14s %10s %18s\n' "transfer" "done (s)" "MiB/s" "+ sync (s)" "MiB/s" \
    "gateway peak RSS"
row() { # name, seconds before sync, seconds with sync, peak KiB or "-"
    local peak="$4"
    [ "$peak" != "-" ] && peak="$((peak / 1024)) MiB"
    printf '%-10s %12.2f %10.1f %14.2f %10.1f %18s\n' "$1" "$2" "$(rate "$2")" "$3" "$(rate "$3")" \
        "$peak"
}
row cp "$copy_a" "$copy_s" -
row upload "$upload_a" "$upload_s" "$upload_peak"
row download "$download_a" "$download_s" "$download_peak"
echo "(file size $size_mib MiB; \"+ sync\" includes writing the result back to disk)"
