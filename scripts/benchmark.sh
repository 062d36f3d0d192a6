#!/usr/bin/env bash
# Prints the update's speed figures (see bench/benchmark.py) and the plant database's
# (bench/plant_database.py); never fails on a slow machine.
#   scripts/benchmark.sh [--program-ms MS] [--together N] [--no-wine] [--bench-units N] [--line-units N]
#   scripts/benchmark.sh --dashboard [--units N] [--requests N]   the dashboard's figures alone: its
#                                    answer times against 100,000 records (bench/dashboard.py), then
#                                    how long a fixture's change takes to show on the page
#                                    (bench/dashboard_page.py), the release build
#   scripts/benchmark.sh --units-only [--clean-units N] [--units N] [--seed N]   the figures for
#                                    telling units apart alone (bench/unit_identity.py): units per
#                                    hour with --unit-id-at and without, and a noisy line of 4
#                                    ports whose records are compared with devsim's report
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ "${1:-}" = --dashboard ]; then
  shift
  echo "benchmark: building the dashboard (release)"
  cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
  cmake --install build/release --prefix build/release/installed >/dev/null
  python3 bench/dashboard.py --prefix build/release/installed "$@"
  python3 bench/dashboard_page.py --prefix build/release/installed
  exit 0
fi
if [ "${1:-}" = --units-only ]; then
  shift
  echo "benchmark: building devsim (native) and firmware-update (release)"
  cmake --preset native >/dev/null && cmake --build --preset native --target devsim >/dev/null
  cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
  exec python3 bench/unit_identity.py --devsim build/native/devsim/devsim \
    --firmware-update build/release/cli/firmware-update "$@"
fi
echo "benchmark: building"
cmake --preset native >/dev/null && cmake --build --preset native >/dev/null
cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
cmake --preset windows >/dev/null && cmake --build --preset windows >/dev/null
python3 bench/benchmark.py --build-native build/native --build-release build/release \
  --build-windows build/windows "$@"
python3 bench/unit_identity.py --devsim build/native/devsim/devsim --firmware-update build/release/cli/firmware-update
# The plant database: a unit's end to its row, and a backlog of 10,000 records, for the Linux
# command (installed from the release build) and for firmware-update.exe under Wine.
cmake --install build/release --prefix build/release/installed >/dev/null
exec python3 bench/plant_database.py --prefix build/release/installed --devsim build/native/devsim/devsim \
  --windows-exe build/windows/cli/firmware-update.exe
