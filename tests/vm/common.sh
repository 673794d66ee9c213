# Host side of the real-kernel bench, sourced by the case scripts.
#   FIXTURE  the directory prepare.sh made
#   DEV      this case's device: the 9p share (boot.conf, plan.sh, state/, out/)
#   LOG      the serial console of every power-on, appended

block=131072
uboot_blocks=4

# new_device DIR: the factory state of a device holding the old firmware. Each
# mirror starts as a copy of its partition.
new_device() {
  DEV=$1
  LOG=$DEV.log
  rm -rf "$DEV" "$LOG"
  mkdir -p "$DEV/state/cache/lum_fota" "$DEV/state/mnt/imagefs" "$DEV/state/etc_ro" "$DEV/out"
  cp "$FIXTURE/uboot-old.img" "$DEV/state/mtd0.img"
  cp "$FIXTURE/uboot-old.img" "$DEV/state/mtd1.img"
  cp "$FIXTURE/rootfs-old.jffs2" "$DEV/state/mtd2.img"
  cp "$FIXTURE/rootfs-old.jffs2" "$DEV/state/mtd3.img"
  cp "$FIXTURE"/firmware-old/imagefs/* "$DEV/state/mnt/imagefs/"
  printf 'lum_version=LUM_V1.0.0\n' >"$DEV/state/etc_ro/lum_version"
  # The hand-over flag as the factory leaves it: cleared.
  { head -c 31 /dev/zero | tr '\000' '\377'; head -c 1 /dev/zero; } >"$DEV/state/mnt/imagefs/fotaflag"
  printf 'NAND_FAULTS=\n' >"$DEV/boot.conf"
  BOOTS=0
}

place_package() { cp "$1" "$DEV/state/cache/lum_fota/delta.package"; }

# power_on PLAN: one boot running the shell text PLAN in the guest
# (guest_lib.sh's helpers); the console goes to LOG. Fails when the machine
# did not reach its power-off.
power_on() {
  BOOTS=$((BOOTS + 1))
  printf '%s\n' "$1" >"$DEV/plan.sh"
  rm -rf "$DEV/out"
  mkdir -p "$DEV/out"
  echo "===== power-on $BOOTS" >>"$LOG"
  "$HERE/boot.sh" "$FIXTURE/vmlinuz" "$FIXTURE/initrd.cpio.gz" "$DEV" "$LOG" "${VM_BOOT_SECONDS:-150}"
  local rc=$?
  if [ "$rc" != 0 ] || ! grep -aq 'VM: .*power off' <(sed -n "/===== power-on $BOOTS\$/,\$p" "$LOG"); then
    echo "power-on $BOOTS did not end in a power-off (qemu status $rc); console:" >&2
    sed -n "/===== power-on $BOOTS\$/,\$p" "$LOG" | tail -40 >&2
    return 1
  fi
}

# The exit status of the agent's run of WORD in the last power-on (empty if
# it did not end).
agent_exit() { awk -v w="$1" '$1 == "exit" && $2 == w {print $3}' "$DEV/out/agent" 2>/dev/null | tail -1; }
status_file() { cat "$DEV/state/cache/lum_fota/update_status" 2>/dev/null; }

# only_erased FILE FROM: every byte of FILE from offset FROM on is 0xFF.
only_erased() { [ "$(tail -c +$(($2 + 1)) "$1" | tr -d '\377' | wc -c)" = 0 ]; }

# loader_in FILE: which boot loader a boot ROM finds in a uboot partition's
# image (read skipping bad blocks): old, new or none.
loader_in() {
  local f=$1 fw n
  for fw in new old; do
    n=$(stat -c %s "$FIXTURE/firmware-$fw/uboot.bin")
    if cmp -s -n "$n" "$f" "$FIXTURE/firmware-$fw/uboot.bin" && [ "$(stat -c %s "$f")" -ge "$n" ] &&
      only_erased "$f" "$n"; then
      echo "$fw"
      return
    fi
  done
  echo none
}

# Verdict lines: one per case, then the exit status.
CHECK_FAILS=()
check() {
  local what=$1
  shift
  if "$@"; then echo "  ok: $what"; else echo "  FAILED: $what"; CHECK_FAILS+=("$what"); fi
}
verdict() {
  if [ ${#CHECK_FAILS[@]} -eq 0 ]; then
    echo "vm $CASE: PASS ($1; $BOOTS power-ons)"
    exit 0
  fi
  echo "vm $CASE: FAIL (${CHECK_FAILS[*]}); console in $LOG"
  exit 1
}

# same_start A B LEN: the first LEN bytes of two partition images agree (the
# stored images leave out erased blocks at their end: they read as 0xFF).
padded() { cat "$1"; tr '\000' '\377' </dev/zero; }
same_start() { cmp -s -n "$3" <(padded "$1") <(padded "$2"); }
