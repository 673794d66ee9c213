# Helpers for the plans the host gives a power-on (/host/plan.sh); sourced in
# the guest by /init. VM_ROOT is the agent's root: / or the JFFS2 live root.

say() { echo "VM: [$(cut -d" " -f1 /proc/uptime)] $*"; }

# agent WORD: one run of the device binary, as the start-up scripts start it.
# Its exit status goes to the console and to /host/out/agent.
agent() {
  say "lum_fota_reco $1"
  if [ "$VM_ROOT" = / ]; then
    /recovery/bin/lum_fota_reco "$1"
  else
    chroot "$VM_ROOT" /recovery/bin/lum_fota_reco "$1"
  fi
  rc=$?
  say "lum_fota_reco $1 exit $rc"
  echo "$1 $rc" >>/host/out/agent
  return $rc
}

# The number of blocks the kernel holds bad in mtdN.
bad_blocks() { cat /sys/class/mtd/mtd$1/bad_blocks; }

# update_status as the agent wrote it (empty when there is none).
update_status() { cat /cache/lum_fota/update_status 2>/dev/null; }

# Logical image of mtdN (bad blocks skipped, as a boot ROM or nanddump reads it).
dump_good() { nanddump -q --bb=skipbad -f "$2" /dev/mtd$1; }

# Length of FILE without the erased (all 0xFF) erase blocks at its end.
used_length() {
  [ -f /tmp/ff.blk ] || dd if=/dev/zero bs=131072 count=1 2>/dev/null | tr '\000' '\377' >/tmp/ff.blk
  n=$(($(stat -c %s "$1") / 131072))
  while [ "$n" -gt 0 ] && dd if="$1" bs=131072 skip=$((n - 1)) count=1 2>/dev/null | cmp -s - /tmp/ff.blk; do
    n=$((n - 1))
  done
  echo $((n * 131072))
}

# copy_partition FROM TO: what a normal system's own tools do to keep a
# mirror: the used part of FROM read skipping bad blocks, TO erased and written
# skipping bad blocks (flash_erase and nandwrite).
copy_partition() {
  dump_good "$1" /tmp/copy.img || return 1
  len=$(used_length /tmp/copy.img)
  head -c "$len" /tmp/copy.img >/tmp/copy.used
  rm -f /tmp/copy.img
  flash_erase -q /dev/mtd$2 0 0 || return 1
  nandwrite -q -p -k /dev/mtd$2 /tmp/copy.used || return 1
  rm -f /tmp/copy.used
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
