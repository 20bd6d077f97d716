#!/usr/bin/env bash
# Builds one of the gateway's libFuzzer targets with clang into the given build
# directory and fuzzes it for a short while, starting from its seed corpus
# (corpus/<target> beside this script). New inputs go to a scratch directory,
# never into the repository. A crash or a broken invariant fails the run; the
# offending input is left in the build directory as crash-*/leak-*.
#
# usage: run_fuzz.sh <build-dir> multipart|gateway [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
server="$here/../src/server"
out="$1/fuzz"
target="${2:?usage: run_fuzz.sh <build-dir> multipart|gateway [seconds]}"
seconds="${3:-30}"

case $target in
  multipart) sources=("$server/Multipart.cpp"); libs=(); max_len=4096 ;;
  gateway)
    sources=("$server/Json.cpp" "$server/Router.cpp" "$server/HttpTypes.cpp")
    libs=(-lboost_json); max_len=1024 ;;
  *) echo "run_fuzz.sh: unknown target $target" >&2; exit 2 ;;
esac

mkdir -p "$out"
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Wall -Wextra -Werror -I "$server" \
    "$here/${target}_fuzz.cpp" "${sources[@]}" "${libs[@]}" -o "$out/${target}_fuzz"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$out"
"./${target}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=1024 \
    -print_final_stats=1 "$scratch" "$here/corpus/$target"
