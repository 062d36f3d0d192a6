#!/usr/bin/env bash
# Builds the Debian package of firmware-update (release preset) and lists what it holds: the
# command, and the plant database's dashboard with its systemd service (installed, not enabled).
#   scripts/package.sh           build/release/firmware-update_VERSION_ARCH.deb, its files, its
#                                dependencies and recommendations, its copyright file's format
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
unit=firmware-update-dashboard.service
for f in ./usr/bin/firmware-update ./usr/share/man/man1/firmware-update.1 ./usr/share/firmware-update/schema.sql \
         ./usr/bin/firmware-update-dashboard ./usr/share/man/man1/firmware-update-dashboard.1 \
         ./usr/lib/systemd/system/$unit ./usr/share/doc/firmware-update/copyright; do
  grep -q " $f\$" <<<"$contents" || { echo "package: $f is missing" >&2; exit 1; }
done
# The dashboard's service is not enabled: no link into a .wants folder, no script that enables it.
if grep -q "\.wants/" <<<"$contents"; then echo "package: a service is enabled by a .wants link" >&2; exit 1; fi
scripts=$(mktemp -d)
dpkg-deb -e "$deb" "$scripts"
if grep -rlE "systemctl|deb-systemd" "$scripts" >/dev/null 2>&1; then
  echo "package: a maintainer script starts or enables a service" >&2; rm -rf "$scripts"; exit 1
fi
rm -rf "$scripts"
# --database loads the ODBC driver manager: the package must bring its runtime library.
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: depends on $depends"
grep -q "libodbc2" <<<"$depends" || { echo "package: no dependency on libodbc2 (unixODBC)" >&2; exit 1; }
grep -q "libmicrohttpd" <<<"$depends" || { echo "package: no dependency on libmicrohttpd (the dashboard)" >&2; exit 1; }
# The plant database's server is PostgreSQL: its ODBC driver is recommended, not required (a bench
# without --database needs none).
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "package: recommends $recommends"
grep -qw "odbc-postgresql" <<<"$recommends" || { echo "package: odbc-postgresql is not recommended" >&2; exit 1; }
# The copyright file in Debian's machine-readable format: its Format line first, then every
# paragraph naming files with a licence.
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/firmware-update/copyright)
[ "$(head -n 1 <<<"$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  { echo "package: the copyright file does not start with its Format line" >&2; exit 1; }
awk -v RS= '/(^|\n)Files:/ && !/\nCopyright:/ { exit 1 } /(^|\n)Files:/ && !/\nLicense:/ { exit 1 }' <<<"$copyright" ||
  { echo "package: a Files paragraph of the copyright file lacks its Copyright or License" >&2; exit 1; }
grep -q "^Files: \*$" <<<"$copyright" || { echo "package: the copyright file says nothing of the package's own files" >&2; exit 1; }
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
[ "$(/usr/bin/firmware-update-dashboard --version)" = "firmware-update-dashboard $version" ]
dpkg -L firmware-update | grep -qx /usr/share/man/man1/firmware-update-dashboard.1
dpkg -L firmware-update | grep -qx /usr/lib/systemd/system/$unit
dpkg -L firmware-update | grep -qx /usr/share/doc/firmware-update/copyright
if ls /etc/systemd/system/*.wants/$unit >/dev/null 2>&1; then
  echo "package: installing enabled $unit" >&2; exit 1
fi
if command -v systemctl >/dev/null && systemctl is-enabled "$unit" 2>/dev/null | grep -qx enabled; then
  echo "package: installing enabled $unit" >&2; exit 1
fi
echo "package: dpkg -i installed firmware-update $version (the dashboard's service installed, not enabled); removed again"
