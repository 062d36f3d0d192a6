#!/usr/bin/env bash
# Builds the Debian package of firmware-update (release preset) and lists what it holds.
#   scripts/package.sh           build/release/firmware-update_VERSION_ARCH.deb
#   scripts/package.sh --check   then also install it with dpkg -i, run what it installed,
#                                and remove it again (needs root or sudo)
set -euo pipefail
cd "$(dirname "$0")/.."

echo "package: building"
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
rm -f build/release/firmware-update_*.deb
log=$(cd build/release && cpack -G DEB 2>&1) || { echo "$log" >&2; exit 1; }
deb=$(ls build/release/firmware-update_*.deb)
echo "package: $deb"
contents=$(dpkg-deb -c "$deb")
echo "$contents"
for f in ./usr/bin/firmware-update ./usr/share/man/man1/firmware-update.1 ./usr/share/firmware-update/schema.sql; do
  grep -q " $f\$" <<<"$contents" || { echo "package: $f is missing" >&2; exit 1; }
done
# --database loads the ODBC driver manager: the package must bring its runtime library.
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: depends on $depends"
grep -q "libodbc2" <<<"$depends" || { echo "package: no dependency on libodbc2 (unixODBC)" >&2; exit 1; }
[ "${1:-}" = --check ] || exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if dpkg-query -W -f='${Status}' firmware-update 2>/dev/null | grep -q "install ok installed"; then
  echo "package: firmware-update is installed on this machine already; not touching it" >&2
  exit 1
fi
trap '$sudo dpkg -r firmware-update >/dev/null' EXIT
$sudo dpkg -i "$deb" >/dev/null
version=$(dpkg-deb -f "$deb" Version)
[ "$(/usr/bin/firmware-update --version)" = "firmware-update $version" ]
dpkg -L firmware-update | grep -qx /usr/share/man/man1/firmware-update.1
/usr/bin/firmware-update --list >/dev/null
echo "package: dpkg -i installed firmware-update $version; removed again"
