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

run_build plain -DQOR_SANITIZE=OFF
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  run_build sanitize -DQOR_SANITIZE=ON

# The storage codecs' fuzzers, a few seconds each, where clang is installed.
if command -v clang++ >/dev/null 2>&1; then
  echo "=== fuzz smoke"
  "$ROOT/scripts/fuzz-smoke.sh" || status=1
fi

exit "$status"
