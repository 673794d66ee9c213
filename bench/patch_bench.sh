#!/usr/bin/env bash
# Speed and memory of the patch engine, measured side by side in one run:
#   pack     lum_fota_pack apply-patch (the device's engine, syncs the new file),
#            on every processor this shell may use
#   pack1    the same, confined to one processor (taskset -c 0): the engine
#            then builds on one thread, as on a one-core device
#   bspatch  Debian's reference tool
#   floor    decoding the patch's three bzip2 blocks one after the other and
#            nothing else; floor1 the same on processor 0, beside pack1
# on firmware-like old/new pairs whose patches bsdiff makes (cached in the work
# directory; the 128 MiB patch takes bsdiff a few minutes and about 1.2 GB, so
# it is made once and kept).
#
#   bench/patch_bench.sh [MIB...]        default sizes: 4 32 128
#   PATCH_BENCH_REPEAT=N                 runs per tool and size (default 5)
#   PATCH_BENCH_DIR=DIR                  work directory (default build/release/bench-patch)
#   PATCH_BENCH_OUT=DIR                  where the new files go (default: the work
#                                        directory); a tmpfs such as /dev/shm takes
#                                        the cost of the engine's final fsync out
#   PATCH_BENCH_QEMU=1                   also the armhf engine under qemu-arm
#                                        (patch_bench apply, built in build/armhf-bench):
#                                        qarm, qarm1, qfloor, qfloor1 as above
#
# Prints the median wall time of each tool; the ratios pack/floor and
# pack1/floor1 of the medians and of the fastest runs (the fastest run is the
# one least disturbed by the rest of the machine; the goals are pack/floor at
# most 0.8 with two or more processors and pack1/floor1 at most 1.15); the peak
# resident memory of each tool against the budget old + 16 MiB (the new file
# is never held whole). Under qemu the resident memory is the emulator's and
# only the ratios count.
set -euo pipefail
cd "$(dirname "$0")/.."

sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(4 32 128)
repeat=${PATCH_BENCH_REPEAT:-5}
dir=${PATCH_BENCH_DIR:-build/release/bench-patch}
out=${PATCH_BENCH_OUT:-$dir}
qemu=${PATCH_BENCH_QEMU:-0}

./scripts/setup
cmake --preset release >/dev/null
cmake --build --preset release --target lum_fota_pack patch_bench >/dev/null
bin=build/release/bin
if [ "$qemu" = 1 ]; then
  cmake -S . -B build/armhf-bench -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-linux-gnueabihf.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DLUM_FOTA_BENCH=ON -DLUM_FOTA_TESTS=OFF -DLUM_FOTA_TOOLS=OFF >/dev/null
  cmake --build build/armhf-bench --target patch_bench >/dev/null
  armbin=build/armhf-bench/bin
fi
mkdir -p "$dir" "$out"
echo "processors usable: $(nproc)"

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
max() { sort -g | tail -1; }

printf '%-7s %9s %9s | %7s %7s %7s %7s %7s | %6s %6s %6s %6s | %8s %8s %8s\n' \
  size old_KiB patch_KiB pack_s pack1_s bsp_s floor_s floor1_s pk/flr p1/fl1 min:pf min:p1 pack_MiB pack1MiB budget
