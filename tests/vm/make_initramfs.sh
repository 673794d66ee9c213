#!/usr/bin/env bash
# Builds the bench's initramfs (cpio newc, gzip) from the unpacked Debian
# packages (fetch.sh) and the device binary:
#   make_initramfs.sh FETCHED_ROOT ABI DEVICE_BINARY OUT
# /init and /vm/guest_lib.sh from this directory, busybox-static at
# /vm/bin/busybox (its applet links are made at boot), used_length.c built for
# the guest, the modules the bench
# loads under /vm/modules, mtd-utils with the C library and loader of the
# cross tool chain, and the device binary as the factory's
# /recovery/bin/lum_fota_reco.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=${1:?usage: make_initramfs.sh FETCHED_ROOT ABI DEVICE_BINARY OUT}
abi=${2:?}
agent=${3:?}
out=${4:?}
libs=/usr/arm-linux-gnueabihf/lib

stage=$(mktemp -d "${out}.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage"/{vm/bin,vm/modules,vm/factory,usr/sbin,lib,proc,sys,dev,tmp,host,newroot}
install -m 0755 "$here/init" "$stage/init"
install -m 0644 "$here/guest_lib.sh" "$stage/vm/guest_lib.sh"
install -m 0755 "$src/bin/busybox" "$stage/vm/bin/busybox"
arm-linux-gnueabihf-gcc -O2 -static -Wall -Wextra -Werror -o "$stage/vm/bin/used_length" "$here/used_length.c"
for m in nandsim virtio_mmio netfs fscache 9pnet 9pnet_virtio 9p jffs2; do
  ko=$(find "$src/lib/modules/$abi" -name "$m.ko" | head -1)
  if [ -z "$ko" ]; then
    echo "make_initramfs: no $m.ko in the $abi kernel package" >&2
    exit 1
  fi
  install -m 0644 "$ko" "$stage/vm/modules/$m.ko"
done
for t in nandwrite nanddump flash_erase mtdinfo; do
  install -m 0755 "$src/usr/sbin/$t" "$stage/usr/sbin/$t"
done
install -m 0755 "$libs/ld-linux-armhf.so.3" "$stage/lib/ld-linux-armhf.so.3"
install -m 0755 "$libs/libc.so.6" "$stage/lib/libc.so.6"
install -m 0755 "$agent" "$stage/vm/factory/lum_fota_reco"
(cd "$stage" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --owner=0:0 --quiet) | gzip -1 >"$out.tmp"
mv "$out.tmp" "$out"
