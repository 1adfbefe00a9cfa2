# Checks of a client script's transcript, sourced by the end-to-end scripts.
# The transcript ($out) is cut into sections by lines "== NAME"; a check
# looks only inside its section, and a failed one sets fail=1 so the script
# can go on and report every miss before it exits with $fail.
fail=0
section() { sed -n "/^== $1\$/,/^== /p" "$out"; }
expect() {
  if ! section "$1" | grep -q -- "$2"; then
    echo "missing in $1: $2"
    fail=1
  fi
}
refuse() {
  if section "$1" | grep -q -- "$2"; then
    echo "unexpected in $1: $2"
    fail=1
  fi
}
