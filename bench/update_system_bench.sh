#!/usr/bin/env bash
# The whole system update on a real firmware against its floor, side by side in
# one run (goal: the agent at most 5 times the floor).
#
# The corpus is tests/realfw/make_corpus.sh's pair of Debian armhf firmwares
# (cached in build/realfw). Each round makes a simulated device of the old
# firmware, places the package made by lum_fota_pack create and boots it once
# (the normal system asks for the recovery system). Then:
#   agent  lum_fota_sim run boots the device until it rests. The device's agent
#          is a wrapper that times each update_system run of the real agent
#          (bash's clock, no process of its own in the window); the figure is
#          the sum of those runs (the one that asks for the rootfs mirror and
#          reboots, and the one that applies the update). The simulator's own
#          work (packing the tree at power-off, verify) is not in it.
#   floor  on a clone of the same device, taken before the update: `cp -a` of
#          the new image files into /mnt/imagefs, of the new boot loader onto
#          its partition and of the new tree over the live one, then one `sync`.
# Both work on disk in build/. A last round, not timed, runs the agent under
# strace and counts the processes the update_system runs start.
#
#   bench/update_system_bench.sh                 3 rounds
#   UPDATE_BENCH_REPEAT=N                        rounds (median of each side)
#
# Prints the seconds of each round, the median of each side, the ratio and
# whether the goal is met, and the processes that the update_system runs of
# one update start (cp, chmod, sh, sync, rm, mkdir, and all of them, the
# simulator's own mount and reboot stubs included). Every global `sync` (the
# file-level modify record runs one each, and the floor one) writes back what
# the whole machine holds dirty: on a machine busy writing elsewhere they
# dominate both sides.
set -euo pipefail
cd "$(dirname "$0")/.."
repeat=${UPDATE_BENCH_REPEAT:-3}

./scripts/setup
tests/realfw/make_corpus.sh build/realfw >/dev/null
corpus=$PWD/build/realfw
cmake --preset release >/dev/null
cmake --build --preset release --target lum_fota_reco lum_fota_sim lum_fota_pack >/dev/null
bin=$PWD/build/release/bin
work=$(mktemp -d "$PWD/build/release/update-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$bin/lum_fota_pack" create --old "$corpus/old" --new "$corpus/new" -o "$work/delta.package" >/dev/null

# A device of the old firmware with the package placed, booted once: the next
# boot starts the recovery system's update.
fresh_device() {
  local dev=$1
  "$bin/lum_fota_sim" init "$dev" --firmware "$corpus/old" >/dev/null
  "$bin/lum_fota_sim" place "$dev" "$work/delta.package" --firmware "$corpus/new" >/dev/null
  "$bin/lum_fota_sim" boot "$dev" >/dev/null
}

# Puts the timing wrapper in place of the device's agent. $2: "time" or
# "strace" (the processes of update_system into $3).
wrap_agent() {
  local dev=$1 how=$2 out=$3
  local agent=$dev/recovery/bin/lum_fota_reco
  mv "$agent" "$work/agent.real"
  if [ "$how" = time ]; then
    cat >"$agent" <<EOF
#!/bin/bash
if [ "\$1" = update_system ]; then
  s=\$EPOCHREALTIME
  "$work/agent.real" "\$@"
  rc=\$?
  e=\$EPOCHREALTIME
  echo "\$s \$e" >>"$out"
  exit \$rc
fi
exec "$work/agent.real" "\$@"
EOF
  else
    cat >"$agent" <<EOF
#!/bin/bash
if [ "\$1" = update_system ]; then
  exec strace -f -qq -e trace=execve -e status=successful -o "$out.\$\$" "$work/agent.real" "\$@"
fi
exec "$work/agent.real" "\$@"
EOF
  fi
  chmod 755 "$agent"
}

floor_copy() {
  local dev=$1 uboot
  uboot=$(awk -F: '/"uboot"$/ {print $1}' "$dev/proc/mtd")
  local s=$EPOCHREALTIME
  cp -a "$corpus/new/imagefs/." "$dev/mnt/imagefs/"
  cp -a "$corpus/new/uboot.bin" "$dev/dev/$uboot"
  cp -a "$corpus/new/rootfs/." "$dev/"
  sync
  local e=$EPOCHREALTIME
  echo "$s $e"
}

# The agent back in place, every partition, image and the tree must hold the
# new firmware (status row by row, as the realfw test reads it).
check_new() {
  local dev=$1
  mv "$work/agent.real" "$dev/recovery/bin/lum_fota_reco"
  local rows bad
  rows=$("$bin/lum_fota_sim" status "$dev" | awk '/partition \/ image/ {t=1; next} t && NF == 0 {exit} t')
  bad=$(printf '%s\n' "$rows" | awk '$NF != "new" && $NF != "old=new"')
  if [ -n "$bad" ] || ! printf '%s\n' "$rows" | grep -q "^  rootfs tree .* new$"; then
    echo "update_system_bench: not the new firmware after the update:" >&2
    printf '%s\n' "$rows" >&2
    exit 1
  fi
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
: >"$work/agent_times" >"$work/floor_times"
for ((i = 0; i < repeat; i++)); do
  dev=$work/dev$i floor=$work/floor$i
  fresh_device "$dev"
  "$bin/lum_fota_sim" clone "$dev" "$floor" >/dev/null
  wrap_agent "$dev" time "$work/runs$i"
  "$bin/lum_fota_sim" run "$dev" >"$work/run$i.txt" || true
  check_new "$dev"
  awk '{t += $2 - $1} END {print t}' "$work/runs$i" >>"$work/agent_times"
  floor_copy "$floor" | awk '{print $2 - $1}' >>"$work/floor_times"
  rm -rf "$dev" "$floor"
done

# The processes of one update, counted on a device of their own.
dev=$work/dev_strace
fresh_device "$dev"
wrap_agent "$dev" strace "$work/execve"
"$bin/lum_fota_sim" run "$dev" >"$work/run_strace.txt" || true
check_new "$dev"
counts=$(cat "$work"/execve.* | grep -o 'execve("[^"]*"' | sed 's/^execve("//; s/"$//; s|.*/||' | sort | uniq -c |
  awk '$2 != "agent.real"')
count_of() { printf '%s\n' "$counts" | awk -v n="$1" '$2 == n {c = $1} END {print c + 0}'; }
all=$(printf '%s\n' "$counts" | awk '{c += $1} END {print c + 0}')

echo "rounds, agent s: $(tr '\n' ' ' <"$work/agent_times")"
echo "rounds, floor s: $(tr '\n' ' ' <"$work/floor_times")"
ta=$(median <"$work/agent_times")
tf=$(median <"$work/floor_times")
awk -v a="$ta" -v f="$tf" -v r="$repeat" 'BEGIN {
  ratio = a / f
  printf "update_system (median of %d): agent %.3f s, cp -a + sync floor %.3f s, agent/floor %.2f (goal <= 5: %s)\n",
         r, a, f, ratio, ratio <= 5 ? "met" : "not met" }'
echo "processes of one update: cp $(count_of cp), chmod $(count_of chmod), sh $(count_of sh), sync $(count_of sync)," \
  "rm $(count_of rm), mkdir $(count_of mkdir), all $all"
