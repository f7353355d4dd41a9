#!/usr/bin/env bash
# One session per vault: while a session runs in a directory, a second run
# there ends at once in the fatal stop "Vault is open in another session"
# with status 101, prints nothing on stdout and touches no file; a run in
# another directory is not affected; once the first session has ended (or
# been killed), a new run works.
#
# usage: session_lock.sh MOLTENBOX
BIN=$1
source "$(dirname "$0")/lib.sh"

mkfifo "$work/in"
open_tick

# start_first DIR: a session in DIR whose input stays open on fd 3. Sets pid.
start_first() {
  (cd "$1" && exec "$BIN" <"$work/in" >"$work/out1" 2>"$work/err1") &
  pid=$!
  exec 3>"$work/in"
}

# wait_first TEXT: until the first session has printed TEXT.
wait_first() { wait_for "$work/out1" "$1" "$pid" "$work/err1"; }

# refused DIR TAG: a second run in DIR while the first holds it.
runs=0
refused() {
  local dir=$1 tag=$2 rc=0 f
  runs=$((runs + 1))
  for f in "$dir"/res/* "$dir/res"; do
    if [ -e "$f" ]; then touch -d '2001-02-03 04:05:06.123456789' "$f"; fi
  done
  snapshot "$dir" >"$work/before"
  (cd "$dir" && printf '%s\n5\n' "$(login_lines)" | "$BIN" >"$work/out2" 2>"$work/err2") || rc=$?
  snapshot "$dir" >"$work/after"
  [ "$rc" -eq 101 ] || fail "$tag: status $rc, not 101"
  [[ $(cat "$work/err2") == "Vault is open in another session: "?* ]] ||
    fail "$tag: stderr was '$(head -c 200 "$work/err2")'"
  [ ! -s "$work/out2" ] || fail "$tag: printed on stdout: $(head -c 100 "$work/out2")"
  diff "$work/before" "$work/after" >"$work/diff" || fail "$tag: res/ changed:
$(cat "$work/diff")"
}

# works DIR TAG: a run in DIR that logs in and quits.
works() {
  local dir=$1 tag=$2 rc=0 out
  runs=$((runs + 1))
  out=$(cd "$dir" && printf '%s\n5\n' "$(login_lines)" | "$BIN" 2>&1) || rc=$?
  if [ "$rc" -ne 0 ] || [[ $out != *Goodbye* ]]; then fail "$tag: status $rc: ${out: -200}"; fi
}

vault=$work/vault
new_dir "$vault"
session "$vault" "$(login_lines)
$(create_lines github octocat 's3cret pass')
5
" || die "setting up the vault failed"
other=$work/other
new_dir "$other"

# A session waiting at its login prompt, then in its menu.
start_first "$vault"
wait_first 'Username'
refused "$vault" "second run while the first waits at the login"
works "$other" "a run in another directory while the first waits"
login_lines >&3
wait_first 'Quit'
refused "$vault" "second run while the first is in its menu"
printf '5\n' >&3
exec 3>&-
rc=0
wait "$pid" || rc=$?
if [ "$rc" -ne 0 ] || ! grep -q Goodbye "$work/out1"; then
  fail "the first session did not end well (status $rc)"
fi
works "$vault" "a run after the first session ended"

# A session waiting at the registration prompt of an empty res/.
empty=$work/empty
mkdir -p -m 700 "$empty/res"
start_first "$empty"
wait_first 'Username'
refused "$empty" "second run while the first waits at the registration"
[ "$(ls -A "$empty/res")" = .lock ] ||
  fail "a file other than the lock file appeared in the empty res/: $(ls -A "$empty/res")"
printf '%s\n%s\n%s\n5\n' "$USER_NAME" "$MASTER" "$MASTER" >&3
exec 3>&-
wait "$pid" || fail "the first registration failed"
works "$empty" "a run after the first registration"

# A session killed with SIGKILL leaves no lock behind.
start_first "$vault"
wait_first 'Username'
refused "$vault" "second run before the first is killed"
kill -KILL "$pid"
exec 3>&-
wait "$pid" 2>/dev/null || true
works "$vault" "a run after the first was killed"

# Anyone who may read res may lock the directory itself (a plain mkdir res is
# 0755): that stops no session of the owner.
chmod 755 "$work" "$vault" "$vault/res"
as_other=()
if [ "$(id -u)" -eq 0 ]; then as_other=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi
mkfifo -m 666 "$work/held"
"${as_other[@]}" flock -n "$vault/res" sh -c 'echo $$ >"$1"; exec sleep 1000' sh "$work/held" \
  </dev/null >/dev/null 2>&1 &
holder=$!
read -r -t 10 sleeper <"$work/held" || die "the lock on res could not be taken by another user"
works "$vault" "a run while another user holds res itself locked"
kill "$sleeper" "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true

echo "one session per vault: $runs trials, $failures failures, $(elapsed)"
[ "$failures" -eq 0 ]
