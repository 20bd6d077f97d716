#!/usr/bin/env bash
# Builds the gateway's JSON and router fuzz target with clang's libFuzzer into
# the given build directory and fuzzes it for a short while. New inputs go to
# a scratch directory, never into the repository. A crash or a broken
# invariant fails the run; the offending input is left in the build directory.
#
# usage: run_gateway_fuzz.sh <build-dir> [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
server="$here/../src/server"
out="$1/fuzz"
seconds="${2:-20}"
mkdir -p "$out"

clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Wall -Wextra -Werror -I "$server" \
    "$here/gateway_fuzz.cpp" "$server/Json.cpp" "$server/Router.cpp" "$server/HttpTypes.cpp" \
    -lboost_json -o "$out/gateway_fuzz"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
seeds="$scratch/seeds"
mkdir -p "$seeds" "$scratch/corpus"
printf '%s' '{"command":"x","params":{"b":1.5e-7,"a":"<&>","c":[1,2e21,null]}}' > "$seeds/json"
printf '%s' '/a/./b/../c//d/' > "$seeds/path"
printf '%s' '/api/can/log/a%2Fb' > "$seeds/escaped"
cd "$out"
./gateway_fuzz -max_total_time="$seconds" -max_len=1024 -timeout=10 -rss_limit_mb=1024 \
    -print_final_stats=1 "$scratch/corpus" "$seeds" 2>&1 | tail -20
