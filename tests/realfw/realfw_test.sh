#!/usr/bin/env bash
# One step of the real-firmware bench (see CMakeLists.txt here):
#   realfw_test.sh BIN_DIR CORPUS_DIR WORK_DIR corpus|create|update|sweep MODE
# corpus  builds (or finds cached) the old and new firmware of make_corpus.sh
# create  lum_fota_pack create between them: WORK_DIR/delta.package, timed;
#         the package must carry link records (the pair adds and retargets links)
# update  a simulated device with the old firmware takes the package and runs
#         until it rests: every row of status must read new (or old=new)
# sweep   an evenly spread power-cut sample of the update in mode MODE (kill or
#         lose-unsynced): LUM_SWEEP_POINTS points (default 24), all converging
set -euo pipefail
bin=$1 corpus=$2 work=$3 step=$4
mkdir -p "$work"
here=$(cd "$(dirname "$0")" && pwd)
package=$work/delta.package

case "$step" in
  corpus)
    "$here/make_corpus.sh" "$corpus"
    cat "$corpus/versions"
    ;;
  create)
    start=$(date +%s.%N)
    "$bin/lum_fota_pack" create --old "$corpus/old" --new "$corpus/new" -o "$package"
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" -v b="$(stat -c %s "$package")" 'BEGIN {printf "realfw create: %d bytes in %.1f s\n", b, e - s}' 
    "$bin/lum_fota_pack" list "$package" >"$work/list.txt"
    links=$(grep -c '^    link ' "$work/list.txt" || true)
    echo "realfw create: $links link records"
    [ "$links" -gt 0 ] || { echo "realfw: the package carries no link record" >&2; exit 1; }
    ;;
  update)
    dev=$work/device
    rm -rf "$dev"
    "$bin/lum_fota_sim" init "$dev" --firmware "$corpus/old"
    "$bin/lum_fota_sim" place "$dev" "$package" --firmware "$corpus/new"
    "$bin/lum_fota_sim" run "$dev"
    "$bin/lum_fota_sim" status "$dev" >"$work/status.txt"
    cat "$work/status.txt"
    # Every partition, image, the tree and the agent hold the new firmware.
    rows=$(awk '/partition \/ image/ {t=1; next} t && NF == 0 {exit} t' "$work/status.txt")
    bad=$(printf '%s\n' "$rows" | awk '$NF != "new" && $NF != "old=new"')
    if [ -n "$bad" ]; then
      echo "realfw: not new after the update:" >&2
      printf '%s\n' "$bad" >&2
      exit 1
    fi
    printf '%s\n' "$rows" | grep -q "^  rootfs tree .* new$" || { echo "realfw: no tree row" >&2; exit 1; }
    echo "realfw update: $(printf '%s\n' "$rows" | wc -l) rows new"
    rm -rf "$dev"
    ;;
  sweep)
    mode=$5
    jobs=$(nproc)
    "$bin/powercut_sweep" --mode "$mode" --points "${LUM_SWEEP_POINTS:-24}" --jobs "$jobs" \
      --old "$corpus/old" --new "$corpus/new" --package "$package" | sed 's/^powercut sweep/realfw powercut sweep/'
    ;;
  *)
    echo "usage: realfw_test.sh BIN_DIR CORPUS_DIR WORK_DIR corpus|create|update|sweep MODE" >&2
    exit 2
    ;;
esac
