#!/usr/bin/env bash
# Every test: the native build (engine, simulated device, pseudo-terminal runs, the installed
# command line; clang, under the sanitizers), the static analysers, the Debian package (g++),
# then the Windows build and its tests under Wine.
# The tests spend most of their time waiting on devices, time limits and Wine: they run several
# at once (the test presets' jobs), and the compilers' work (the Windows build, the analysers,
# the package) runs beside the native tests and the Windows tests. The longest Windows tests,
# the releases (the first one also builds both executables again and compares them byte for
# byte), start as soon as the two executables are built, and the Windows tests' Wine prefix is
# made during the Windows build. The processors are busy from the first minute to the last: what
# shortens the run is less work, not another order.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

results=$root/build/test-results
# The run's time counts from here, the installs included.
started=$(date +%s)
rm -rf "$results"
mkdir -p "$results"
# On a fresh machine the packages take minutes: what the native build and its tests need is
# installed first, the rest (Wine, the cross compilers, the analysers, the browser) while they
# run (the builds beside the tests begin with it; the page's tests wait for their browser).
scripts/setup.sh --native-build
# The tests' python3 is Debian's, which scripts/setup.sh installs (the page's tests use its
# selenium). A version manager's shim found first on PATH (pyenv's is a bash script that starts a
# dozen processes: 0.4 s of processor time for each of the run's hundreds of python3 starts, where
# the interpreter takes 0.04 s) is stepped around.
if [ -x /usr/bin/python3 ] && [ "$(command -v python3)" != /usr/bin/python3 ]; then
  mkdir -p "$root/build/bin"
  ln -sfn /usr/bin/python3 "$root/build/bin/python3"
  export PATH=$root/build/bin:$PATH
fi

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
# Each stage's line says when it began, in seconds from the start: where the time went.
say() { echo "test: [$(($(date +%s) - started)) s] $*"; }
jobs_beside=()
finish() {
  local status=$?
  for job in "${jobs_beside[@]}"; do kill "$job" 2>/dev/null || true; done
  python3 tests/e2e/e2e.py stop --prefix "$prefix" 2>/dev/null || true
  if compgen -G "$results/*.xml" >/dev/null; then slowest; fi
  echo "test: $(($(date +%s) - started)) s, exit code $status"
  exit $status
}
prefix=$root/build/windows/wine-prefix
trap finish EXIT

# The Windows build fills the releases' compiler cache (scripts/release.sh's, with the build
# folder as CCACHE_BASEDIR as there): the releases then compile only what holds their image or
# version. The executables first, so that the releases, the longest tests, start while the test
# programs are still being built. The analysers are on no test's way: they yield the processors
# to the rest.
say "beside the tests: the packages, Windows build, static analysis (build/test-results/builds.log)"
(
  scripts/setup.sh --windows-build >"$results/setup.log" 2>&1 ||
    { cat "$results/setup.log"; say "installing the cross compilers failed"; exit 1; }
  # The rest (Wine, the browser, ...) while the Windows build runs; the Wine prefix waits for it.
  (
    if scripts/setup.sh >>"$results/setup.log" 2>&1; then touch "$results/installed"; else
      touch "$results/install-failed"; exit 1; fi
  ) &
  rest=$!
  # The native build first: the native tests wait for it.
  while [ ! -e "$results/native-built" ] && kill -0 $$ 2>/dev/null; do sleep 1; done
  export CCACHE_DIR=${CCACHE_DIR:-$root/build/release-windows/ccache} CCACHE_BASEDIR=$root/build/windows CCACHE_DEPEND=1
  launchers=()
  if command -v ccache >/dev/null; then
    launchers=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake --preset windows -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "${launchers[@]}" >/dev/null
  cmake --build --preset windows --target firmware_update firmware-update window_driver
  touch "$results/windows-executables-built"
  say "the executables built; the rest of the Windows build"
  cmake --build --preset windows
  touch "$results/windows-built"
  wait "$rest" || { cat "$results/setup.log"; say "installing the packages failed"; exit 1; }
  say "Windows build done; static analysis"
  nice -n 10 scripts/analyse.sh
  say "builds beside the tests done"
) >"$results/builds.log" 2>&1 &
builds=$!
jobs_beside+=("$builds")

