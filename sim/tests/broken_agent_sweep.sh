#!/bin/sh
# A sweep must still report the cut points that do not converge when their
# outcome is taken from an equal device after the cut. The old firmware's
# agent is a wrapper around the real one that breaks a resumed update: a
# verify run that finds an earlier verify's mark leaves a stray image file
# (the clean update verifies once and is untouched). Cuts inside the first
# verify run then cannot converge, and in kill mode some of them leave the
# same device as a neighbour.
#
#   broken_agent_sweep.sh BIN_DIR    (lum_fota_sim_fixture, powercut_sweep, lum_fota_reco)
set -eu
bin=$1
work=$(mktemp -d "${LUM_SWEEP_DIR:-${TMPDIR:-/tmp}}/lum_broken_agent.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bin/lum_fota_sim_fixture" firmware old "$work/old"
"$bin/lum_fota_sim_fixture" firmware new "$work/new"
cat > "$work/old/lum_fota_reco" <<WRAP
#!/bin/sh
mark="\$LUM_FOTA_ROOT/cache/lum_fota/verify-mark"
if [ "\$1" = verify ]; then
  [ -e "\$mark" ] && : > "\$LUM_FOTA_ROOT/mnt/imagefs/stray.bin"
  : > "\$mark"
fi
exec "$bin/lum_fota_reco" "\$@"
WRAP
chmod 755 "$work/old/lum_fota_reco"
"$bin/lum_fota_sim_fixture" package --old "$work/old" --new "$work/new" -o "$work/package"
set +e
"$bin/powercut_sweep" --mode kill --points 3 --neighbours 30 --jobs "$(nproc)" \
  --old "$work/old" --new "$work/new" --package "$work/package" > "$work/out" 2> "$work/err"
rc=$?
set -e
cat "$work/out"
fail() { echo "broken agent sweep: $*" >&2; tail -40 "$work/err" >&2; exit 1; }
[ "$rc" = 1 ] || fail "exit status $rc, not 1"
grep -q "not converged: [0-9]" "$work/out" || fail "no point reported as not converging"
grep -q "^result: mixed" "$work/err" || fail "the failing points do not end mixed (the stray image)"
grep -q "^(after the cut, the device equals the one after the cut at " "$work/err" ||
  fail "no failing point took its outcome from an equal device"
echo "broken agent sweep: PASSED: the points the broken agent spoils are reported, also those taken from an equal device"
