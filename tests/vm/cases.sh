#!/usr/bin/env bash
# The single-boot cases of the real-kernel bench: the device binary run on
# Debian's armhf kernel over nandsim, one power-on each.
#   cases.sh FIXTURE WORK CASE      (CASE: see the table at the end)
# Prints the checks and one verdict line "vm CASE: PASS|FAIL (...)".
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
FIXTURE=${1:?usage: cases.sh FIXTURE WORK CASE}
WORK=${2:?}
CASE=${3:?}
. "$HERE/common.sh"
mkdir -p "$WORK"
new_device "$WORK/$CASE"

# nandsim numbers erase blocks and pages over the whole chip: uboot is blocks
# 0-3, uboot-mirr 4-7, rootfs 8-168, rootfs-mirror 169-329; 64 pages a block.
faults() { printf 'NAND_FAULTS="%s"\n' "$*" >>"$DEV/boot.conf"; }
# The cases that write no rootfs partition keep only the boot loader's.
boot_loader_only() { printf 'SAVE="0 1"\n' >>"$DEV/boot.conf"; }

# ---- the flag commands --------------------------------------------------------
case_flags() {
  boot_loader_only
  power_on 'agent clear_update_flag; echo "$(update_status)" >/host/out/after_clear
            agent set_update_flag' || verdict "no power-off"
  check "clear_update_flag exits 0" [ "$(agent_exit clear_update_flag)" = 0 ]
  check "clear_update_flag writes status 6" [ "$(cat "$DEV/out/after_clear")" = 6 ]
  check "set_update_flag exits 0" [ "$(agent_exit set_update_flag)" = 0 ]
  check "set_update_flag writes status 7" [ "$(status_file)" = 7 ]
  verdict "flag commands on the real kernel"
}

# ---- verify -------------------------------------------------------------------
case_verify_good() {
  boot_loader_only
  place_package "$FIXTURE/full.package"
  power_on 'agent verify' || verdict "no power-off"
  check "verify exits 0" [ "$(agent_exit verify)" = 0 ]
  check "status 0" [ "$(status_file)" = 0 ]
  check "package kept in place" cmp -s "$FIXTURE/full.package" "$DEV/state/cache/lum_fota/delta.package"
  verdict "a good package verified"
}

case_verify_bad() {
  boot_loader_only
  place_package "$FIXTURE/bad.package"
  power_on 'agent verify' || verdict "no power-off"
  check "verify exits 0 (failed and set aside)" [ "$(agent_exit verify)" = 0 ]
  check "status 1" [ "$(status_file)" = 1 ]
  check "package set aside as .verifyFailed" cmp -s "$FIXTURE/bad.package" \
    "$DEV/state/cache/lum_fota/delta.package.verifyFailed"
  check "no delta.package left" [ ! -e "$DEV/state/cache/lum_fota/delta.package" ]
  verdict "a corrupt package refused"
}

# ---- the boot loader ------------------------------------------------------------
# The package carries only "uboot": verify, then update_system, which ends in
# the agent's reboot.
uboot_update() {
  boot_loader_only
  place_package "$FIXTURE/uboot.package"
  power_on 'agent verify && agent update_system' || verdict "no power-off"
  UBOOT=$(loader_in "$DEV/state/mtd0.img")
  MIRR=$(loader_in "$DEV/state/mtd1.img")
  STATUS=$(status_file)
  echo "  update_system exit $(agent_exit update_system), status $STATUS, ends with $(cat "$DEV/out/end"); " \
    "uboot holds $UBOOT, uboot-mirr $MIRR; bad blocks: uboot $(cat "$DEV/out/bad0"), uboot-mirr $(cat "$DEV/out/bad1")"
}
converged() {
  check "verify passed" [ "$(agent_exit verify)" = 0 ]
  check "status 2" [ "$STATUS" = 2 ]
  check "uboot (read back from /dev/mtd0) holds the new boot loader" [ "$UBOOT" = new ]
  check "uboot-mirr holds a boot loader" [ "$MIRR" != none ]
}
case_uboot() {
  uboot_update
  converged
  check "uboot-mirr holds the old boot loader (the way back)" [ "$MIRR" = old ]
  verdict "boot loader updated"
}
case_bad_uboot() {
  faults badblocks=1
  uboot_update
  converged
  verdict "bad block 1 of uboot skipped"
}
# The agent reads uboot-mirr (kept by the normal system) only to put back a
# boot-loader update that was cut short: the backup record says "uboot" is in
# progress and uboot is erased. With a bad block in uboot-mirr the restore
# must still give the old boot loader, and the update then goes on.
case_bad_uboot_mirr() {
  faults badblocks=5
  rm -f "$DEV/state/mtd0.img"
  { printf 'uboot'; head -c 127 /dev/zero
    printf '\000\000\010\000'; head -c 8 /dev/zero; } >"$DEV/state/cache/lum_fota/backup_info"
  uboot_update
  check "the cut-short update was put back from uboot-mirr" grep -aq "Maybe upgrade uboot failed" "$LOG"
  converged
  check "uboot-mirr holds the old boot loader (the way back)" [ "$MIRR" = old ]
  verdict "uboot put back from uboot-mirr over its bad block, then updated"
}
# A fault that the agent cannot work around must fail the partition with the
# way back intact: the boot ROM still finds a boot loader. Where it can (a
# block whose erase fails, marked bad, while capacity remains), the update
# converges. Never a success over a partition that does not hold it.
converged_or_way_back() {
  check "verify passed" [ "$(agent_exit verify)" = 0 ]
  if [ "$STATUS" = 2 ]; then
    check "status 2 and uboot holds the new boot loader" [ "$UBOOT" = new ]
  else
    check "status 3 (the system update failed)" [ "$STATUS" = 3 ]
    check "the boot ROM still finds a boot loader in uboot or uboot-mirr" \
      [ "$UBOOT" != none -o "$MIRR" != none ]
  fi
}
case_erase_fails() {
  # Block 1 of uboot: its first erase fails.
  faults weakblocks=1:0
  uboot_update
  converged_or_way_back
  if [ "$STATUS" = 2 ]; then
    check "the block whose erase failed is marked bad" [ "$(cat "$DEV/out/bad0")" = 1 ]
  fi
  verdict "erase failure in uboot: $([ "$STATUS" = 2 ] && echo "block marked bad, converged" || echo "partition failed, way back intact")"
}
case_write_fails() {
  # The first page of block 1 of uboot programs once (the factory image),
  # then fails.
  faults weakpages=64:1
  uboot_update
  converged_or_way_back
  verdict "write failure in uboot: $([ "$STATUS" = 2 ] && echo "converged" || echo "partition failed, way back intact")"
}

