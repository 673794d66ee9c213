#!/usr/bin/env bash
# File-level add records: the agent's lum_fota_update_rootfs against a dash
# loop of `cp SRC DST; chmod 644 DST` over the same files, side by side in one
# run (goal: the agent at most 1.0 times the loop per file). Both work in
# /dev/shm: the agent's whole device root (the device's work files are in its
# tmpfs, and a host root cannot put its /dev/shm anywhere else) and the loop's
# sources and destinations.
#
#   bench/rootfs_bench.sh [FILES] [SIZE]     default 300 files of 4096 bytes
#   ROOTFS_BENCH_REPEAT=N                    runs of each (default 5)
#
# Prints the median seconds per file of each and the ratio; the agent's figure
# includes its once-per-run work (the fsyncs and clean-up commands at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-300}
size=${2:-4096}
repeat=${ROOTFS_BENCH_REPEAT:-5}

./scripts/setup
cmake --preset release >/dev/null
cmake --build --preset release --target rootfs_bench >/dev/null
bin=build/release/bin
work=$(mktemp -d "$PWD/build/release/rootfs-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
: >"$work/times"
for ((i = 0; i < repeat; i++)); do
  for kind in agent loop; do
    t=$("$bin/rootfs_bench" "$kind" "$files" "$size" 2>&1 >/dev/null) || {
      echo "rootfs_bench: the $kind run failed: $t" >&2
      exit 1
    }
    echo "$kind $t" >>"$work/times"
  done
done
ta=$(awk '$1 == "agent" {print $2}' "$work/times" | median)
tl=$(awk '$1 == "loop" {print $2}' "$work/times" | median)
awk -v a="$ta" -v l="$tl" -v n="$files" 'BEGIN {
  printf "files %d: agent %.3f ms/file, dash loop %.3f ms/file, agent/loop %.3f\n", n, 1000 * a / n, 1000 * l / n, a / l }'