for mib in "${sizes[@]}"; do
  old=$dir/old_$mib.bin new=$dir/new_$mib.bin patch=$dir/patch_$mib.bsdiff
  if [ ! -s "$old" ] || [ ! -s "$new" ]; then "$bin/patch_bench" gen "$mib" "$mib" "$old" "$new"; fi
  if [ ! -s "$patch" ]; then
    echo "bsdiff: making the $mib MiB patch" >&2
    bsdiff "$old" "$new" "$patch.tmp" && mv "$patch.tmp" "$patch"
  fi
  times=$dir/times_$mib
  : >"$times"
  run() {  # NAME PROG ARGS...: one measured run, appended to the times file
    local name=$1
    shift
    echo "$name $("$bin/patch_bench" measure -- "$@")" >>"$times"
  }
  for ((i = 0; i < repeat; i++)); do
    # Interleaved, so that a slow moment of the machine hits every tool alike.
    rm -f "$out/out_pack_$mib" "$out/out_pack1_$mib" "$out/out_bspatch_$mib" "$out/out_qarm_$mib"
    run pack "$bin/lum_fota_pack" apply-patch "$old" "$out/out_pack_$mib" "$patch"
    run pack1 taskset -c 0 "$bin/lum_fota_pack" apply-patch "$old" "$out/out_pack1_$mib" "$patch"
    run bspatch bspatch "$old" "$out/out_bspatch_$mib" "$patch"
    run floor "$bin/patch_bench" floor "$patch"
    run floor1 taskset -c 0 "$bin/patch_bench" floor "$patch"
    if [ "$qemu" = 1 ]; then
      run qarm qemu-arm "$armbin/patch_bench" apply "$old" "$out/out_qarm_$mib" "$patch"
      run qarm1 taskset -c 0 qemu-arm "$armbin/patch_bench" apply "$old" "$out/out_qarm_$mib" "$patch"
      run qfloor qemu-arm "$armbin/patch_bench" floor "$patch"
      run qfloor1 taskset -c 0 qemu-arm "$armbin/patch_bench" floor "$patch"
    fi
  done
  if awk '$4 != 0 {bad=1} END {exit !bad}' "$times"; then
    echo "size $mib: a tool failed:" >&2
    cat "$times" >&2
    exit 1
  fi
  for o in pack pack1 bspatch $([ "$qemu" = 1 ] && echo qarm); do
    cmp -s "$out/out_${o}_$mib" "$new" || { echo "size $mib: $o output differs from the new file" >&2; exit 1; }
  done
  rm -f "$out/out_pack_$mib" "$out/out_pack1_$mib" "$out/out_bspatch_$mib" "$out/out_qarm_$mib"

  t() { awk -v k="$1" '$1 == k {print $2}' "$times" | median; }
  f() { awk -v k="$1" '$1 == k {print $2}' "$times" | sort -g | head -1; }
  m() { awk -v k="$1" '$1 == k {print $3}' "$times" | max; }
  ok=$(stat -L -c %s "$old") pk=$(stat -L -c %s "$patch")
  awk -v s="$mib" -v o="$ok" -v p="$pk" \
      -v tp="$(t pack)" -v t1="$(t pack1)" -v tb="$(t bspatch)" -v tf="$(t floor)" -v tf1="$(t floor1)" \
      -v fp="$(f pack)" -v f1="$(f pack1)" -v ff="$(f floor)" -v ff1="$(f floor1)" \
      -v mp="$(m pack)" -v m1="$(m pack1)" 'BEGIN {
    printf "%-7s %9d %9d | %7.3f %7.3f %7.3f %7.3f %7.3f | %6.3f %6.3f %6.3f %6.3f | %8.1f %8.1f %8.1f\n",
      s " MiB", o / 1024, p / 1024, tp, t1, tb, tf, tf1, tp / tf, t1 / tf1, fp / ff, f1 / ff1,
      mp / 1024, m1 / 1024, o / 1048576 + 16 }'
  if [ "$qemu" = 1 ]; then
    awk -v s="$mib" -v tq="$(t qarm)" -v tq1="$(t qarm1)" -v tf="$(t qfloor)" -v tf1="$(t qfloor1)" \
        -v fq="$(f qarm)" -v fq1="$(f qarm1)" -v ff="$(f qfloor)" -v ff1="$(f qfloor1)" 'BEGIN {
      printf "%-7s qemu-arm: engine %.3f s, one core %.3f s, floor %.3f s, one core %.3f s | engine/floor %.3f (fastest %.3f), one core %.3f (fastest %.3f)\n",
        s " MiB", tq, tq1, tf, tf1, tq / tf, fq / ff, tq1 / tf1, fq1 / ff1 }'
  fi
done
