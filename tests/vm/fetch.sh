#!/usr/bin/env bash
# Fetches what the real-kernel bench boots: Debian 12's armhf kernel with its
# modules, busybox-static and mtd-utils for armhf, each with `apt-get download`
# into DIR/debs and unpacked with `dpkg-deb -x` into DIR/root. Both are kept:
# a second run downloads nothing.
#   fetch.sh DIR      prints the kernel's ABI name (e.g. 6.1.0-59-armmp) last
set -euo pipefail
dir=${1:?usage: fetch.sh DIR}
mkdir -p "$dir/debs"
dir=$(cd "$dir" && pwd)

# The kernel's ABI number changes between point releases: take the one that the
# meta-package names today, else the newest 6.1 ABI the lists offer.
kernel_package() {
  local p
  p=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9.]*-[0-9]*-armmp\)\(:armhf\)\?$/\1/p' | head -1)
  if [ -z "$p" ]; then
    p=$(apt-cache search --names-only '^linux-image-[0-9.]+-[0-9]+-armmp$' | awk '{print $1}' |
      sort -V | tail -1)
  fi
  echo "$p"
}

stamp=$dir/fetched
if [ -f "$stamp" ] && [ -d "$dir/root/boot" ]; then
  cat "$stamp"
  exit 0
fi

kernel=$(kernel_package)
if [ -z "$kernel" ]; then
  echo "fetch: no linux-image-*-armmp package in the apt lists (apt-get update; dpkg --add-architecture armhf)" >&2
  exit 1
fi
abi=${kernel#linux-image-}
(
  cd "$dir/debs"
  for p in "$kernel" busybox-static mtd-utils; do
    if ! ls "${p}"_*_armhf.deb >/dev/null 2>&1; then
      apt-get download -q "$p:armhf" >/dev/null
    fi
  done
)
rm -rf "$dir/root"
mkdir -p "$dir/root"
for deb in "$dir/debs/${kernel}"_*_armhf.deb "$dir/debs"/busybox-static_*_armhf.deb "$dir/debs"/mtd-utils_*_armhf.deb; do
  dpkg-deb -x "$deb" "$dir/root"
done
if [ ! -f "$dir/root/boot/vmlinuz-$abi" ]; then
  echo "fetch: $kernel holds no boot/vmlinuz-$abi" >&2
  exit 1
fi
echo "$abi" >"$stamp"
echo "$abi"
