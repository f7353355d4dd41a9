#!/usr/bin/env bash
# Deterministic crash proof: a session that creates one entry is killed with
# SIGKILL at the N-th call of each system call on the way to disk, for
# N = 1, 2, ... until a run completes. After every kill the vault must decode
# to exactly the entries before the save or exactly those after it, the
# account files must be untouched, and the next session must log in, load
# the vault and leave nothing in res/ but the vault's three files.
#
# A SIGKILL injected on entry stops the call before the kernel runs it, so
# killing at every call of the save path kills in every gap between two of
# them: before and after each write, fsync, close, link, rename and unlink.
#
# usage: crash_kill.sh MOLTENBOX VAULT_TOOL
BIN=$1
TOOL=$2
source "$(dirname "$0")/lib.sh"
need_strace

# Every call a save makes: lstat (newfstatat), the temporary and backup files'
# openat, fchmod, write, fsync, close, unlink, link, rename, the directory's
# openat, fsync and close. The calls of start-up, login and the screens are
# killed as well, which costs little and shows the old vault survives them.
syscalls=(openat newfstatat fchmod write fsync close unlink link rename)

trials=0
declare -A outcome=()

# prepare SCENARIO: the state before the save in $work/SCENARIO/before, the
# session's input in $work/SCENARIO/input, the expected decodings in
# $work/SCENARIO/old.txt and new.txt (old.txt absent: no vault file before).
prepare() {
  local dir=$work/$1
  new_dir "$dir/before"
  if [ "$1" = next ]; then
    session "$dir/before" "$(login_lines)
$(create_lines github octocat 's3cret pass')
$(create_lines mail 'alice@example.org' 'ünïcödé ✓')
$(create_lines bank '' '')
5
" || die "setting up the vault failed"
    "$TOOL" dump "$dir/before/res/manager.dat" "$MASTER" >"$dir/old.txt" || die "old vault does not decode"
  fi
  printf '%s\n%s\n5\n' "$(login_lines)" "$(create_lines shop bob 'hunter2 hunter2')" >"$dir/input"
  cp -a "$dir/before" "$dir/after"
  (cd "$dir/after" && "$BIN" <"$dir/input" >/dev/null) || die "the reference save failed"
  "$TOOL" dump "$dir/after/res/manager.dat" "$MASTER" >"$dir/new.txt" || die "new vault does not decode"
  { cat "$dir/old.txt" 2>/dev/null || true; printf 'shop\tbob\thunter2 hunter2\n'; } |
    cmp -s - "$dir/new.txt" || die "the reference save did not append exactly the new entry"
}

# Which state DIR's vault is in: old, new or bad (with the reason on stderr).
vault_state() {
  local dir=$1 scenario=$2 vault=$1/res/manager.dat
  if [ ! -e "$vault" ]; then
    if [ -e "$work/$scenario/old.txt" ]; then
      echo "vault file is missing" >&2
      echo bad
    else
      echo old
    fi
    return
  fi
  if ! "$TOOL" dump "$vault" "$MASTER" >"$work/got.txt" 2>"$work/tool.err"; then
    echo "vault does not decode: $(cat "$work/tool.err")" >&2
    echo bad
  elif [ -e "$work/$scenario/old.txt" ] && cmp -s "$work/got.txt" "$work/$scenario/old.txt"; then
    echo old
  elif cmp -s "$work/got.txt" "$work/$scenario/new.txt"; then
    echo new
  else
    echo "vault holds neither the old nor the new entries" >&2
    echo bad
  fi
}

# Checks DIR after a run; TAG names the trial, KIND is "kill" or "completed".
check_after() {
  local dir=$1 scenario=$2 tag=$3 kind=$4 state left out rc
  state=$(vault_state "$dir" "$scenario" 2>"$work/why") || true
  if [ "$state" = bad ]; then
    fail "$tag: $(cat "$work/why")"
    return
  fi
  for f in auth.dat auth.hash; do
    cmp -s "$dir/res/$f" "$work/$scenario/before/res/$f" || fail "$tag: res/$f changed"
  done
  left=$(stray "$dir")
  if [ "$kind" = kill ]; then
    local key="$state${left:+, with leftover files}"
    outcome[$key]=$((${outcome[$key]:-0} + 1))
  elif [ "$state" != new ] || [ -n "$left" ]; then
    fail "$tag: a completed save left vault state $state and '${left//$'\n'/ }'"
  fi
  # The next session removes what the killed one left and loads the vault.
  cp -p "$dir/res/manager.dat" "$work/vault.before-next" 2>/dev/null || rm -f "$work/vault.before-next"
  rc=0
  out=$(cd "$dir" && printf '%s\n1\n5\n' "$(login_lines)" | "$BIN" 2>&1) || rc=$?
  if [ "$rc" -ne 0 ] || [[ $out != *Goodbye* ]]; then
    fail "$tag: the next session failed (status $rc): ${out: -200}"
  fi
  if [ -e "$work/vault.before-next" ] && [[ $out != *'[Loaded]'* ]]; then
    fail "$tag: the next session did not load the vault"
  fi
  left=$(stray "$dir")
  [ -z "$left" ] || fail "$tag: left in res/ after the next session: ${left//$'\n'/ }"
  if [ -e "$work/vault.before-next" ]; then
    cmp -s "$work/vault.before-next" "$dir/res/manager.dat" || fail "$tag: the next session changed the vault"
  fi
}

for scenario in first next; do
  prepare "$scenario"
  for sc in "${syscalls[@]}"; do
    n=1
    while :; do
      dir=$work/$scenario/run
      rm -rf "$dir"
      cp -a "$work/$scenario/before" "$dir"
      rc=0
      (cd "$dir" && strace_env strace -f -qq -o /dev/null -e trace="$sc" \
        -e inject="$sc":signal=KILL:when=$n "$BIN" <"$work/$scenario/input" >"$work/out" 2>&1) || rc=$?
      if [ "$rc" -eq 0 ]; then
        # Past the last call: the save ran to its end.
        grep -q 'Successfully added' "$work/out" || fail "$scenario $sc: the completed run did not save"
        check_after "$dir" "$scenario" "$scenario/$sc#$n (completed)" completed
        break
      fi
      trials=$((trials + 1))
      if [ "$rc" -ne 137 ]; then
        fail "$scenario/$sc#$n: status $rc, not killed: $(tail -c 300 "$work/out")"
      fi
      check_after "$dir" "$scenario" "$scenario/$sc#$n" kill
      n=$((n + 1))
    done
    echo "$scenario save, $sc: $((n - 1)) kills, then a completed run"
  done
done

for k in "${!outcome[@]}"; do echo "  vault $k after the kill: ${outcome[$k]}"; done | sort
echo "crash proof (deterministic): $trials trials, $failures failures, $(elapsed)"
[ "$failures" -eq 0 ]
