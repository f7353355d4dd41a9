#!/usr/bin/env bash
# An import holds its entries and a fixed amount, whatever the file holds.
# Under a 256 MiB limit of address space: a 4 GiB file (a hole after its
# first bytes) whose last field no line feed ever ends, in CSV and in JSON,
# is refused at the 1 MiB field bound with status 1 and nothing changes;
# 160 MiB of white space before a JSON file, and between its tokens, still
# import. Before, the whole file was held (and room made for its size), so
# each of these ended in "Out of memory".
# Needs a build without sanitizers: their allocator reserves far more
# address space than any limit here.
set -euo pipefail
bin=$(realpath "$1")
cli=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -m 700 res
printf 'bob\npw\npw\n5\n' | "$bin" >/dev/null
printf 'pw\nkept\n' | "$cli" --password-fd 0 add Kept kim --passphrase-fd 0 >/dev/null
before=$(cksum <res/manager.dat)
readonly limit=262144 # KiB
failed=0

run() { # moltenbox-cli's arguments; what it writes, on either stream
  (ulimit -v "$limit" && "$cli" --password-fd 0 "$@") 2>&1
}

refused() { # $1: file, $2: its stop
  local out status=0
  out=$(run import "$1" </dev/null) || status=$?
  local want="moltenbox-cli: $1 $2; nothing was imported"
  if [ "$status" != 1 ] || [ "$out" != "$want" ]; then
    echo "$1: status $status: $out"
    failed=$((failed + 1))
  fi
  [ "$(cksum <res/manager.dat)" = "$before" ] || { echo "$1: the vault changed"; exit 1; }
}

imported() { # $1: file
  local out status=0
  out=$(printf 'pw\n' | run import "$1") || status=$?
  local want="Imported 1 entry from $1 (MOLTENBOX JSON); the vault it replaced is kept as"
  want+=" manager.dat.before-import-"
  if [ "$status" != 0 ] || [[ "$out" != "$want"[0-9]*" beside res/manager.dat" ]]; then
    echo "$1: status $status: $out"
    failed=$((failed + 1))
  fi
}

blanks() { head -c "$1" /dev/zero | tr '\0' "$2"; }

printf 'name,user,passphrase\nA,a,' >endless.csv
truncate -s 4G endless.csv
refused endless.csv "line 2: a field is longer than the program's line bound"

{ printf '{"entries":[{"name":"A","user":"a","passphrase":"'; blanks 2097152 x; } >endless.json
truncate -s 4G endless.json
refused endless.json "line 1: a field is longer than the program's line bound (\"passphrase\")"

entry='{"name":"W","user":"w","passphrase":"p"}'
entry2='{"name":"X","user":"x","passphrase":"p"}'
{ blanks 167772160 ' '; printf '{"entries":[%s]}\n' "$entry"; } >before.json
imported before.json
rm before.json
{ printf '{"entries":['; blanks 167772160 '\n'; printf '%s]}\n' "$entry2"; } >between.json
imported between.json

[ "$failed" = 0 ] || { echo "$failed failed"; exit 1; }
echo "4 passed, 0 failed"
