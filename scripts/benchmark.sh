#!/usr/bin/env bash
# Prints the update's speed figures (see bench/benchmark.py); never fails on a slow machine.
#   scripts/benchmark.sh [--program-ms MS] [--together N] [--no-wine] [--bench-units N] [--line-units N]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "benchmark: building"
cmake --preset native >/dev/null && cmake --build --preset native >/dev/null
cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
cmake --preset windows >/dev/null && cmake --build --preset windows >/dev/null
exec python3 bench/benchmark.py --build-native build/native --build-release build/release \
  --build-windows build/windows "$@"
