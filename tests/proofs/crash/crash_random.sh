#!/usr/bin/env bash
# Random crash proof: sessions that add one entry to a vault of 100 000
# entries are killed with SIGKILL at random moments of the save. After every
# kill the vault must hold exactly the entries before the save or exactly
# those after it, the account files must be untouched, and the next session
# must leave nothing in res/ but the vault's three files.
#
# The moments come from the save's timing measured first: half of them are
# drawn over the whole save, from the last answer (the save starts on it) to
# a little after the temporary file has been renamed over the vault; the
# other half over the file operations, counted from the moment the temporary
# file appears.
#
# usage: crash_random.sh MOLTENBOX VAULT_TOOL [TRIALS]
# MOLTENBOX_CRASH_SEED fixes the draws (the timing still varies).
BIN=$1
TOOL=$2
trials=${3:-250}
source "$(dirname "$0")/lib.sh"

readonly entries=100000
readonly temp_pattern='.manager.dat.moltenbox-tmp.*'
seed=${MOLTENBOX_CRASH_SEED:-$$}
RANDOM=$seed

base=$work/base
run=$work/run
new_dir "$base"
"$TOOL" build "$base/res/manager.dat" "$entries" "$MASTER" || die "building the vault failed"
cp "$base/res/manager.dat" "$work/old.dat"
"$TOOL" dump "$work/old.dat" "$MASTER" >"$work/old.txt" || die "the built vault does not decode"
[ "$(wc -l <"$work/old.txt")" -eq "$entries" ] || die "the built vault does not hold $entries entries"

answers_before_phrase="$(login_lines)
3
shop
bob
custom
"
readonly answers_before_phrase
readonly phrase_line='hunter2 hunter2'

cp -a "$base" "$run"
(cd "$run" && printf '%s%s\n5\n' "$answers_before_phrase" "$phrase_line" | "$BIN" >/dev/null) ||
  die "the reference save failed"
cp "$run/res/manager.dat" "$work/new.dat"
"$TOOL" dump "$work/new.dat" "$MASTER" >"$work/new.txt" || die "the saved vault does not decode"
{ cat "$work/old.txt"; printf 'shop\tbob\t%s\n' "$phrase_line"; } | cmp -s - "$work/new.txt" ||
  die "the reference save did not append exactly the new entry"

mkfifo "$work/in"
open_tick

# start_session: a session in $run that has been given every answer but the
# passphrase and waits for it. Sets pid; its input stays open on fd 3.
start_session() {
  rm -rf "$run"
  cp -a "$base" "$run"
  (cd "$run" && exec "$BIN" <"$work/in" >"$work/out" 2>"$work/err") &
  pid=$!
  exec 3>"$work/in"
  printf '%s' "$answers_before_phrase" >&3
  local waited=0
  until grep -q 'Passphrase' "$work/out"; do
    kill -0 "$pid" 2>/dev/null || die "the session ended early: $(cat "$work/err")"
    waited=$((waited + 1))
    [ "$waited" -lt 6000 ] || die "the session never asked for the passphrase"
    pause 0.005
  done
}

end_session() {
  exec 3>&-
  wait "$pid" 2>/dev/null || true
}

