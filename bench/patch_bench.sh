#!/usr/bin/env bash
# Speed and memory of the patch engine, measured side by side in one run:
#   pack     lum_fota_pack apply-patch (the device's engine, syncs the new file)
#   bspatch  Debian's reference tool
#   floor    decoding the patch's three bzip2 blocks and nothing else
# on firmware-like old/new pairs whose patches bsdiff makes (cached in the work
# directory; the 128 MiB patch takes bsdiff a few minutes and about 2.5 GB).
#
#   bench/patch_bench.sh [MIB...]        default sizes: 4 32 128
#   PATCH_BENCH_REPEAT=N                 runs per tool and size (default 5)
#   PATCH_BENCH_DIR=DIR                  work directory (default build/release/bench-patch)
#   PATCH_BENCH_OUT=DIR                  where the new files go (default: the work
#                                        directory); a tmpfs such as /dev/shm takes
#                                        the cost of the engine's final fsync out
#
# Prints the median wall time of each tool, the ratios pack/bspatch and
# pack/floor of the medians and of the fastest runs (the fastest run is the
# one least disturbed by the rest of the machine), the peak resident memory of
# each tool, and the memory budget old + new + 16 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."

sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(4 32 128)
repeat=${PATCH_BENCH_REPEAT:-5}
dir=${PATCH_BENCH_DIR:-build/release/bench-patch}
out=${PATCH_BENCH_OUT:-$dir}

./scripts/setup
cmake --preset release >/dev/null
cmake --build --preset release --target lum_fota_pack patch_bench >/dev/null
bin=build/release/bin
mkdir -p "$dir" "$out"

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
max() { sort -g | tail -1; }

printf '%-7s %9s %9s %9s | %7s %7s %7s | %6s %6s %6s %6s | %8s %8s %8s %8s\n' \
  size old_KiB new_KiB patch_KiB pack_s bsp_s floor_s pk/bsp pk/flr min:pb min:pf pack_MiB bsp_MiB flr_MiB budget
for mib in "${sizes[@]}"; do
  old=$dir/old_$mib.bin new=$dir/new_$mib.bin patch=$dir/patch_$mib.bsdiff
  if [ ! -s "$old" ] || [ ! -s "$new" ]; then "$bin/patch_bench" gen "$mib" "$mib" "$old" "$new"; fi
  if [ ! -s "$patch" ]; then
    echo "bsdiff: making the $mib MiB patch" >&2
    bsdiff "$old" "$new" "$patch.tmp" && mv "$patch.tmp" "$patch"
  fi
  : >"$dir/times_$mib"
  for ((i = 0; i < repeat; i++)); do
    # Interleaved, so that a slow moment of the machine hits every tool alike.
    rm -f "$out/out_pack_$mib" "$out/out_bspatch_$mib"
    echo "pack $("$bin/patch_bench" measure -- "$bin/lum_fota_pack" apply-patch "$old" "$out/out_pack_$mib" "$patch")" >>"$dir/times_$mib"
    echo "bspatch $("$bin/patch_bench" measure -- bspatch "$old" "$out/out_bspatch_$mib" "$patch")" >>"$dir/times_$mib"
    echo "floor $("$bin/patch_bench" measure -- "$bin/patch_bench" floor "$patch")" >>"$dir/times_$mib"
  done
  if awk '$4 != 0 {bad=1} END {exit !bad}' "$dir/times_$mib"; then
    echo "size $mib: a tool failed:" >&2
    cat "$dir/times_$mib" >&2
    exit 1
  fi
  cmp -s "$out/out_pack_$mib" "$new" || { echo "size $mib: lum_fota_pack output differs from the new file" >&2; exit 1; }
  cmp -s "$out/out_bspatch_$mib" "$new" || { echo "size $mib: bspatch output differs from the new file" >&2; exit 1; }
  rm -f "$out/out_pack_$mib" "$out/out_bspatch_$mib"

  t() { awk -v k="$1" '$1 == k {print $2}' "$dir/times_$mib" | median; }
  f() { awk -v k="$1" '$1 == k {print $2}' "$dir/times_$mib" | sort -g | head -1; }
  m() { awk -v k="$1" '$1 == k {print $3}' "$dir/times_$mib" | max; }
  tp=$(t pack) tb=$(t bspatch) tf=$(t floor)
  fp=$(f pack) fb=$(f bspatch) ff=$(f floor)
  mp=$(m pack) mb=$(m bspatch) mf=$(m floor)
  ok=$(stat -c %s "$old") nk=$(stat -c %s "$new") pk=$(stat -c %s "$patch")
  awk -v s="$mib" -v o="$ok" -v n="$nk" -v p="$pk" -v tp="$tp" -v tb="$tb" -v tf="$tf" \
      -v fp="$fp" -v fb="$fb" -v ff="$ff" -v mp="$mp" -v mb="$mb" -v mf="$mf" 'BEGIN {
    printf "%-7s %9d %9d %9d | %7.3f %7.3f %7.3f | %6.3f %6.3f %6.3f %6.3f | %8.1f %8.1f %8.1f %8.1f\n",
      s " MiB", o / 1024, n / 1024, p / 1024, tp, tb, tf, tp / tb, tp / tf, fp / fb, fp / ff,
      mp / 1024, mb / 1024, mf / 1024, (o + n) / 1048576 + 16 }'
done
