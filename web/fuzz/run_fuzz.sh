#!/usr/bin/env bash
# Builds the multipart parser's libFuzzer target with clang into the given
# build directory and fuzzes it for a short while, starting from the seed
# corpus kept beside this script. New inputs go to a scratch directory, never
# into the repository. A crash or a broken invariant fails the run; the
# offending input is left in the build directory as crash-*/leak-*.
#
# usage: run_fuzz.sh <build-dir> [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
server="$here/../src/server"
out="$1/fuzz"
seconds="${2:-30}"
mkdir -p "$out"

clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Wall -Wextra -Werror -I "$server" \
    "$here/multipart_fuzz.cpp" "$server/Multipart.cpp" -o "$out/multipart_fuzz"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$out"
./multipart_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=1024 \
    -print_final_stats=1 "$scratch" "$here/corpus"
