#!/usr/bin/env bash
# Makes firmware-like image pairs of 32 and 128 MiB and patches each with
# lum_fota_pack's generator and with Debian's bsdiff in the same run; prints
# time, peak memory and patch size of both and the ratios (goals: size at most
# 0.97 times bsdiff's, time at most half of it). bsdiff needs minutes and over
# 1 GiB of memory on the 128 MiB pair.
#   bench/pack_bench.sh [--sizes-mib 32,128] [--dir DIR] [--threads N] [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target pack_bench >/dev/null
exec build/release/bin/pack_bench "$@"
