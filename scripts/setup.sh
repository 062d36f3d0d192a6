#!/usr/bin/env bash
# Installs what building and testing need, if it is missing (Debian, as root or with sudo).
#   scripts/setup.sh [PACKAGE...]   only these packages (scripts/release.sh names its own)
#   scripts/setup.sh --native-build only what the native build needs: scripts/test.sh installs
#                                   these first and the rest while the native build runs
set -euo pipefail

packages=(cmake make g++ googletest libgtest-dev python3 dpkg-dev
          g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64 xvfb xdotool imagemagick)
# Second opinions: clang, clang-tidy and cppcheck (scripts/analyse.sh).
packages+=(clang clang-tidy cppcheck)
# The plant database: ODBC (unixODBC), the PostgreSQL driver, and a server for its tests.
packages+=(postgresql odbc-postgresql unixodbc-dev unixodbc)
# The plant database's dashboard: its HTTP server library, and pkg-config to find it.
packages+=(libcpp-httplib-dev pkg-config)
# Releases: the Arm binutils convert HEX, S-record and ELF images; osslsigncode signs.
packages+=(binutils-arm-none-eabi osslsigncode openssl)
# The releases' compiler cache (scripts/release.sh).
packages+=(ccache)
# The dashboard page's browser tests: headless Chromium driven through Selenium.
packages+=(chromium chromium-driver python3-selenium)
# Wine's Marlett font: without it the caption's buttons draw as letters in screenshots.
packages+=(fonts-wine)
if [ "${1:-}" = --native-build ]; then
  packages=(cmake make g++ googletest libgtest-dev python3 unixodbc-dev)
elif [ $# -gt 0 ]; then
  packages=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
