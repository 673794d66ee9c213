# Helpers for the plans the host gives a power-on (/host/plan.sh); sourced in
# the guest by /init. VM_ROOT is the agent's root: / or the JFFS2 live root.

say() { echo "VM: [$(cut -d" " -f1 /proc/uptime)] $*"; }

# agent WORD: one run of the device binary, as the start-up scripts start it.
# /host/out/agent gets "start WORD" and, unless a reboot ends the power-on
# first, "exit WORD STATUS".
agent() {
  say "lum_fota_reco $1"
  echo "start $1" >>/host/out/agent
  if [ "$VM_ROOT" = / ]; then
    /recovery/bin/lum_fota_reco "$1"
  else
    chroot "$VM_ROOT" /recovery/bin/lum_fota_reco "$1"
  fi
  rc=$?
  say "lum_fota_reco $1 exit $rc"
  echo "exit $1 $rc" >>/host/out/agent
  return $rc
}

# The number of blocks the kernel holds bad in mtdN.
bad_blocks() { cat /sys/class/mtd/mtd$1/bad_blocks; }

# update_status as the agent wrote it (empty when there is none).
update_status() { cat /cache/lum_fota/update_status 2>/dev/null; }

# dump_good N FILE: the image of mtdN as a boot ROM or nanddump reads it, bad
# blocks skipped (a plain read where there are none).
dump_good() {
  if [ "$(bad_blocks "$1")" = 0 ]; then cat /dev/mtd$1 >"$2"; else nanddump -q --bb=skipbad -f "$2" /dev/mtd$1; fi
}

# trim_erased FILE: cuts the erased (all 0xFF) erase blocks off the end of
# FILE.
trim_erased() {
  len=$(/vm/bin/used_length "$1") || return 1
  if [ "$len" -lt "$(stat -c %s "$1")" ]; then
    head -c "$len" "$1" >"$1.trim" && mv "$1.trim" "$1"
  fi
}

# copy_partition FROM TO: what the normal system's own tools do to keep a
# mirror: FROM read skipping bad blocks, TO erased and written skipping bad
# blocks (flash_erase, nandwrite). Erased blocks at the end of FROM that TO's
# good blocks cannot hold are left out.
copy_partition() {
  dump_good "$1" /tmp/copy.img || return 1
  [ -f /tmp/ff.blk ] || dd if=/dev/zero bs=131072 count=1 2>/dev/null | tr '\000' '\377' >/tmp/ff.blk
  blocks=$(($(stat -c %s /tmp/copy.img) / 131072))
  room=$(($(cat /sys/class/mtd/mtd$2/size) / 131072 - $(bad_blocks "$2")))
  keep=$blocks
  while [ "$keep" -gt "$room" ]; do
    dd if=/tmp/copy.img bs=131072 skip=$((keep - 1)) count=1 2>/dev/null | cmp -s - /tmp/ff.blk ||
      { say "mtd$1 does not fit the good blocks of mtd$2"; return 1; }
    keep=$((keep - 1))
  done
  if [ "$keep" != "$blocks" ]; then
    head -c $((keep * 131072)) /tmp/copy.img >/tmp/copy.cut && mv /tmp/copy.cut /tmp/copy.img
  fi
  flash_erase -q /dev/mtd$2 0 0 || return 1
  nandwrite -q -p -k /dev/mtd$2 /tmp/copy.img || return 1
  rm -f /tmp/copy.img
}

# tree_list DIR OUT: the firmware tree under DIR, one line per name with its
# raw mode and, for a file, its MD5; the bench's own mount points and /bin/sh
# left out (the host lists a firmware's rootfs/ the same way).
tree_list() {
  (cd "$1" && find . -mindepth 1 | grep -v -E '^\./(dev|proc|sys|cache|mnt|etc_ro|recovery|vm)(/|$)|^\./bin/sh$' |
    sort | while read -r p; do
      if [ -f "$p" ] && [ ! -L "$p" ]; then
        echo "$p $(stat -c %f "$p") $(md5sum <"$p" | cut -d' ' -f1)"
      else
        echo "$p $(stat -c %f "$p")"
      fi
    done) >"$2"
}

# mount_tree N DIR: the JFFS2 in mtdN, read-only.
mount_tree() { mkdir -p "$2" && mount -t jffs2 -o ro mtd$1 "$2"; }
