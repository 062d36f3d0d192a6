#!/usr/bin/env bash
# Second opinions on the code: clang-tidy (checks in .clang-tidy) and cppcheck over the code of
# the tool, the command line, the dashboard and the simulated device, on both platforms. Any
# finding fails it. (clang's own warnings, as errors, come from the native build, which is
# clang's; g++'s from the Windows build and the Debian package's.)
set -euo pipefail
cd "$(dirname "$0")/.."

# The POSIX sources are analysed with the compile commands of the native build, the Windows
# sources with those of the mingw build; configured here when they are not yet. Generated
# headers (the embedded image) come from the builds: scripts/test.sh runs this once they are done.
# (Not configured again when they are: a configure rewrites the files ctest reads, while the tests
# run beside.)
[ -e build/native/compile_commands.json ] || cmake --preset native >/dev/null
[ -e build/windows/compile_commands.json ] || cmake --preset windows -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

# The code that ships, and the simulated device; not the tests.
posix=(engine/*.cpp image/image_check.cpp image/image_fill.cpp image/check_image_main.cpp image/firmware_file.cpp
       serial/port_posix.cpp serial/port_list_posix.cpp serial/port_access.cpp serial/port_name.cpp serial/read_end.cpp
       devsim/*.cpp)
for file in cli/*.cpp records/*.cpp database/*.cpp; do [[ $file == *_win32.cpp ]] || posix+=("$file"); done
# The dashboard is Linux's alone.
posix+=(dashboard/*.cpp)
windows=(ui/*.cpp serial/port_win32.cpp serial/serial_port.cpp serial/port_list_win32.cpp serial/ftdi_latency_win32.cpp
         image/load_image.cpp)
# The command line's own sources are in both builds; only its *_posix.cpp are not Windows'.
for file in cli/*.cpp records/*.cpp database/*.cpp; do [[ $file == *_posix.cpp ]] || windows+=("$file"); done

# The two platforms' checks run side by side, one a core; each one's report is shown whole, after
# it has ended. clang-tidy counts the warnings it hid in system headers on stderr: only findings
# are shown.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
side_by_side() {
  local status=0 first=0
  "$1" >"$reports/1" 2>&1 &
  local pid=$!
  "$2" >"$reports/2" 2>&1 || status=$?
  wait "$pid" || first=$?
  grep -hv '^[0-9]* warnings generated\.$' "$reports/1" "$reports/2" || true
  [ "$first" -eq 0 ] && [ "$status" -eq 0 ]
}
tidy_posix() { clang-tidy --quiet -p build/native "${posix[@]}"; }
tidy_windows() { clang-tidy --quiet -p build/windows --extra-arg=--target=x86_64-w64-mingw32 "${windows[@]}"; }
echo "analyse: clang-tidy"
side_by_side tidy_posix tidy_windows

echo "analyse: cppcheck"
# Turned off, each for its reason:
#   cstyleCast        plain procedural code casts malloc's result and Win32 handles the C way
#   memsetClassFloat  records with rates are zeroed by memset: all-zero bits are 0.0 in IEEE 754
#   missingIncludeSystem  the system's headers are the compilers' business, not cppcheck's
common=(--quiet --std=c++17 --enable=warning,style,performance,portability --error-exitcode=1 --inline-suppr
        --suppress=cstyleCast --suppress=memsetClassFloat --suppress=missingIncludeSystem
        -I engine -I image -I serial -I devsim -I records -I database -I cli -I dashboard)
cppcheck_posix() { cppcheck "${common[@]}" --platform=unix64 -U_WIN32 "${posix[@]}"; }
cppcheck_windows() { cppcheck "${common[@]}" --platform=win64 -D_WIN32 -DWIN32 -DWIN32_LEAN_AND_MEAN -I ui -I resources "${windows[@]}"; }
side_by_side cppcheck_posix cppcheck_windows
echo "analyse: no findings"
