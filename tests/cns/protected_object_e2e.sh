#!/bin/sh
# A protected data object through a private pcscd and the shipped module,
# made, grown past its card file, found and deleted by PyKCS11 in separate
# processes (see tools/protected_object.py).
# usage: protected_object_e2e.sh QOR_CARDSIM MODULE
set -u
cardsim=$1 module=$2
here=$(cd "$(dirname "$0")" && pwd)
"$cardsim" --pcscd --content personalised -- sh -c '
  py=$1 m=$2
  for phase in make check delete; do
    /usr/bin/python3 "$py" "$m" $phase || exit 1
  done
' sh "$here/tools/protected_object.py" "$module"
