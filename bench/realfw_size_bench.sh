#!/usr/bin/env bash
# The package of the real-firmware corpus (tests/realfw/make_corpus.sh) taken
# apart and set against what the reference tools make of the same inputs:
#   - the time of lum_fota_pack create (release build);
#   - its patch parts (the BSDIFF40 patches of images, boot loader and modified
#     files) against the sum of Debian's bsdiff of each changed image and file
#     (goal: at most 1.00 times);
#   - its format-bound parts: the whole gzip images (against zlib level 9 of the
#     same images, goal: at most 0.93 times), the whole added files, the raw
#     agent, the record headers;
#   - the whole package against xz -9 of the new images and of the new tree as
#     one tar, which is what a full-image updater ships.
#   bench/realfw_size_bench.sh [CORPUS_DIR]   (default build/realfw; LUM_FOTA_PACK=TOOL to use another build)
set -euo pipefail
cd "$(dirname "$0")/.."
corpus=${1:-build/realfw}
./scripts/setup >/dev/null
tests/realfw/make_corpus.sh "$corpus" >/dev/null
# LUM_FOTA_PACK names another build of the tool (the release one by default).
pack=${LUM_FOTA_PACK:-}
if [ -z "$pack" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target lum_fota_pack >/dev/null
  pack=build/release/bin/lum_fota_pack
fi
work=$(mktemp -d /tmp/lum_realfw_size.XXXXXX)
trap 'rm -rf "$work"' EXIT
old=$corpus/old
new=$corpus/new

start=$(date +%s.%N)
"$pack" create --old "$old" --new "$new" -o "$work/delta.package" >/dev/null
end=$(date +%s.%N)
"$pack" list "$work/delta.package" >"$work/list"
total=$(stat -c %s "$work/delta.package")

# Entry sizes by name, and the rootfs records' data by kind.
entry_size() { awk -v n="$1" '$1 ~ /^[0-9]+$/ && $2 == n {print $4; exit}' "$work/list"; }
# Columns of a record line: the word (one or two), the mode, the data length, the name.
records_data() {
  awk -v w="$1" '/^    / && $1 == w && $2 != "dir" && $3 ~ /^[0-9]+$/ {s += $3} END {print s + 0}' "$work/list"
}
patch_records=$(records_data modify)
add_records=$(records_data add)
record_count="$(awk '$1 ~ /^[0-9]+$/ && $2 == "rootfs" {print $6}' "$work/list") rootfs records"
rootfs=$(entry_size rootfs)
headers=$(( ${rootfs:-0} - patch_records - add_records ))
gzip_pkg=0
for e in cpurpm nvrw; do s=$(entry_size $e); gzip_pkg=$((gzip_pkg + ${s:-0})); done
image_patches=0
for e in cpuphy cpuap recovery-kernel uboot; do s=$(entry_size $e); image_patches=$((image_patches + ${s:-0})); done
agent=$(entry_size recovery); agent=${agent:-0}

# References: bsdiff of each changed image and file, zlib -9 of the gzip images, xz -9.
bsdiff_sum=0
ref_patch() {
  if ! cmp -s "$1" "$2"; then
    bsdiff "$1" "$2" "$work/p" && bsdiff_sum=$((bsdiff_sum + $(stat -c %s "$work/p")))
  fi
}
for f in ap_cpuap.bin evb_cpuphy.bin ap_recovery.bin; do
  [ -f "$old/imagefs/$f" ] && [ -f "$new/imagefs/$f" ] && ref_patch "$old/imagefs/$f" "$new/imagefs/$f"
done
# The boot loader patch is made against the whole old partition, as the agent applies it.
usize=$(awk -F= '$1 == "uboot_partition_size" {print $2}' "$old/manifest")
python3 -c "import sys; d=open(sys.argv[1],'rb').read(); open(sys.argv[2],'wb').write(d + b'\xff' * (int(sys.argv[3], 0) - len(d)))" \
  "$old/uboot.bin" "$work/uboot.old" "${usize:-0x80000}"
ref_patch "$work/uboot.old" "$new/uboot.bin"
while IFS= read -r -d '' f; do
  rel=${f#"$new/rootfs"}
  if [ -f "$old/rootfs$rel" ] && [ ! -L "$old/rootfs$rel" ] && [ -s "$old/rootfs$rel" ]; then
    ref_patch "$old/rootfs$rel" "$f"
  fi
done < <(find "$new/rootfs" -type f -print0)
zlib_sum=0
for f in evb_cpurpm.img nvrwall.bin; do
  [ -f "$new/imagefs/$f" ] && zlib_sum=$((zlib_sum + $(gzip -9 -n -c "$new/imagefs/$f" | wc -c)))
done
xz_images=$(cat "$new"/imagefs/* "$new/uboot.bin" | xz -9 -c | wc -c)
xz_tree=$(tar --sort=name --owner=0 --group=0 --mtime=@0 -C "$new/rootfs" -cf - . | xz -9 -c | wc -c)

patches=$((image_patches + patch_records))
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }
printf 'real-firmware corpus %s (%s)\n' "$corpus" "$record_count"
awk -v s="$start" -v e="$end" 'BEGIN {printf "create time                      %8.2f s\n", e - s}'
printf 'package                          %10d bytes\n' "$total"
printf '  patch parts                    %10d   (images and boot loader %d, modified files %d)\n' "$patches" "$image_patches" "$patch_records"
printf '  whole gzip images              %10d\n' "$gzip_pkg"
printf '  whole added files              %10d\n' "$add_records"
printf '  raw agent                      %10d\n' "$agent"
printf '  record headers and package     %10d\n' "$((total - patches - gzip_pkg - add_records - agent))"
printf 'Debian bsdiff, changed images and files  %10d   patch parts / bsdiff  %s (goal <= 1.00)\n' "$bsdiff_sum" "$(ratio $patches $bsdiff_sum)"
printf 'zlib level 9 of the gzip images          %10d   gzip images / zlib 9  %s (goal <= 0.93)\n' "$zlib_sum" "$(ratio $gzip_pkg $zlib_sum)"
printf 'xz -9 of the new images and tree         %10d   (images %d, tree %d)   package / xz  %s\n' "$((xz_images + xz_tree))" "$xz_images" "$xz_tree" "$(ratio $total $((xz_images + xz_tree)))"
