#!/usr/bin/env bash
# Every test: the native build (engine, simulated device, pseudo-terminal runs, the installed
# command line) under the sanitizers, the clang build and the static analysers, the Debian
# package, then the Windows build and its tests under Wine.
# The tests spend most of their time waiting on devices, time limits and Wine: they run several
# at once (the test presets' jobs), and the compilers' work (the Windows build, the clang build
# and the analysers, the package) runs beside the native tests and the Windows tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh
results=$root/build/test-results
rm -rf "$results"
mkdir -p "$results"

# The ten tests that took longest, from every ctest run's JUnit report: where the time went.
slowest() {
  python3 - "$results"/*.xml <<'PY'
import sys
import xml.etree.ElementTree as ET
cases = []
for path in sys.argv[1:]:
    for case in ET.parse(path).getroot().iter("testcase"):
        cases.append((float(case.get("time", 0)), case.get("name"), case.get("status", "")))
cases.sort(reverse=True)
print("test: the slowest ten of %d tests (%.0f s of tests in all)" % (len(cases), sum(c[0] for c in cases)))
for seconds, name, status in cases[:10]:
    print("  %7.1f s  %s%s" % (seconds, name, "" if status in ("run", "") else "  (%s)" % status))
PY
}
started=$(date +%s)
builds=""
finish() {
  local status=$?
  if [ -n "$builds" ]; then kill "$builds" 2>/dev/null || true; fi
  if compgen -G "$results/*.xml" >/dev/null; then slowest; fi
  echo "test: $(($(date +%s) - started)) s, exit code $status"
  exit $status
}
trap finish EXIT

echo "test: native build"
cmake --preset native >/dev/null
cmake --build --preset native

echo "test: beside the tests: Windows build, clang build and static analysis, Debian package (build/test-results/builds.log)"
(
  cmake --preset windows -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  cmake --build --preset windows
  touch "$results/windows-built"
  echo "test: clang build and static analysis"
  scripts/analyse.sh
  echo "test: Debian package"
  scripts/package.sh --check
) >"$results/builds.log" 2>&1 &
builds=$!

echo "test: native tests"
failed=()
ctest --preset native --output-junit "$results/native.xml" || failed+=("native tests")

# The Windows tests need the Windows build; the analysis and the package go on beside them.
while [ ! -e "$results/windows-built" ] && kill -0 "$builds" 2>/dev/null; do sleep 1; done
if [ -e "$results/windows-built" ]; then
  echo "test: Windows tests under Wine"
  # The Windows half is half of the tests: when it cannot run, the whole run fails.
  TEST_RESULTS=$results scripts/windows_tests.sh || failed+=("Windows tests")
fi
status=0
wait "$builds" || status=$?
builds=""
if [ $status -ne 0 ]; then
  failed+=("the builds beside the tests")
  echo "test: the builds beside the tests failed (exit code $status):"
  tail -n 40 "$results/builds.log"
else
  grep -E '^(test|analyse|package):' "$results/builds.log"
fi
if [ ${#failed[@]} -ne 0 ]; then
  echo "test: FAILED: ${failed[*]}"
  exit 1
fi
echo "test: all passed"
