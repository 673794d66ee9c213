#!/bin/sh
# A release pipeline's gate, deciding from JSON documents and exit statuses
# alone (no human output is parsed): build the package between two firmware
# directories, check it, sweep it with power cuts in both modes, and update a
# simulated device with it once.
#   release_sweep.sh BIN_DIR [POINTS]
# BIN_DIR holds lum_fota_pack, lum_fota_sim and lum_fota_sim_fixture (which
# writes the test firmwares); POINTS cut points per mode (default 8).
set -eu
bin=$1
points=${2:-8}
work=$(mktemp -d /tmp/lum_fota_ci.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "release gate: FAILED: $*" >&2
  exit 1
}
command -v jq >/dev/null || fail "jq is missing (scripts/setup installs it)"

"$bin/lum_fota_sim_fixture" firmware old "$work/old" >/dev/null
"$bin/lum_fota_sim_fixture" firmware new "$work/new" >/dev/null
version=$(sed -n 's/^version=//p' "$work/old/manifest")

"$bin/lum_fota_pack" create --old "$work/old" --new "$work/new" -o "$work/package" >"$work/create.log" 2>&1 ||
  fail "create exited $?: $(cat "$work/create.log")"

rc=0
"$bin/lum_fota_pack" list "$work/package" --json >"$work/list.json" || rc=$?
[ "$rc" = 0 ] || fail "list exited $rc"
jq -e '.ok and .checksum.ok and .header.magic_ok and (.entries | length) > 0 and
       all(.entries[]; .payload_inside)' "$work/list.json" >/dev/null || fail "list: $(cat "$work/list.json")"

rc=0
"$bin/lum_fota_pack" verify "$work/package" --version "$version" --json >"$work/verify.json" || rc=$?
[ "$rc" = 0 ] || fail "verify for $version exited $rc"
jq -e '.verdict == "PASSED" and .agent_accepts and all(.checks[]; .ok)' "$work/verify.json" >/dev/null ||
  fail "verify: $(cat "$work/verify.json")"
# A device on another version refuses it, and the version check says so.
rc=0
"$bin/lum_fota_pack" verify "$work/package" --version LUM_V9.9.9 --json >"$work/other.json" || rc=$?
[ "$rc" = 1 ] || fail "verify for another version exited $rc"
jq -e '.verdict == "FAILED" and ([.checks[] | select(.ok | not) | .check] == ["version"])' "$work/other.json" \
  >/dev/null || fail "verify for another version: $(cat "$work/other.json")"

rc=0
"$bin/lum_fota_sim" sweep --firmware "$work/old" --package "$work/package" --new "$work/new" --points "$points" \
  --mode both --json >"$work/sweep.json" 2>"$work/sweep.err" || rc=$?
[ "$rc" = 0 ] || fail "sweep exited $rc: $(jq -c '[.modes[]?.not_converged[]? | {point, reason, reproduce}]' "$work/sweep.json")"
jq -e --argjson points "$points" '.all_converged and .exit_status == 0 and .write_points > 0 and
       ([.modes[].mode] == ["kill", "lose-unsynced"]) and
       all(.modes[]; .cut_points == $points and .converged == .cut_points and (.not_converged | length) == 0)' \
  "$work/sweep.json" >/dev/null || fail "sweep: $(cat "$work/sweep.json")"

"$bin/lum_fota_sim" init "$work/device" --firmware "$work/old" >/dev/null
"$bin/lum_fota_sim" place "$work/device" "$work/package" --firmware "$work/new" >/dev/null
rc=0
"$bin/lum_fota_sim" run "$work/device" --json >"$work/run.json" 2>/dev/null || rc=$?
[ "$rc" = 0 ] || fail "run exited $rc (3: old firmware, 4: mixed or not at rest)"
jq -e '.result == "new" and .rested and .status.holds == "new" and
       all(.status.items[]; .firmware == "new" or .firmware == "old=new")' "$work/run.json" >/dev/null ||
  fail "run: $(jq -c '.status.items' "$work/run.json")"

echo "release gate: PASSED: $(jq -r '"\(.write_points) write points, " + ([.modes[] | "\(.mode) \(.converged)/\(.cut_points)"] | join(", "))' "$work/sweep.json") converged; the device runs the new firmware"
