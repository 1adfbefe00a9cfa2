#!/usr/bin/env bash
# Installs what is missing, builds the module and runs the demo.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
bash "$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$ROOT/build/demo" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_BUILD_TESTS=OFF
cmake --build "$ROOT/build/demo" -j "$(nproc)"
echo "Built $ROOT/build/demo/libqorpkcs11.so"
echo "The card demo (a simulated CNS card in a virtual reader, listed by a PKCS#11 client) is not available yet."
