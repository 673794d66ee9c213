#!/usr/bin/env bash
# Verifies a 128 MiB delta package and times `cat` of the same file to /dev/null
# in the same run, with a warm page cache, and prints the ratio (goal: verify no
# slower than 1.3 times cat).
# With --manifest the package carries a manifest and the ratio is taken against
# `sha256sum` of the same file (goal: at most 1.2).
#   bench/verify_bench.sh [--size-mib N] [--rounds N] [--manifest]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target verify_bench >/dev/null
exec build/release/bin/verify_bench "$@"
