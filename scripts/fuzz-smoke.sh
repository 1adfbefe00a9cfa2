#!/bin/sh
# The clang step of the test run: builds the whole tree (module, tests,
# benchmarks) with clang and warnings as errors, so the code stays clean under
# both compilers; then builds the storage fuzzers and runs each for a few
# seconds (FUZZ_SECONDS, default 5) from its seed corpus; fails when the clang
# build warns or a fuzzer finds a crash.
set -eu
cd "$(dirname "$0")/.."
jobs=${QOR_JOBS:-$(nproc)}
whole=${CLANG_BUILD_DIR:-build/clang}
CC=clang CXX=clang++ cmake -S . -B "$whole" -DQOR_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$whole" -j "$jobs"

build=${FUZZ_BUILD_DIR:-build/fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DQOR_BUILD_FUZZERS=ON -DQOR_BUILD_TESTS=OFF \
  -DQOR_BUILD_BENCHMARKS=OFF -DQOR_FUZZ_SECONDS="${FUZZ_SECONDS:-5}" >/dev/null
targets=$(sed -n 's/^set(QOR_FUZZERS \(.*\))$/\1/p' fuzz/CMakeLists.txt)
for t in $targets; do
  cmake --build "$build" -j "$jobs" --target "fuzz_$t"
done
(cd "$build" && ctest -L fuzz --output-on-failure)
