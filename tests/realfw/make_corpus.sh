#!/usr/bin/env bash
# Builds a real-firmware corpus: an old and a new firmware directory (the
# format of tools/firmware, README "Firmware directories") from Debian 12 armhf
# packages of two versions each, downloaded with apt-get and unpacked with
# dpkg-deb. Everything is cached: a second run with the same versions only
# prints where the corpus is.
#
#   tests/realfw/make_corpus.sh [OUT]       (default OUT: build/realfw)
#
# OUT/debs/     the downloaded packages
# OUT/old/ OUT/new/   the firmware directories:
#   imagefs/ap_recovery.bin   the armmp kernel (vmlinuz) of each version: the recovery kernel
#   imagefs/ap_cpuap.bin      a tar of the kernel's Wi-Fi, Ethernet and MMC modules
#   imagefs/evb_cpuphy.bin    a tar of the sun4i..sun8i device trees
#   imagefs/evb_cpurpm.img    a tar of tzdata's zoneinfo        (a gzip image in the package)
#   imagefs/nvrwall.bin       a tar of wireless-regdb's database (a gzip image in the package)
#   uboot.bin                 u-boot-sunxi's Cubietruck image with an environment block
#   rootfs/                   busybox with its applet links, libc6, libssl3, openssl,
#                             hostapd, dropbear, ca-certificates with the hash links
#                             that update-ca-certificates makes, the kernel's Wi-Fi
#                             modules, /etc, and the empty mount points
# OUT/versions  the package versions each firmware was built from
#
# The versions are pinned (what Debian 12 and its security archive held when
# this was written). Debian keeps only the newest version per suite, so a pin
# that the registry no longer holds falls back to the oldest (old firmware) or
# newest (new firmware) version apt-cache madison lists, with a note; the
# corpus is then rebuilt. Where Debian has one version only (busybox,
# u-boot-sunxi), the new firmware makes a realistic change of its own: more
# busybox applet links, a new boot-loader environment.
#
# Downloads about 110 MB once (the two kernel packages are 43 MB each).
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${1:-build/realfw}
mkdir -p "$out/debs"
out=$(cd "$out" && pwd)

# package  old-version  new-version
pins=(
  "linux-image-6.1.0-50-armmp 6.1.176-1 -"
  "linux-image-6.1.0-59-armmp - 6.1.195-1"
  "libc6 2.36-9+deb12u14 2.36-9+deb12u15"
  "libssl3 3.0.20-1~deb12u2 3.0.22-1~deb12u2"
  "openssl 3.0.20-1~deb12u2 3.0.22-1~deb12u2"
  "ca-certificates 20230311+deb12u1 20250419~deb12u2"
  "tzdata 2026b-0+deb12u1 2026f-0+deb12u1"
  "wireless-regdb 2026.05.30-1~deb12u1 2026.09.03-1~deb12u1"
  "hostapd 2:2.10-12+deb12u2 2:2.10-12+deb12u3"
  "dropbear-bin 2022.83-1+deb12u3 2022.83-1+deb12u4"
  "busybox 1:1.35.0-4+deb12u1+b1 1:1.35.0-4+deb12u1+b1"
  "u-boot-sunxi 2023.01+dfsg-2+deb12u3 2023.01+dfsg-2+deb12u3"
)

# The pins as this run asks for them: when the corpus was built from the same
# pins, it is taken as it is, without asking the registry again.
pins_text=$(printf '%s\n' "${pins[@]}")
if [ -f "$out/pins" ] && [ "$(cat "$out/pins")" = "$pins_text" ] && [ -f "$out/versions" ] && [ -d "$out/old" ] &&
  [ -d "$out/new" ]; then
  echo "make_corpus: corpus up to date in $out"
  exit 0
fi

have_apt_lists() { [ -n "$(ls /var/lib/apt/lists/ 2>/dev/null | grep -i debian | head -1)" ]; }
if ! have_apt_lists; then apt-get update -qq; fi
if ! dpkg --print-foreign-architectures | grep -x armhf >/dev/null; then
  echo "make_corpus: armhf is not a foreign architecture here (scripts/setup adds it)" >&2
  exit 1
fi

# The versions the registry holds of a package, for armhf or arch-all. Another
# apt run on the machine can leave the lists briefly unreadable: try again.
declare -A spec_of
listed_versions() {
  local pkg=$1 try listed
  for try in 1 2 3 4 5; do
    listed=$(apt-cache madison "$pkg" 2>/dev/null | awk -F'|' '$3 ~ /armhf Packages/ {gsub(/ /,"",$2); print $2}' | sort -u)
    [ -z "$listed" ] || break
    sleep 2
  done
  printf '%s\n' "$listed"
}
# Arch-all packages have no :armhf name; their versions show under armhf too.
spec_for() {
  local shown
  shown=$(apt-cache show "$1:armhf" 2>/dev/null || true)
  if printf '%s\n' "$shown" | grep '^Architecture: armhf' >/dev/null; then
    echo "$1:armhf"
  else
    echo "$1"
  fi
}

