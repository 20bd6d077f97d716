#!/usr/bin/env bash
# Asio's io_uring backend against its epoll reactor, for both programs: the
# same sources built twice, measured alternately in the same session, so that
# only ratios of one round compare.
#
#   bench/io_uring.sh [ROUNDS [SECONDS]]     (default 3 rounds, 4 s per load run)
#
# The io_uring build defines BOOST_ASIO_HAS_IO_URING and BOOST_ASIO_DISABLE_EPOLL
# (every socket, descriptor and timer then goes through the ring) and links
# Debian's liburing statically. liburing is fetched into the build directory
# and unpacked there: nothing is installed on this machine. Per round:
#   the gateway's forwarded call at 16 and 64 connections (gateway_limits.sh,
#     forwarded rows only) with each build;
#   the bridge in the CAN test bed: one pipelining client's confirmed CAN_TX
#     against a raw writer (can_transmit) and the server's CPU per frame at
#     2,000 frames/s against a raw reader (server_bench cpu1), with each build.
# The gateway's rows need a private /tmp (see gateway_limits.sh); run as
#   unshare -m bash -c 'mount --make-rprivate / && mount -t tmpfs none /tmp && bench/io_uring.sh'
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
rounds=${1:-3}
seconds=${2:-4}
uring_build=$build/io-uring
liburing=$build/bench/liburing

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target velkor-server quorin-web can_transmit server_bench \
  mini_quorind daemon_roundtrip >/dev/null

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
if [ ! -e "$liburing/usr/include/liburing.h" ]; then
  echo "fetching liburing into $liburing"
  fetch=$(mktemp -d)
  chmod 755 "$fetch"  # apt's download user writes here
  (cd "$fetch" && apt-get download -q "liburing-dev:$arch" "liburing2:$arch" >/dev/null 2>&1)
  for deb in "$fetch"/*.deb; do dpkg -x "$deb" "$liburing"; done
  rm -rf "$fetch"
fi
cmake -S "$root" -B "$uring_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS=-DBOOST_ASIO_HAS_IO_URING -DBOOST_ASIO_DISABLE_EPOLL -isystem $liburing/usr/include" \
  "-DCMAKE_CXX_STANDARD_LIBRARIES=$liburing/usr/lib/$multiarch/liburing.a" >/dev/null
cmake --build "$uring_build" -j2 --target velkor-server quorin-web >/dev/null
echo "liburing $(sed -n 's/^Version: //p' "$liburing/usr/lib/$multiarch/pkgconfig/liburing.pc")"

gateway() { # label binary
  echo "== gateway, $1"
  QUORIN_WEB=$2 "$root/bench/gateway_limits.sh" "$build" 1 "$seconds" 0 |
    awk '/^median/ { done = 1 } !done && /forwarded/'
}
bridge() { # label binary
  echo "== bridge, $1: transmit"
  SERVER=$2 BUILD_DIR=$build "$root/bench/can_transmit.sh" "$seconds" 1 | sed -n '/^== /,$p'
  echo "== bridge, $1: CPU per frame at 2,000 frames/s"
  SERVER=$2 BUILD_DIR=$build "$root/bench/server_bench.sh" "$seconds" cpu1 | sed -n '/^== /,$p'
}
for round in $(seq "$rounds"); do
  echo "-- round $round"
  gateway epoll "$build/web/src/server/quorin-web"
  gateway io_uring "$uring_build/web/src/server/quorin-web"
  bridge epoll "$build/bridge/src/server/velkor-server"
  bridge io_uring "$uring_build/bridge/src/server/velkor-server"
done
