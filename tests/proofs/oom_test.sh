#!/usr/bin/env bash
# A passphrase too large for the memory available is refused, whether the
# generator or the save runs out, and the vault file keeps its previous bytes.
# Needs a build without sanitizers: their allocator dies instead of throwing.
set -euo pipefail
bin=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -m 700 res
printf 'bob\npw\npw\n3\nSmall\nme\ncustom\nsmall\n5\n' | "$bin" >/dev/null
before=$(cksum < res/manager.dat)

check() {  # $1: virtual memory limit in KiB, $2: passphrase size
  local out
  out=$(printf 'bob\npw\n3\nHuge\nme\ngenerate\n%s\ny\ny\n1\n5\n' "$2" |
    (ulimit -v "$1"; "$bin"))
  grep -q 'ERROR: Not enough memory for a password of that size!' <<<"$out" ||
    { echo "no memory error for limit $1, size $2"; exit 1; }
  if grep -q -e 'Saved' -e 'Successfully added' -e 'Huge' <<<"$out"; then
    echo "entry created for limit $1, size $2"; exit 1
  fi
  [ "$(cksum < res/manager.dat)" = "$before" ] || { echo "vault changed"; exit 1; }
  [ -z "$(ls -A res | grep -v -x -e .lock -e auth.dat -e auth.hash -e manager.dat)" ] ||
    { echo "stray file in res"; exit 1; }
}

check 1000000 4294967295  # the generator cannot allocate the passphrase
check 3000000 1500000000  # the passphrase fits, its encoding for the save does not
echo "1 passed, 0 failed"
