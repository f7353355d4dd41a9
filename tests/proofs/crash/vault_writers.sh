#!/usr/bin/env bash
# Other writers of the vault: another program that writes res/manager.dat
# while a session has it loaded, or cuts it short while it loads.
#
# 1. While a session waits at its menu, the vault is rewritten as a copy of
#    a backup, rsync --inplace, an editor or a sync client would: in place
#    with a smaller, a larger or an as large file, or replaced by a rename.
#    The session's next save must end in the fatal stop "Failed writing to
#    file: the vault file changed since this session loaded it" with status
#    101, print no "[Saved]", and leave the other writer's file byte for byte.
# 2. A vault of 2 000 000 entries is cut short at exact moments of its load
#    (before a read of it, and whenever the load lets memory go; a preloaded
#    shim, cut_vault.c, does it): every run must end by itself, with status
#    101 and a one-line message on standard error, never by a signal.
#
# usage: vault_writers.sh MOLTENBOX VAULT_TOOL
BIN=$1
TOOL=$2
source "$(dirname "$0")/lib.sh"

command -v cc >/dev/null || die "cc is not installed (scripts/bootstrap installs it)"
cc -shared -fPIC -O2 -Wall -Wextra -Werror -o "$work/cut_vault.so" "$(dirname "$0")/cut_vault.c" -ldl ||
  die "the shim does not build"

mkfifo "$work/in"
open_tick

# The vault as loaded, and other writers' versions: two of the same size as
# it (fields of the same lengths), one smaller, one larger.
base=$work/base
new_dir "$base"
session "$base" "$(login_lines)
$(create_lines github octocat 's3cret pass')
$(create_lines mail 'alice@example.org' 'pass two')
5
" || die "setting up the vault failed"
theirs() {
  local dir=$work/theirs-$1
  cp -a "$base" "$dir"
  : >"$dir/res/manager.dat"
  rm "$dir/res/manager.dat"
  shift
  session "$dir" "$(login_lines)
$*
5
" || die "making another writer's vault failed"
  cp "$dir/res/manager.dat" "$work/$(basename "$dir").dat"
}
theirs same "$(create_lines gitlab octocat 's3cret pasz')
$(create_lines mail 'alice@example.org' 'pass owt')"
theirs small "$(create_lines one '' '')"
theirs large "$(create_lines github octocat 's3cret pass')
$(create_lines mail 'alice@example.org' 'pass two')
$(create_lines shop bob 'hunter2 hunter2')"
[ "$(stat -c %s "$work/theirs-same.dat")" = "$(stat -c %s "$base/res/manager.dat")" ] ||
  die "the as-large vault is not as large"

runs=0
# writer NAME: what another program does to DIR/res/manager.dat.
writer() {
  local res=$2/res
  case $1 in
    smaller) cp "$work/theirs-small.dat" "$res/manager.dat" ;;
    larger) cp "$work/theirs-large.dat" "$res/manager.dat" ;;
    as-large) dd if="$work/theirs-same.dat" of="$res/manager.dat" conv=notrunc status=none ;;
    rename) cp "$work/theirs-same.dat" "$res/.sync.tmp" && mv "$res/.sync.tmp" "$res/manager.dat" ;;
  esac
}
for w in smaller larger as-large rename; do
  runs=$((runs + 1))
  tag="rewritten $w while the session waits at its menu"
  dir=$work/run
  rm -rf "$dir"
  cp -a "$base" "$dir"
  : >"$work/out"
  (cd "$dir" && exec "$BIN" <"$work/in" >"$work/out" 2>"$work/err") &
  pid=$!
  exec 3>"$work/in"
  login_lines >&3
  wait_for "$work/out" Quit "$pid" "$work/err"
  writer "$w" "$dir"
  cp "$dir/res/manager.dat" "$work/left.dat"
  printf '%s\n5\n' "$(create_lines shop bob 'hunter2 hunter2')" >&3
  exec 3>&-
  rc=0
  wait "$pid" || rc=$?
  [ "$rc" -eq 101 ] || fail "$tag: status $rc, not 101"
  [ "$(cat "$work/err")" = "Failed writing to file: the vault file changed since this session loaded it" ] ||
    fail "$tag: stderr was '$(head -c 300 "$work/err")'"
  ! grep -q 'Saved\|Successfully added' "$work/out" || fail "$tag: printed a saved or success line"
  cmp -s "$work/left.dat" "$dir/res/manager.dat" || fail "$tag: the other writer's vault was changed"
  left=$(stray "$dir")
  [ -z "$left" ] || fail "$tag: left in res/: ${left//$'\n'/ }"
done

# 2. A large vault cut short during its load.
big=$work/big
new_dir "$big"
"$TOOL" build "$big/res/manager.dat" 2000000 "$MASTER" || die "building the large vault failed"
size=$(stat -c %s "$big/res/manager.dat")
cp "$big/res/manager.dat" "$work/big.dat"
shim_env() {
  LD_PRELOAD="$work/cut_vault.so" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "$@"
}
(cd "$big" && login_lines | CUT_COUNT="$work/counts" shim_env "$BIN" >/dev/null 2>"$work/err") ||
  die "the large vault does not load: $(head -c 300 "$work/err")"
preads=$(awk '$1 == "pread" { print $2 }' "$work/counts")
madvises=$(awk '$1 == "madvise" { print $2 }' "$work/counts")
[ $((preads + madvises)) -gt 0 ] || die "no moment of the load was found to cut the vault at"

# Up to 12 moments of each kind, spread over the load, first and last too.
moments() {
  local n=$1 k
  [ "$n" -gt 0 ] || return 0
  for k in 0 1 2 3 4 5 6 7 8 9 10 11; do echo $((1 + k * (n - 1) / 11)); done | uniq
}
for kind in pread madvise; do
  count=$preads
  [ "$kind" = madvise ] && count=$madvises
  for at in $(moments "$count"); do
    for cut in 0 $((size / 2)); do
      runs=$((runs + 1))
      tag="cut to $cut bytes before $kind $at of $count"
      cp "$work/big.dat" "$big/res/manager.dat"
      rc=0
      (cd "$big" && login_lines | CUT_CALL=$kind CUT_AT=$at CUT_SIZE=$cut \
        CUT_PATH="$big/res/manager.dat" shim_env "$BIN" >/dev/null 2>"$work/err") || rc=$?
      if [ "$rc" -gt 128 ]; then
        fail "$tag: ended by signal $((rc - 128))"
      elif [ "$rc" -ne 101 ]; then
        fail "$tag: status $rc, not 101"
      elif [ "$(wc -l <"$work/err")" -ne 1 ] || ! grep -q '^Failed to buffer file\.: .' "$work/err"; then
        fail "$tag: stderr was '$(head -c 300 "$work/err")'"
      fi
    done
  done
done

echo "other writers of the vault: $runs trials ($preads reads, $madvises releases in a load), $failures failures, $(elapsed)"
[ "$failures" -eq 0 ]
