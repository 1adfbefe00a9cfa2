#!/usr/bin/env bash
# Installs what is missing, then builds the module twice (plain, and under
# AddressSanitizer + UBSan) and runs every test suite in both builds. Tests
# that need pcscd run it privately in their own mount namespace, so nothing on
# the host is disturbed.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
bash "$ROOT/scripts/install-deps.sh"
JOBS="${QOR_JOBS:-$(nproc)}"  # QOR_JOBS: parallel jobs, all cores by default
status=0

run_build() {
  local name="$1"; shift
  local dir="$ROOT/build/$name"
  echo "=== build: $name"
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j "$JOBS"
  echo "=== tests: $name"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 600) || status=1
}

run_build plain -DQOR_SANITIZE=OFF -DQOR_WARNINGS_AS_ERRORS=ON
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  run_build sanitize -DQOR_SANITIZE=ON

# Where clang is installed: the whole tree built with clang, warnings as
# errors, then the storage codecs' fuzzers for a few seconds each.
if command -v clang++ >/dev/null 2>&1; then
  echo "=== clang build and fuzz smoke"
  "$ROOT/scripts/fuzz-smoke.sh" || status=1
fi

exit "$status"
