#!/usr/bin/env bash
# The module's whole story on a simulated blank CNS card: installs what is
# missing, builds, starts a private pcscd with a virtual reader holding the
# card (its state kept in an image file) and runs real PKCS#11 clients
# through the life of a token. The host's own pcscd is left alone.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
START=$(date +%s.%N)
bash "$ROOT/scripts/install-deps.sh" >/dev/null
cmake -S "$ROOT" -B "$ROOT/build/demo" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$ROOT/build/demo" -j "$(nproc)" --target qorpkcs11 qor-cardsim >/dev/null
MODULE="$ROOT/build/demo/libqorpkcs11.so"
CARDSIM="$ROOT/build/demo/cardsim/qor-cardsim"
WORK="$(mktemp -d /tmp/qor-demo.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
echo "Module: $MODULE"
echo "Card:   a blank simulated CNS card (image $WORK/card.img), SO key of the factory: 11111111"
CLIENTS_START=$(date +%s.%N)
"$CARDSIM" --pcscd --content blank --image "$WORK/card.img" --counts "$WORK/counts.txt" -- \
  bash "$ROOT/scripts/demo-steps.sh" "$MODULE" "$WORK"
END=$(date +%s.%N)
echo
printf '== The clients and the card (pcscd start and stop included): %.1f s\n' "$(awk -v a="$CLIENTS_START" -v b="$END" 'BEGIN { print b - a }')"
echo "== Card commands served during the demo: $(tail -1 "$WORK/counts.txt" | awk '{print $2}')"
printf '== Demo finished in %.1f s (build included)\n' "$(awk -v a="$START" -v b="$END" 'BEGIN { print b - a }')"
