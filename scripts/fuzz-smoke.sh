#!/bin/sh
# Builds the storage fuzzers with clang and runs each for a few seconds
# (FUZZ_SECONDS, default 5) from its seed corpus; fails when one finds a crash.
set -eu
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD_DIR:-build/fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DQOR_BUILD_FUZZERS=ON -DQOR_BUILD_TESTS=OFF \
  -DQOR_BUILD_BENCHMARKS=OFF -DQOR_FUZZ_SECONDS="${FUZZ_SECONDS:-5}" >/dev/null
targets=$(sed -n 's/^set(QOR_FUZZERS \(.*\))$/\1/p' fuzz/CMakeLists.txt)
for t in $targets; do
  cmake --build "$build" -j4 --target "fuzz_$t"
done
(cd "$build" && ctest -L fuzz --output-on-failure)