# The version to use: the pin when the registry holds it, else the oldest or
# newest one it lists.
pick_version() {
  local p=$1 pin=$2 side=$3 listed v
  listed=$(listed_versions "${spec_of[$p]}")
  if printf '%s\n' "$listed" | grep -xF -- "$pin" >/dev/null; then echo "$pin"; return; fi
  if [ "$side" = old ]; then v=$(printf '%s\n' $listed | sort -V | head -1); else v=$(printf '%s\n' $listed | sort -V | tail -1); fi
  [ -n "$v" ] || { echo "make_corpus: the registry holds no version of $p" >&2; exit 1; }
  echo "make_corpus: $p $pin is no longer held; the $side firmware takes $v" >&2
  echo "$v"
}

declare -A use_old use_new
for line in "${pins[@]}"; do
  read -r p vo vn <<<"$line"
  spec_of[$p]=$(spec_for "$p")
  [ "$vo" = - ] || use_old[$p]=$(pick_version "$p" "$vo" old)
  [ "$vn" = - ] || use_new[$p]=$(pick_version "$p" "$vn" new)
done
# Kernels: the old firmware runs the first, the new one the second.
kernel_old=linux-image-6.1.0-50-armmp
kernel_new=linux-image-6.1.0-59-armmp

versions=""
for p in "${!use_old[@]}"; do versions+="old $p ${use_old[$p]}"$'\n'; done
for p in "${!use_new[@]}"; do versions+="new $p ${use_new[$p]}"$'\n'; done
versions=$(printf '%s' "$versions" | sort)
if [ -f "$out/versions" ] && [ "$(cat "$out/versions")" = "$versions" ] && [ -d "$out/old" ] && [ -d "$out/new" ]; then
  printf '%s' "$pins_text" >"$out/pins"
  echo "make_corpus: corpus up to date in $out"
  exit 0
fi

