#!/usr/bin/env bash
# Installs what building and testing need, if it is missing (Debian, as root or with sudo).
#   scripts/setup.sh [PACKAGE...]   only these packages (scripts/release.sh names its own)
#   scripts/setup.sh --native-build only what the native build and its tests need: scripts/test.sh
#                                   installs these first and the rest while they run
#   scripts/setup.sh --windows-build the cross compilers and the compiler cache: the Windows build
#                                   begins once they are in, the rest installs beside it
set -euo pipefail

packages=(cmake ninja-build g++ googletest libgtest-dev python3 dpkg-dev
          g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64 xvfb xdotool imagemagick)
# The native build is clang's, with its sanitizers' runtime; g++ builds the Debian package.
# Second opinions: clang-tidy and cppcheck (scripts/analyse.sh).
packages+=(clang libclang-rt-dev clang-tidy cppcheck)
# The plant database: ODBC (unixODBC), the PostgreSQL driver, and a server for its tests.
packages+=(postgresql odbc-postgresql unixodbc-dev unixodbc)
# The plant database's dashboard: its HTTP server library (GNU libmicrohttpd), and pkg-config to find it.
packages+=(libmicrohttpd-dev pkg-config)
# Releases: the Arm binutils convert HEX, S-record and ELF images; osslsigncode signs.
packages+=(binutils-arm-none-eabi osslsigncode openssl)
# The releases' compiler cache (scripts/release.sh).
packages+=(ccache)
# The dashboard page's browser tests: headless Chromium driven through Selenium.
packages+=(chromium chromium-driver python3-selenium)
# Wine's Marlett font: without it the caption's buttons draw as letters in screenshots.
packages+=(fonts-wine)
if [ "${1:-}" = --native-build ]; then
  # With what its tests need but the browser (the page's tests install that themselves, waiting
  # for an install under way): the Arm binutils, ODBC and the PostgreSQL driver.
  packages=(cmake ninja-build clang libclang-rt-dev googletest libgtest-dev python3 unixodbc-dev
            libmicrohttpd-dev pkg-config binutils-arm-none-eabi unixodbc odbc-postgresql postgresql)
elif [ "${1:-}" = --windows-build ]; then
  packages=(cmake ninja-build python3 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 ccache)
elif [ $# -gt 0 ]; then
  packages=("$@")
fi

# One question to dpkg for them all: the releases and the tests ask this often.
# (It fails when it knows a package not at all: those are missing too.)
find_missing() {
  local installed p
  installed=" $({ dpkg-query -W -f='${Package}:${Status}\n' "${packages[@]}" 2>/dev/null || true; } |
    sed -n 's/:install ok installed$//p' | tr '\n' ' ') "
  missing=()
  for p in "${packages[@]}"; do
    [[ $installed == *" $p "* ]] || missing+=("$p")
  done
}
find_missing
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
# One install at a time: a second one (the page's tests, a release, the Wine prefix) waits for
# the one under way, then installs what that one did not.
exec 9>"${TMPDIR:-/tmp}/firmware-update-setup-$(id -u).lock"
flock 9
find_missing
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
# Wine's recommendations are the libraries its X11 driver and ODBC load by themselves: they come
# with it. The others' (printing, Samba and desktop services for Chromium, Ghostscript for
# ImageMagick, ...) serve nothing here, and were two thirds of a fresh machine's packages.
plain=() recommended=()
for p in "${missing[@]}"; do
  case $p in
    wine | wine64) recommended+=("$p") ;;
    *) plain+=("$p") ;;
  esac
done
apt_install() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null; }
if [ ${#plain[@]} -gt 0 ]; then
  apt_install --no-install-recommends "${plain[@]}"
fi
if [ ${#recommended[@]} -gt 0 ]; then
  apt_install "${recommended[@]}"
fi
