#!/usr/bin/env bash
# The whole update of the demo firmware on the real kernel, power-on after
# power-on, with the storage kept on the host in between: the start-up
# sequence that lum_fota_sim plays (boot ROM, boot loader, normal system,
# recovery system), here decided on the host from the stored state before
# each power-on and run by the guest; the agent's `reboot` ends a power-on.
#   update.sh FIXTURE WORK CASE [NANDSIM_FAULT_OPTIONS]
# Ends with one more power-on that only reads the partitions back, and checks
# that every partition, image, tree file and mirror holds the new firmware.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
FIXTURE=${1:?usage: update.sh FIXTURE WORK CASE [FAULTS]}
WORK=${2:?}
CASE=${3:?}
FAULTS=${4:-}
. "$HERE/common.sh"
mkdir -p "$WORK"
new_device "$WORK/$CASE"
printf 'NAND_FAULTS="%s"\n' "$FAULTS" >"$DEV/boot.conf"
place_package "$FIXTURE/full.package"
grep -q '^[0-9]* *recovery ' "$FIXTURE/full.list" && has_recovery=1 || has_recovery=0

state=$DEV/state
lum=$state/cache/lum_fota
boot_flag() { od -An -tu1 -j68 -N1 "$lum/updateflag" 2>/dev/null | tr -d ' '; }
marked() { [ "$(head -c 13 "$state/mnt/imagefs/fotaflag" 2>/dev/null)" = FOTA-RECOVERY ]; }
cleared_flag() { { head -c 31 /dev/zero | tr '\000' '\377'; head -c 1 /dev/zero; } >"$state/mnt/imagefs/fotaflag"; }
# The start-up scripts' hand-back when the agent has nothing to do: boot flag
# byte 0 and a cleared hand-over flag.
hand_back() {
  [ -f "$lum/updateflag" ] && printf '\000' | dd of="$lum/updateflag" bs=1 seek=68 conv=notrunc status=none
  cleared_flag
}

rested=0
for _ in 1 2 3 4 5 6 7 8 9 10; do
  n=$((BOOTS + 1))
  # Boot ROM: uboot when it holds a boot loader, else uboot-mirr.
  if [ "$(loader_in "$state/mtd0.img")" != none ]; then
    from_uboot=1
    rom=""
  elif [ "$(loader_in "$state/mtd1.img")" != none ]; then
    from_uboot=0
    rom="boot ROM: uboot holds no boot loader, started uboot-mirr, "
  else
    echo "boot $n: boot ROM: neither uboot nor uboot-mirr holds a boot loader"
    CHECK_FAILS+=("the device cannot boot")
    verdict "cannot boot"
  fi
  status=$(status_file)
  if marked || [ "$(boot_flag)" = 1 ]; then
    if [ ! -f "$lum/delta.package" ]; then
      hand_back
      BOOTS=$n
      echo "boot $n: ${rom}recovery system, no package: handed back"
      continue
    fi
    if [ "$status" = 2 ]; then
      echo "boot $n: recovery system with update status 2: the hand-over was cut short (not expected here)"
      CHECK_FAILS+=("hand-over cut short")
      verdict "unexpected state"
    fi
    power_on "
      if [ \"\$(update_status)\" != 4 ]; then
        agent verify
        if [ \"\$(update_status)\" != 0 ]; then echo refused >/host/out/refused; exit 0; fi
        if [ $has_recovery = 1 ]; then agent update_recoveryfs; exit 0; fi
      fi
      agent update_system" || verdict "no power-off"
    runs=$(awk '$1 == "start" {w[++n] = $2} $1 == "exit" {e[n] = $3}
      END {for (i = 1; i <= n; i++) printf "%s%s %s", (i > 1 ? ", " : ""), w[i], (i in e ? e[i] : "(reboot)")}' \
      "$DEV/out/agent" 2>/dev/null)
    line="boot $n: ${rom}recovery system, $runs (status $(status_file)), $(cat "$DEV/out/end")"
    if [ -f "$DEV/out/refused" ]; then
      hand_back
      line="$line, package refused: handed back"
    fi
    echo "$line"
  else
    case "$status" in 1 | 2 | 3 | 5) final=1 ;; *) final=0 ;; esac
    if [ -f "$lum/delta.package" ] && [ "$final" = 0 ]; then
      power_on "printf 'FOTA-RECOVERY' >/tmp/flag; head -c 19 /dev/zero >>/tmp/flag
        cp /tmp/flag /mnt/imagefs/fotaflag.tmp && mv /mnt/imagefs/fotaflag.tmp /mnt/imagefs/fotaflag
        say 'package found: recovery requested'" || verdict "no power-off"
      echo "boot $n: ${rom}normal system, package found (update status ${status:-none}): recovery requested"
    else
      # At rest the normal system keeps each mirror a copy of its partition:
      # uboot-mirr when it started from uboot, rootfs-mirror when no rootfs
      # handshake is pending.
      refresh=""
      [ "$from_uboot" = 1 ] && refresh="copy_partition 0 1 && echo uboot-mirr >>/host/out/refreshed;"
      [ -f "$lum/rootfs-info" ] || refresh="$refresh copy_partition 2 3 && echo rootfs-mirror >>/host/out/refreshed"
      power_on "$refresh" || verdict "no power-off"
      echo "boot $n: ${rom}normal system, $(tr '\n' ' ' <"$DEV/out/refreshed" 2>/dev/null)refreshed, rests (update status ${status:-none})"
      rested=1
      break
    fi
  fi
done
check "the device rests in the normal system" [ "$rested" = 1 ]

# One more power-on that only reads back what the last one left.
power_on 'mount_tree 2 /tmp/rootfs && tree_list /tmp/rootfs /host/out/rootfs.list
          mount_tree 3 /tmp/mirror && tree_list /tmp/mirror /host/out/mirror.list' || verdict "no power-off"
echo "read back: bad blocks uboot $(cat "$DEV/out/bad0"), uboot-mirr $(cat "$DEV/out/bad1")," \
  "rootfs $(cat "$DEV/out/bad2"), rootfs-mirror $(cat "$DEV/out/bad3")"
check "update status 2" [ "$(status_file)" = 2 ]
check "uboot holds the new boot loader" [ "$(loader_in "$state/mtd0.img")" = new ]
check "uboot-mirr holds the new boot loader" [ "$(loader_in "$state/mtd1.img")" = new ]
check "rootfs (JFFS2, the live root) holds the new tree" cmp -s "$FIXTURE/tree-new.list" "$DEV/out/rootfs.list"
check "rootfs-mirror holds the new tree" cmp -s "$FIXTURE/tree-new.list" "$DEV/out/mirror.list"
check "rootfs-mirror holds the whole of rootfs" same_start "$state/mtd2.img" "$state/mtd3.img" 21102592
for f in "$FIXTURE"/firmware-new/imagefs/*; do
  check "/mnt/imagefs/$(basename "$f") new" cmp -s "$f" "$state/mnt/imagefs/$(basename "$f")"
done
check "/recovery/bin/lum_fota_reco new" cmp -s "$FIXTURE/firmware-new/lum_fota_reco" "$state/recovery/bin/lum_fota_reco"
check "no rootfs handshake left" [ ! -e "$lum/rootfs-info" ]
check "the hand-over flag is cleared" eval '! marked'
verdict "the whole update converged${FAULTS:+ with $FAULTS}"
