#!/bin/sh
# What a release engineer installs: `cmake --install` into a staging directory
# gives the three programs and their man pages, and the Debian package that
# cpack makes holds the same, with the project version, depends on the package
# of every library its programs link, and its lum_fota_pack prints that
# version. (The package is left uncompressed here: the check is about what it
# holds, and a debug or sanitizer build is large.)
#   check_install.sh BUILD_DIR VERSION CMAKE CPACK
set -eu
build=$1
version=$2
cmake=$3
cpack=$4
scratch=$(mktemp -d /tmp/lum_fota_install.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "check_install: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$scratch/stage" >"$scratch/install.log" || fail "cmake --install failed: $(cat "$scratch/install.log")"
for f in bin/lum_fota_pack bin/lum_fota_sim bin/lum_fota_reco share/man/man1/lum_fota_pack.1 share/man/man1/lum_fota_sim.1; do
  [ -s "$scratch/stage/$f" ] || fail "cmake --install gave no $f"
done
for f in bin/lum_fota_pack bin/lum_fota_sim bin/lum_fota_reco; do
  [ -x "$scratch/stage/$f" ] || fail "$f is not executable"
done
# Each man page documents every subcommand, from its own --help.
grep -q '^\.SS sweep' "$scratch/stage/share/man/man1/lum_fota_sim.1" || fail "lum_fota_sim.1 has no sweep section"
grep -q '^\.SS create' "$scratch/stage/share/man/man1/lum_fota_pack.1" || fail "lum_fota_pack.1 has no create section"
grep -q "$version" "$scratch/stage/share/man/man1/lum_fota_pack.1" || fail "lum_fota_pack.1 does not name version $version"

(cd "$build" && "$cpack" -B "$scratch/deb" -D CPACK_DEBIAN_COMPRESSION_TYPE=none >"$scratch/cpack.log" 2>&1) || fail "cpack failed: $(cat "$scratch/cpack.log")"
deb=$(ls "$scratch"/deb/*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = lum-fota-tools ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version), not $version"
dpkg-deb -x "$deb" "$scratch/root"
for f in usr/bin/lum_fota_pack usr/bin/lum_fota_sim usr/bin/lum_fota_reco usr/share/man/man1/lum_fota_pack.1 usr/share/man/man1/lum_fota_sim.1; do
  [ -s "$scratch/root/$f" ] || fail "the package holds no /$f"
done
# Each library a packaged program needs comes from a package it depends on.
depends=$(dpkg-deb -f "$deb" Depends)
for f in lum_fota_pack lum_fota_sim lum_fota_reco; do
  program="$scratch/root/usr/bin/$f"
  for lib in $(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}'); do
    # A sanitizer build (asan, tsan) links its run-time; no shipped package is one.
    case "$lib" in libasan.so* | libubsan.so* | libtsan.so* | liblsan.so*) continue ;; esac
    # "lib => /path (address)", or "/path (address)" for the dynamic loader.
    path=$(ldd "$program" | awk -v lib="$lib" '$1 == lib && $3 ~ /^\// {print $3} $1 ~ ("/" lib "$") {print $1}')
    [ -n "$path" ] || fail "$f needs $lib, which is not installed here"
    # Debian's merged /usr: the package lists the library under /usr.
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null) ||
      fail "$f needs $path, which no installed package holds"
    package=${owner%%:*}
    case ", $depends," in
      *", $package,"*) ;;
      *) fail "$f needs $lib from $package, which the package does not depend on (Depends: $depends)" ;;
    esac
  done
done
out=$("$scratch/root/usr/bin/lum_fota_pack" --version)
case "$out" in
  "lum_fota_pack $version"*) ;;
  *) fail "the packaged lum_fota_pack --version prints \"$out\", not version $version" ;;
esac
out=$("$scratch/root/usr/bin/lum_fota_sim" --version)
case "$out" in
  "lum_fota_sim $version"*) ;;
  *) fail "the packaged lum_fota_sim --version prints \"$out\"" ;;
esac
echo "check_install: staging and $(basename "$deb") hold the three programs and their man pages; version $version"
