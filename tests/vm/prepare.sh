#!/usr/bin/env bash
# Everything the bench's cases share, made once into WORK:
#   prepare.sh WORK DEVICE_BINARY HOST_BIN_DIR
# the Debian packages (fetched into WORK/cache, kept between runs), the
# initramfs, an old and a new firmware shaped like the demo's (scripts/demo)
# whose agent is the device binary, their delta packages built with the host
# preset's lum_fota_pack, and the factory images of the old firmware's
# partitions (boot loader, and the root file system as JFFS2).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=${1:?usage: prepare.sh WORK DEVICE_BINARY HOST_BIN_DIR}
agent=${2:?}
hostbin=${3:?}
mkdir -p "$work"
work=$(cd "$work" && pwd)
for f in "$agent" "$hostbin/lum_fota_pack"; do
  [ -x "$f" ] || { echo "prepare: $f is missing (build the device and host presets)" >&2; exit 1; }
done

abi=$("$here/fetch.sh" "$work/cache" 2> >(grep -v 'unsandboxed' >&2) | tail -1)
echo "kernel $abi"
fx=$work/fixture
rm -rf "$fx.tmp"
mkdir -p "$fx.tmp"
cp "$work/cache/root/boot/vmlinuz-$abi" "$fx.tmp/vmlinuz"
"$here/make_initramfs.sh" "$work/cache/root" "$abi" "$agent" "$fx.tmp/initrd.cpio.gz"

# ---- two firmwares, as the demo makes them -------------------------------------
random_file() { head -c "$2" /dev/urandom >"$1"; }
rebuild() {
  local size
  size=$(stat -c %s "$1")
  head -c 512 /dev/urandom | dd of="$1" bs=1 seek=$((size / 3)) conv=notrunc status=none
  head -c 1500 /dev/urandom >>"$1"
}
old=$fx.tmp/firmware-old
new=$fx.tmp/firmware-new
mkdir -p "$old"/imagefs "$old"/rootfs/{bin,etc/init.d,usr/lib/old,var}
printf 'version=LUM_V1.0.0\n' >"$old/manifest"
random_file "$old/imagefs/ap_cpuap.bin" 262144
random_file "$old/imagefs/evb_cpuphy.bin" 131072
random_file "$old/imagefs/ap_recovery.bin" 98304
random_file "$old/imagefs/nvrwall.bin" 32768
random_file "$old/imagefs/evb_cpurpm.img" 16384
random_file "$old/uboot.bin" 196608
random_file "$old/rootfs/bin/busybox" 65536
chmod 0755 "$old/rootfs/bin/busybox"
printf '1.0.0\n' >"$old/rootfs/etc/version"
printf '#!/bin/sh\nifup -a\n' >"$old/rootfs/etc/init.d/S10net"
chmod 0755 "$old/rootfs/etc/init.d/S10net"
random_file "$old/rootfs/usr/lib/old/libold.so" 8192
printf 'key=1\n' >"$old/rootfs/etc/secret"
chmod 0600 "$old/rootfs/etc/secret"
cp "$agent" "$old/lum_fota_reco"
cp -a "$old" "$new"
printf 'version=LUM_V1.1.0\n' >"$new/manifest"
for image in "$new"/imagefs/* "$new/uboot.bin" "$new/rootfs/bin/busybox"; do rebuild "$image"; done
printf '1.1.0\n' >"$new/rootfs/etc/version"
chmod 0640 "$new/rootfs/etc/secret"
rm -r "$new/rootfs/usr/lib/old"
mkdir -m 0750 "$new/rootfs/usr/lib/new"
random_file "$new/rootfs/usr/lib/new/libnew.so" 12288
printf '#!/bin/sh\napp &\n' >"$new/rootfs/etc/init.d/S20app"
chmod 0755 "$new/rootfs/etc/init.d/S20app"
chmod 0775 "$new/rootfs/var"
# The new agent: the same program with its release tag appended, so that the
# package carries a "recovery" entry (the agent's self-update).
printf '\n# lum_fota_reco of LUM_V1.1.0\n' >>"$new/lum_fota_reco"

# ---- packages --------------------------------------------------------------------
pack=$hostbin/lum_fota_pack
"$pack" create --old "$old" --new "$new" -o "$fx.tmp/full.package" >"$fx.tmp/pack.log" 2>&1
"$pack" create --old "$old" --new "$new" --only uboot -o "$fx.tmp/uboot.package" >>"$fx.tmp/pack.log" 2>&1
# One payload byte changed: its checksum no longer matches.
cp "$fx.tmp/uboot.package" "$fx.tmp/bad.package"
size=$(stat -c %s "$fx.tmp/bad.package")
printf '\x5a' | dd of="$fx.tmp/bad.package" bs=1 seek=$((size - 100)) conv=notrunc status=none
"$pack" list "$fx.tmp/full.package" >"$fx.tmp/full.list"

# ---- the factory's partition images ------------------------------------------------
# The live root is the old tree on JFFS2, with the directories the agent's
# other file systems are mounted on and /bin/sh from the bench's busybox;
# the tree checks leave those out.
root_image() {
  local tree=$1 out=$2 stage
  stage=$(mktemp -d "$fx.tmp/tree.XXXXXX")
  cp -a "$tree/." "$stage/"
  mkdir -p "$stage"/{dev,proc,sys,cache,mnt/imagefs,etc_ro,recovery,vm,bin}
  ln -s /vm/bin/busybox "$stage/bin/sh"
  mkfs.jffs2 -e 0x20000 -n -l -U -p -r "$stage" -o "$out"
  rm -rf "$stage"
}
root_image "$old/rootfs" "$fx.tmp/rootfs-old.jffs2"
cp "$old/uboot.bin" "$fx.tmp/uboot-old.img"

# What the tree checks compare: one line per name, its raw mode and, for a
# file, its MD5 (the guest writes the same with busybox).
tree_list() {
  (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | while read -r p; do
    if [ -f "$p" ] && [ ! -L "$p" ]; then
      echo "$p $(stat -c %f "$p") $(md5sum <"$p" | cut -d' ' -f1)"
    else
      echo "$p $(stat -c %f "$p")"
    fi
  done) >"$2"
}
tree_list "$old/rootfs" "$fx.tmp/tree-old.list"
tree_list "$new/rootfs" "$fx.tmp/tree-new.list"

rm -rf "$fx"
mv "$fx.tmp" "$fx"
echo "prepare: fixture in $fx"