# Calibration: when, after the passphrase, the temporary file appears and
# when it is gone again (renamed), in microseconds; the slowest of three runs.
# The loops poll with builtins only, so that no process start blurs them.
now_us() { now=${EPOCHREALTIME/./} && now=$((10#$now)); }
appear=0
gone=0
for _ in 1 2 3; do
  start_session
  now_us
  t0=$now
  printf '%s\n' "$phrase_line" >&3
  seen=0
  while :; do
    now_us
    if compgen -G "$run/res/$temp_pattern" >/dev/null; then
      [ "$seen" -ne 0 ] || seen=$((now - t0))
    elif [ "$seen" -ne 0 ]; then
      break
    fi
    [ $((now - t0)) -lt 30000000 ] || die "no temporary file came and went within 30 s of the passphrase"
  done
  [ "$seen" -le "$appear" ] || appear=$seen
  [ $((now - t0)) -le "$gone" ] || gone=$((now - t0))
  printf '5\n' >&3
  end_session
done
# Odd trials kill at a moment drawn over the whole save, from the passphrase
# to well after the rename (the encoding, the file operations, the directory
# sync, the removal of the backup, the saved line). Even trials wait until
# the temporary file appears and kill within the file operations that follow,
# so that the load of the machine, which stretches or shrinks the encoding,
# cannot move their kills out of the save.
whole=$((gone + (gone - appear) / 2 + 5000))
disk=$((((gone - appear) * 3 / 2) + 2000))
echo "save: temporary file after ${appear} us, renamed after ${gone} us; killing within ${whole} us" \
  "of the passphrase or within ${disk} us of the temporary file (seed $seed)"
as_seconds() { printf '%d.%06d' $(($1 / 1000000)) $(($1 % 1000000)); }
draw() { echo $(((RANDOM * 32768 + RANDOM) % ($1 + 1))); }

declare -A outcome=()
for ((trial = 1; trial <= trials; trial++)); do
  start_session
  if ((trial % 2)); then mode=whole; else mode=disk; fi
  if [ "$mode" = whole ]; then delay=$(draw "$whole"); else delay=$(draw "$disk"); fi
  seconds=$(as_seconds "$delay")
  printf '%s\n' "$phrase_line" >&3
  if [ "$mode" = disk ]; then
    now_us
    t0=$now
    until compgen -G "$run/res/$temp_pattern" >/dev/null; do
      now_us
      if ((now - t0 > 30000000)) || ! kill -0 "$pid" 2>/dev/null; then
        fail "trial $trial: no temporary file appeared"
        break
      fi
    done
  fi
  pause "$seconds"
  kill -KILL "$pid" 2>/dev/null || true
  end_session
  tag="trial $trial (kill $delay us after the $([ $mode = whole ] && echo passphrase || echo temporary file))"

  # Encoding is deterministic, so the same bytes as a reference file that
  # decoded to the expected entries means the same entries.
  if [ ! -e "$run/res/manager.dat" ]; then
    fail "$tag: the vault file is missing"
    continue
  elif cmp -s "$run/res/manager.dat" "$work/old.dat"; then
    state=old
    ref=$work/old.dat
  elif cmp -s "$run/res/manager.dat" "$work/new.dat"; then
    state=new
    ref=$work/new.dat
  else
    why=$("$TOOL" dump "$run/res/manager.dat" "$MASTER" 2>&1 >/dev/null) || true
    fail "$tag: the vault holds neither the old nor the new entries ${why:+($why)}"
    continue
  fi
  for f in auth.dat auth.hash; do
    cmp -s "$run/res/$f" "$base/res/$f" || fail "$tag: res/$f changed"
  done
  left=$(stray "$run")
  key="$state${left:+, with leftover files} ($mode)"
  outcome[$key]=$((${outcome[$key]:-0} + 1))

  # The next session cleans up on start. Every 25th one also logs in and
  # loads the vault; the others stop at the end of input, after the clean-up.
  rc=0
  if ((trial % 25 == 0)); then
    out=$(cd "$run" && printf '%s\n1\n5\n' "$(login_lines)" | "$BIN" 2>&1) || rc=$?
    if [ "$rc" -ne 0 ] || [[ $out != *'[Loaded]'*Goodbye* ]]; then
      fail "$tag: the next session did not load the vault (status $rc)"
    fi
  else
    out=$(cd "$run" && "$BIN" </dev/null 2>&1) || rc=$?
    [ "$rc" -eq 0 ] || fail "$tag: the next session ended with status $rc: ${out: -200}"
  fi
  left=$(stray "$run")
  [ -z "$left" ] || fail "$tag: left in res/ after the next session: ${left//$'\n'/ }"
  cmp -s "$run/res/manager.dat" "$ref" || fail "$tag: the next session changed the vault"
done

for k in "${!outcome[@]}"; do echo "  vault $k after the kill: ${outcome[$k]}"; done | sort
mid=0
for k in "${!outcome[@]}"; do [[ $k != *leftover* ]] || mid=$((mid + outcome[$k])); done
# Kills that left the temporary or backup file landed inside the save's file
# operations; with none the window above missed them and proved little.
[ "$mid" -gt 0 ] || fail "no kill landed between the temporary file's creation and the end of the save"
echo "crash proof (random, $entries entries): $trials trials, $failures failures, $(elapsed)"
[ "$failures" -eq 0 ]
