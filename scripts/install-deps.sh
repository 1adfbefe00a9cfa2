#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, and
# the PKCS#11 clients the end-to-end tests drive. Safe to run again: when
# everything is there it only asks dpkg once and touches nothing.
set -euo pipefail
PACKAGES=(
  # build and unit tests
  cmake g++ make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libpcsclite-dev libp11-kit-dev
  # a private pcscd with a virtual reader for the simulated card
  pcscd vsmartcard-vpcd
  # PKCS#11 clients of the end-to-end tests
  opensc gnutls-bin p11-kit libnss3-tools python3-pykcs11 openssl
  # fuzzing
  clang libclang-rt-14-dev
)
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null |
  awk '$NF == "installed" && $(NF-1) == "ok" { print $1 }' || true)"
missing=()
for p in "${PACKAGES[@]}"; do
  grep -qx "$p" <<<"$installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ] || [ "${QOR_FORCE_APT_UPDATE:-0}" = 1 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi
