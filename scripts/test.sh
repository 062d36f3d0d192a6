#!/usr/bin/env bash
# Every test: the native build (engine, simulated device, pseudo-terminal runs, the installed
# command line) under the sanitizers, the clang build and the static analysers, the Debian
# package, then the Windows build and its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

echo "test: native build and tests"
cmake --preset native >/dev/null
cmake --build --preset native
ctest --preset native

echo "test: clang build and static analysis"
scripts/analyse.sh

echo "test: Debian package"
scripts/package.sh --check

echo "test: Windows build and tests under Wine"
cmake --preset windows >/dev/null
cmake --build --preset windows
# The Windows half is half of the tests: when it cannot run, the whole run fails.
scripts/windows_tests.sh