# ---- the rootfs mirror copy -------------------------------------------------------
# "backup rootfs" in rootfs-info: the start-up handler of any run copies rootfs
# to rootfs-mirror (the whole partition, 161 blocks). rootfs-mirror starts erased.
mirror_copy() {
  rm -f "$DEV/state/mtd3.img"
  printf 'backup rootfs\n' >"$DEV/state/cache/lum_fota/rootfs-info"
  power_on 'agent clear_update_flag
            mount_tree 3 /tmp/mirror && tree_list /tmp/mirror /host/out/mirror.list' || verdict "no power-off"
}
same_rootfs() { same_start "$DEV/state/mtd2.img" "$DEV/state/mtd3.img" 21102592; }
mirror_checks() {
  check "rootfs-info says backup success" [ "$(cat "$DEV/state/cache/lum_fota/rootfs-info")" = "backup success" ]
  check "rootfs-mirror holds the whole of rootfs (read skipping bad blocks)" same_rootfs
  check "rootfs-mirror mounts (JFFS2) with the tree of rootfs" cmp -s "$FIXTURE/tree-old.list" "$DEV/out/mirror.list"
}
case_rootfs_copy() {
  mirror_copy
  mirror_checks
  verdict "rootfs copied to rootfs-mirror at start-up"
}
case_bad_rootfs_mirror() {
  faults badblocks=170
  mirror_copy
  mirror_checks
  check "rootfs-mirror keeps its bad block" [ "$(cat "$DEV/out/bad3")" = 1 ]
  verdict "bad block 1 of rootfs-mirror skipped"
}
case_too_few_blocks() {
  # Two bad blocks leave rootfs-mirror 159 good blocks, one short of the
  # 160 that hold the data of rootfs: 20 MiB (raw: this run needs no live
  # root), none of it erased flash that a copy could leave out. rootfs-mirror
  # holds the factory copy of the old tree, which must stay as it was.
  faults badblocks=170,200
  printf 'ROOTFS_MOUNT=0\n' >>"$DEV/boot.conf"
  head -c 20971520 /dev/urandom >"$DEV/state/mtd2.img"
  cp "$DEV/state/mtd2.img" "$WORK/$CASE.rootfs"
  printf 'backup rootfs\n' >"$DEV/state/cache/lum_fota/rootfs-info"
  power_on 'agent clear_update_flag' || verdict "no power-off"
  check "rootfs-info does not say backup success" \
    [ "$(cat "$DEV/state/cache/lum_fota/rootfs-info" 2>/dev/null)" != "backup success" ]
  check "rootfs-mirror untouched (its factory copy, nothing erased)" \
    eval 'cmp -s -n $(stat -c %s "$FIXTURE/rootfs-old.jffs2") "$FIXTURE/rootfs-old.jffs2" "$DEV/state/mtd3.img" &&
      only_erased "$DEV/state/mtd3.img" $(stat -c %s "$FIXTURE/rootfs-old.jffs2")'
  check "rootfs untouched" same_start "$WORK/$CASE.rootfs" "$DEV/state/mtd2.img" 21102592
  verdict "copy refused before anything was erased"
}

case "$CASE" in
  flags | verify-good | verify-bad | uboot | bad-uboot | bad-uboot-mirr | erase-fails | write-fails | \
    rootfs-copy | bad-rootfs-mirror | too-few-blocks)
    "case_${CASE//-/_}"
    ;;
  *)
    echo "cases.sh: unknown case $CASE" >&2
    exit 2
    ;;
esac
