#!/usr/bin/env bash
# Verifies a 128 MiB delta package and times `cat` of the same file to /dev/null
# in the same run, with a warm page cache, and prints the ratio (goal: verify no
# slower than 1.3 times cat).
#   bench/verify_bench.sh [--size-mib N] [--rounds N]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target verify_bench >/dev/null
exec build/release/bin/verify_bench "$@"