# The releases, as soon as the executables are there; their compilers yield to the Windows build
# and to the tests that wait on devices and time limits.
(
  while [ ! -e "$results/windows-executables-built" ] && kill -0 "$builds" 2>/dev/null; do sleep 1; done
  [ -e "$results/windows-executables-built" ] || exit 1
  say "the releases"
  nice -n 5 ctest --test-dir build/windows/tests/release --output-on-failure -j2 \
    --output-junit "$results/windows-releases.xml"
  say "the releases done"
) >"$results/releases.log" 2>&1 &
releases=$!
jobs_beside+=("$releases")

# Waits, in a job beside the tests, until the installs beside are in; ends the job when they failed.
installs_in() {
  while [ ! -e "$results/installed" ] && [ ! -e "$results/install-failed" ] && kill -0 "$builds" 2>/dev/null; do
    sleep 1
  done
  [ -e "$results/installed" ] || { echo "test: the packages were not installed (build/test-results/setup.log)"; exit 1; }
}

# The Wine prefix of the Windows tests, made once Wine is installed, while the Windows build runs (a
# new one takes a while); scripts/windows_tests.sh finds it ready.
(
  installs_in
  python3 tests/e2e/e2e.py env --prefix "$prefix"
) >"$results/wine-prefix.log" 2>&1 &
prepared=$!
jobs_beside+=("$prepared")

# The Debian package (g++'s build of the command line and the dashboard, installed with dpkg -i
# and removed again) needs the installs alone: it starts once they are in, beside everything, and
# yields the processors to the rest. (Not after the analysis: its end was the run's, with a
# processor idle.)
(
  installs_in
  say "Debian package"
  nice -n 10 scripts/package.sh --check
  say "Debian package done"
) >"$results/package.log" 2>&1 &
package=$!
jobs_beside+=("$package")

say "native build"
cmake --preset native >/dev/null
cmake --build --preset native
touch "$results/native-built"
say "native tests"
failed=()
ctest --preset native --output-junit "$results/native.xml" || failed+=("native tests")

# The Windows tests need the Windows build; the analysis and the package go on beside them.
while [ ! -e "$results/windows-built" ] && kill -0 "$builds" 2>/dev/null; do sleep 1; done
wait "$prepared" || { failed+=("the Wine prefix"); cat "$results/wine-prefix.log"; }
if [ -e "$results/windows-built" ]; then
  say "Windows tests under Wine"
  # The Windows half is half of the tests: when it cannot run, the whole run fails.
  TEST_RESULTS=$results scripts/windows_tests.sh --without-releases || failed+=("Windows tests")
fi
# A job beside the tests: the summary lines of its log when it passed, the whole log when not.
collect() { # JOB NAME LOG SUMMARY-PATTERN
  local status=0
  wait "$1" || status=$?
  if [ $status -ne 0 ]; then
    failed+=("$2")
    cat "$3"
  else
    grep -E "$4" "$3"
  fi
}
collect "$releases" "the releases" "$results/releases.log" '^test:|Test *#|tests passed'
collect "$package" "the Debian package" "$results/package.log" '^(test|package):'
status=0
wait "$builds" || status=$?
jobs_beside=()
if [ $status -ne 0 ]; then
  failed+=("the builds beside the tests")
  echo "test: the builds beside the tests failed (exit code $status):"
  tail -n 40 "$results/builds.log"
else
  grep -E '^(test|analyse):' "$results/builds.log"
fi
if [ ${#failed[@]} -ne 0 ]; then
  say "FAILED: ${failed[*]}"
  exit 1
fi
say "all passed"