# Downloads (cached by file name: apt-get download names them pkg_version_arch.deb).
deb_of() {
  local p=$1 v=$2 f
  local fv=${v//:/%3a}
  f=$(ls "$out/debs/${p}_${fv}_"*.deb 2>/dev/null | head -1 || true)
  if [ -z "$f" ]; then
    # As root apt downloads unsandboxed into a directory _apt cannot reach; say nothing of it.
    (cd "$out/debs" && apt-get download -q "${spec_of[$p]}=$v" 2>&1 >/dev/null | grep -v "unsandboxed" >&2 || true)
    f=$(ls "$out/debs/${p}_${fv}_"*.deb 2>/dev/null | head -1 || true)
    [ -n "$f" ] || { echo "make_corpus: cannot download $p $v" >&2; exit 1; }
  fi
  echo "$f"
}

unpack_side() {
  local side=$1 dst=$2 p v
  rm -rf "$dst"
  mkdir -p "$dst"
  local -n use=use_$side
  for p in "${!use[@]}"; do
    v=${use[$p]}
    mkdir -p "$dst/$p"
    dpkg-deb -x "$(deb_of "$p" "$v")" "$dst/$p"
  done
}

work="$out/work"
rm -rf "$work" "$out/pins"
mkdir -p "$work"
unpack_side old "$work/old"
unpack_side new "$work/new"

# A deterministic tar of a directory's listed members (sorted names, owner 0, time 0).
det_tar() {
  local dir=$1 outfile=$2
  shift 2
  (cd "$dir" && tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 --format=gnu -cf "$outfile" "$@")
}

# U-Boot's environment block: CRC-32 of the data, then "key=value" strings,
# each terminated, padded with zeros to the block size.
uboot_env() {
  python3 - "$@" <<'PY'
import sys, zlib, struct
size = 0x20000
data = b"".join(a.encode() + b"\0" for a in sys.argv[1:]) + b"\0"
data = data.ljust(size - 4, b"\0")
sys.stdout.buffer.write(struct.pack("<I", zlib.crc32(data) & 0xffffffff) + data)
PY
}

# Busybox applets the firmware links; the new firmware adds a few.
applets_old="sh ash cat cp chmod chown date dd df dmesg echo grep gunzip gzip hostname ifconfig ip kill ln ls mkdir mount mv ping ps rm rmdir sed sleep sync tar touch umount uname vi"
applets_new="$applets_old awk free head ntpd route tail top udhcpc uptime watch wget"
sbin_applets=" ifconfig ip route udhcpc ntpd "

make_firmware() {
  local side=$1
  local fw="$out/$side" src="$work/$side" kernel version applets
  if [ "$side" = old ]; then kernel=$kernel_old; version=LUM_RFW_1.0; applets=$applets_old
  else kernel=$kernel_new; version=LUM_RFW_1.1; applets=$applets_new; fi
  rm -rf "$fw"
  mkdir -p "$fw/imagefs" "$fw/rootfs"
  local k="$src/$kernel"
  local kver
  kver=$(ls "$k/lib/modules")
  printf 'version=%s\nuboot_partition_size=0x100000\n' "$version" >"$fw/manifest"

  # Images.
  cp "$k/boot/vmlinuz-$kver" "$fw/imagefs/ap_recovery.bin"
  det_tar "$k/lib/modules/$kver" "$fw/imagefs/ap_cpuap.bin" \
    kernel/drivers/net/wireless/ath kernel/drivers/net/ethernet/stmicro kernel/drivers/mmc
  (cd "$k/usr/lib/linux-image-$kver" && ls -d sun[45678]i-*.dtb) >"$work/dtbs.$side"
  det_tar "$k/usr/lib/linux-image-$kver" "$fw/imagefs/evb_cpuphy.bin" $(cat "$work/dtbs.$side")
  det_tar "$src/tzdata/usr/share/zoneinfo" "$fw/imagefs/evb_cpurpm.img" \
    $(cd "$src/tzdata/usr/share/zoneinfo" && ls | grep -v -x -e right -e posix)
  det_tar "$src/wireless-regdb/lib/firmware" "$fw/imagefs/nvrwall.bin" .

  # Boot loader: the Cubietruck image, then its environment block.
  local env_args=(bootdelay=2 baudrate=115200 "bootargs=console=ttyS0,115200 root=/dev/mtdblock2 rootfstype=jffs2")
  [ "$side" = new ] && env_args=(bootdelay=0 baudrate=115200 "bootargs=console=ttyS0,115200 root=/dev/mtdblock2 rootfstype=jffs2 quiet" fdtfile=sun7i-a20-cubietruck.dtb)
  { cat "$src/u-boot-sunxi/usr/lib/u-boot/Cubietruck/u-boot-sunxi-with-spl.bin"; uboot_env "${env_args[@]}"; } >"$fw/uboot.bin"

  # Root tree.
  local r="$fw/rootfs"
  mkdir -p "$r/bin" "$r/sbin" "$r/usr/bin" "$r/usr/sbin" "$r/etc" "$r/lib"
  for p in libc6 libssl3 openssl hostapd dropbear-bin ca-certificates busybox; do
    (cd "$src/$p" && tar --exclude=./usr/share/doc --exclude=./usr/share/man --exclude=./usr/share/lintian \
      --exclude=./usr/share/locale --exclude=./usr/lib/arm-linux-gnueabihf/gconv --exclude=./usr/share/bug \
      --exclude=./etc/init.d --exclude=./usr/lib/systemd --exclude=./lib/systemd -cf - .) | (cd "$r" && tar -xf -)
  done
  for a in $applets; do
    if [ "${sbin_applets#* $a }" != "$sbin_applets" ]; then ln -sfn /bin/busybox "$r/sbin/$a"; else ln -sfn busybox "$r/bin/$a"; fi
  done
  # The Wi-Fi modules of the running kernel.
  mkdir -p "$r/lib/modules/$kver/kernel/drivers/net/wireless"
  cp -a "$k/lib/modules/$kver/kernel/drivers/net/wireless/ath" "$r/lib/modules/$kver/kernel/drivers/net/wireless/"
  ln -sfn "/boot/vmlinuz-$kver" "$r/vmlinuz"
  # ca-certificates as update-ca-certificates leaves it: NAME.pem links to the
  # certificates, HASH.0 links to those, and the bundle.
  local certs="$r/etc/ssl/certs"
  mkdir -p "$certs"
  : >"$certs/ca-certificates.crt"
  for c in $(cd "$r/usr/share/ca-certificates" && find mozilla -name '*.crt' | LC_ALL=C sort); do
    local name
    name=$(basename "$c" .crt)
    ln -sfn "/usr/share/ca-certificates/$c" "$certs/$name.pem"
    local h i=0
    h=$(openssl x509 -hash -noout -in "$r/usr/share/ca-certificates/$c")
    while [ -e "$certs/$h.$i" ] || [ -L "$certs/$h.$i" ]; do i=$((i + 1)); done
    ln -sfn "$name.pem" "$certs/$h.$i"
    cat "$r/usr/share/ca-certificates/$c" >>"$certs/ca-certificates.crt"
  done
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$r/etc/passwd"
  printf 'router\n' >"$r/etc/hostname"
  printf '%s\n' "$version" >"$r/etc/lum_release"
  ln -sfn /usr/share/zoneinfo/Etc/UTC "$r/etc/localtime"
  for m in dev proc sys tmp run mnt; do mkdir -p "$r/$m"; done
  chmod 0555 "$r/proc" "$r/sys"
  chmod 1777 "$r/tmp"
  # A name that is not ASCII, as real trees have.
  printf 'Z\xc3\xbcrich\n' >"$r/etc/caf$(printf '\xe9').conf"
  # Owners and times are not part of the format; modes are.
  find "$r" -xdev \( -type f -o -type d \) -exec chmod u+rw,go-w {} + 2>/dev/null || true
  chmod 1777 "$r/tmp"
}

make_firmware old
make_firmware new
rm -rf "$work"
printf '%s' "$versions" >"$out/versions"
printf '%s' "$pins_text" >"$out/pins"
echo "make_corpus: corpus in $out (old and new)"
