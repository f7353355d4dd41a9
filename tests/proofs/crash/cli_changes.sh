#!/usr/bin/env bash
# moltenbox-cli's changes under a kill and under failed calls: each of add,
# edit, remove, passwd and restore is run under strace, killed with SIGKILL
# (mode kill) or failed with ENOSPC and with EIO (mode fault) at the N-th call
# of each system call on its way to disk. After each run, and after the next
# run of one of the two programs (the program and moltenbox-cli by turns):
#   add, edit, remove  the vault is byte for byte the old one or the new one
#                      (whose entries the reference run's decoding shows);
#                      the account files are untouched;
#   passwd, restore    the three files are all the old ones or all the new
#                      ones, and exactly the password of that side logs in
#                      and loads the vault;
# a failed call is never reported as success (status 0 and the success line
# only with the new files, and never after a failed write, fchmod, fsync,
# rename or file creation; the save's link of the old vault is a spare it
# may do without; the line, said on standard error once the change is made,
# may be followed by a kill, and then too the files are the new ones), a
# killed run ends by the kill, a failed one
# with a message, and the next session leaves nothing in res/ but the
# vault's files and the lock file .lock. moltenbox-cli's next run is a list,
# a read, which finishes a committed change but sweeps nothing: its salvage
# (a session that finds the vault sound and changes nothing) follows it.
#
# Which calls: a traced reference run of the change counts, for each system
# call, its calls before the change's first file is created (start-up, the
# login, the vault's load) and after. Every call after it is tried; of those
# before, every STRIDE-th and the last one, so that the proof stays a few
# minutes long under the sanitizers. The choice is fixed: the same calls each
# run.
#
# With SIZE big, add, edit and remove run on a vault of 16 000 entries (over
# a MiB), whose save begins while the vault is read: a temporary file made
# then, written and synced on a second thread, which the save writes over
# and cuts to size. Its calls (pwrite64, fdatasync, ftruncate) are tried too,
# each thread's N-th call of a kind counting as the N-th call (that is how
# strace counts them for an injection). A failed write or sync of that early
# file may end in success: the save then writes a file of its own. The save
# writes over the early file with write(2), as every save writes.
#
# usage: cli_changes.sh MODE MOLTENBOX MOLTENBOX_CLI VAULT_TOOL [SIZE]
MODE=$1
BIN=$2
CLI=$(realpath "$3")
TOOL=$4
SIZE=${5:-small}
source "$(dirname "$0")/lib.sh"
need_strace
case $MODE in
  kill) errors=(KILL) ;;
  fault) errors=(ENOSPC EIO) ;;
  *) die "mode must be kill or fault, not '$MODE'" ;;
esac

readonly NEW_MASTER=battery-staple-orbit
readonly STRIDE=4
syscalls=(openat newfstatat fchmod write fsync close unlinkat renameat linkat)
changes=(add edit remove passwd restore)
case $SIZE in
  small) ;;
  big)
    syscalls+=(pwrite64 fdatasync ftruncate)
    changes=(add edit remove)
    ;;
  *) die "size must be small or big, not '$SIZE'" ;;
esac
trials=0
nexts=0
declare -A outcome=()

# The files of DIR's res, as one text. A new verifier has a salt of its own,
# so for passwd only whether it is the old one counts: the logins check the
# rest.
files_of() {
  (
    cd "$1/res"
    sha256sum auth.dat
    if cmp -s auth.hash "$work/base/vault/res/auth.hash"; then echo "verifier as before"; else
      echo "another verifier"; fi
    if [ "$change" = restore ]; then sha256sum auth.hash; fi
    sha256sum manager.dat 2>/dev/null || echo "no vault"
  ) 2>&1
}

# The command line and input of each change; restore takes ../backup, a
# backup of another account.
command_of() {
  case $1 in
    add) echo "--password-fd 0 add shop bob --passphrase-fd 0" ;;
    edit) echo "--password-fd 0 edit --number 2 --user carol" ;;
    remove) echo "--password-fd 0 remove --number 1 --yes" ;;
    passwd) echo "--password-fd 0 passwd --new-password-fd 0" ;;
    restore) echo "--password-fd 0 --user $USER_NAME restore ../backup" ;;
  esac
}
input_of() {
  case $1 in
    add) printf '%s\nhunter2 hunter2\n' "$MASTER" ;;
    passwd) printf '%s\n%s\n' "$MASTER" "$NEW_MASTER" ;;
    restore) printf '%s\n' "$NEW_MASTER" ;;
    *) printf '%s\n' "$MASTER" ;;
  esac
}
success_of() {
  case $1 in
    add) echo "Added entry $(($(wc -l <"$work/old.dump") + 1)): shop" ;;
    edit) echo "Changed entry 2: $(sed -n '2s/\t.*//p' "$work/old.dump")" ;;
    remove) echo "Removed entry 1: $(sed -n '1s/\t.*//p' "$work/old.dump")" ;;
    passwd) echo "Changed the master password of $USER_NAME" ;;
    restore) echo "Restored res from ../backup" ;;
  esac
}
# The decoding the new vault must have, from the old one's.
expected_new() {
  case $1 in
    add) cat "$work/old.dump" && printf 'shop\tbob\thunter2 hunter2\n' ;;
    edit) awk 'BEGIN { FS = OFS = "\t" } NR == 2 { $2 = "carol" } 1' "$work/old.dump" ;;
    remove) sed 1d "$work/old.dump" ;;
    passwd) cat "$work/old.dump" ;;
    restore) printf 'other\tu\tp\n' ;;
  esac
}

# The password that logs in to side SIDE (old or new) of CHANGE.
password_of() {
  case $1/$2 in
    passwd/new | restore/new) echo "$NEW_MASTER" ;;
    *) echo "$MASTER" ;;
  esac
}

# logs_in DIR PASSWORD WHICH: a session of the program (WHICH=program) or a
# list of moltenbox-cli's that logs in with PASSWORD and loads the vault;
# status 0 when it did, 1 when the password was refused, 2 otherwise (with
# the output in $work/login.out).
logs_in() {
  local rc=0
  if [ "$3" = program ]; then
    (cd "$1/vault" && printf '%s\n%s\n1\n5\n' "$USER_NAME" "$2" | "$BIN" >"$work/login.out" 2>&1) || rc=$?
    if [ "$rc" -eq 0 ] && grep -q Goodbye "$work/login.out" && ! grep -q Invalid "$work/login.out" &&
      grep -qF '[Loaded]' "$work/login.out"; then
      return 0
    fi
    grep -q Invalid "$work/login.out" && return 1
  else
    (cd "$1/vault" && printf '%s\n' "$2" | "$CLI" --password-fd 0 list >"$work/login.out" 2>&1) || rc=$?
    [ "$rc" -eq 0 ] && [ "$(wc -l <"$work/login.out")" -ge 1 ] && return 0
    [ "$rc" -eq 1 ] && grep -qx 'Invalid Credentials' "$work/login.out" && return 1
  fi
  return 2
}

# $work/base: an account of three entries under MASTER, and beside it a
# backup of another account of the same user name under NEW_MASTER.
mkdir -p "$work/base"
new_dir "$work/base/vault"
session "$work/base/vault" "$(login_lines)
$(create_lines github octocat 's3cret pass')
$(create_lines mail 'alice@example.org' 'ünïcödé ✓')
$(create_lines bank x y)
5
" || die "setting up the vault failed"
mkdir -p -m 700 "$work/base/other/res"
(cd "$work/base/other" && printf '%s\n%s\n%s\n3\nother\nu\ncustom\np\n5\n' "$USER_NAME" "$NEW_MASTER" "$NEW_MASTER" |
  "$BIN" >/dev/null) || die "the other account failed"
(cd "$work/base/other" && "$CLI" backup ../backup >/dev/null) || die "the backup failed"
rm -rf "$work/base/other"
if [ "$SIZE" = big ]; then
  "$TOOL" build "$work/base/vault/res/manager.dat" 16000 "$MASTER" || die "the large vault failed"
fi
"$TOOL" dump "$work/base/vault/res/manager.dat" "$MASTER" >"$work/old.dump" || die "the vault does not decode"

# check_after DIR TAG RC: DIR after a run of the change that ended with
# status RC.
check_after() {
  local dir=$1 tag=$2 rc=$3 side="" which=program other status
  nexts=$((nexts + 1))
  [ $((nexts % 2)) -eq 0 ] && which=cli
  # The next run finishes or drops what the run left, whether or not it
  # logs in.
  logs_in "$dir" "$(password_of "$change" new)" "$which" || true
  local files
  files=$(files_of "$dir/vault")
  if [ "$files" = "$(cat "$work/$change.new")" ]; then
    side=new
  elif [ "$files" = "$(cat "$work/$change.old")" ]; then
    side=old
  else
    fail "$tag: after the next run ($which) the files are neither all the old nor all the new ones:
$files"
    return
  fi
  if [ "$rc" -eq 0 ] && [ "$side" = old ]; then fail "$tag: status 0, yet the files are the old ones"; fi
  # The success line goes out once the change is made, so a kill may still
  # come after it; then the files must be the new ones. A failure after it
  # must not turn the change made into a failed run.
  if grep -qF "$(success_of "$change")" "$work/out"; then
    if [ "$side" = old ]; then
      fail "$tag: the success line was printed, yet the files are the old ones"
    elif [ "$rc" -ne 0 ] && [ "$rc" -ne 137 ]; then
      fail "$tag: status $rc, yet the success line was printed"
    fi
  fi
  if [ "$rc" -eq 0 ] && ! grep -qF "$(success_of "$change")" "$work/out"; then
    # Only a failed write of the line itself may lose it: the change is
    # made all the same, and a retry would make it twice.
    case ${hit##+([0-9])+( )} in
      write\(2\<*) [ "$side" = new ] || fail "$tag: the line's write failed, and the files are the old ones" ;;
      *) fail "$tag: status 0 without the success line (${hit:0:120})" ;;
    esac
  fi
  status=0
  logs_in "$dir" "$(password_of "$change" "$side")" "$which" || status=$?
  [ "$status" -eq 0 ] || fail "$tag: the $side side's password does not log in and load ($which): $(tail -c 200 "$work/login.out")"
  if [ "$change" = passwd ] || [ "$change" = restore ]; then
    other=old
    [ "$side" = old ] && other=new
    status=0
    logs_in "$dir" "$(password_of "$change" "$other")" "$which" || status=$?
    [ "$status" -eq 1 ] || fail "$tag: the $other side's password is not refused ($which)"
  fi
  if [ "$which" = cli ]; then
    status=0
    (cd "$dir/vault" && printf '%s\n' "$(password_of "$change" "$side")" |
      "$CLI" --password-fd 0 salvage >"$work/salvage.out" 2>&1) || status=$?
    if [ "$status" -ne 0 ] || ! grep -qx 'The vault is sound: nothing to salvage' "$work/salvage.out"; then
      fail "$tag: the session after the list did not find the vault sound: $(tail -c 200 "$work/salvage.out")"
    fi
  fi
  local left
  left=$(stray "$dir/vault")
  [ -z "$left" ] || fail "$tag: left in res/ after the next run ($which): ${left//$'\n'/ }"
  [ -e "$dir/vault/res/.lock" ] || fail "$tag: res/.lock is gone"
}

# calls TRACE: "syscall total N..." for each traced system call: how many
# calls it made and which of them to try. Every call from the change's first
# file creation on; before it, every STRIDE-th and the last. Never a write to
# a pipe above the standard descriptors: the sanitizers' runtime probes memory
# that way and stops the program when such a write fails.
calls() {
  awk -v list="${syscalls[*]}" -v stride="$STRIDE" '
    BEGIN { n = split(list, names, " "); for (i = 1; i <= n; i++) total[names[i]] = 0 }
    {
      pid = $1
      sub(/^[0-9]+ +/, "")
      name = $0; sub(/\(.*/, "", name)
      if (!(name in total)) next
      if (!started && name == "openat" && /O_CREAT/ && /moltenbox-(tmp|new)/) started = 1
      # Counted for each thread, as strace counts for an injection.
      k = ++seen[pid, name]
      if (k > total[name]) total[name] = k
      if (!started && k > before[name]) before[name] = k
      late[name, k] = late[name, k] || started
      probe[name, k] = name == "write" && /^write\(([3-9]|[1-9][0-9]+)<pipe:/
    }
    END {
      for (i = 1; i <= n; i++) {
        c = names[i]; line = c " " total[c]
        for (k = 1; k <= total[c]; k++) {
          if (probe[c, k]) continue
          if (late[c, k] || (k - 1) % stride == 0 || k == before[c]) line = line " " k
        }
        print line
      }
    }' "$1"
}

# On the large vault a failed creation or mode of the early file leaves the
# save to make a file of its own, under another name, which it may well
# finish: a second temporary file in the trace of the run.
recovered() {
  [ "$SIZE" = big ] || return 1
  [ "$(grep -ao 'moltenbox-tmp\.[A-Za-z0-9]\{6\}' "$work/trace" | sort -u | wc -l)" -ge 2 ]
}

# A failure of these calls leaves nothing durable to report as done.
must_stop() {
  case $1 in
    fchmod* | fsync* | renameat* | ftruncate*) return 0 ;;
    write\(+([0-9])"<$2/"*) return 0 ;;
    openat*O_CREAT*moltenbox-*) return 0 ;;
  esac
  return 1
}

for change in "${changes[@]}"; do
  rm -rf "$work/ref"
  cp -a "$work/base" "$work/ref"
  files_of "$work/ref/vault" >"$work/$change.old"
  # shellcheck disable=SC2046
  (cd "$work/ref/vault" && input_of "$change" | strace_env strace -f -qq -y -o "$work/ref.trace" \
    -e trace="$(
      IFS=,
      echo "${syscalls[*]}"
    )" "$CLI" $(command_of "$change") >"$work/out" 2>&1) || die "the reference $change failed"
  grep -qF "$(success_of "$change")" "$work/out" || die "the reference $change printed $(cat "$work/out")"
  files_of "$work/ref/vault" >"$work/$change.new"
  cmp -s "$work/$change.old" "$work/$change.new" && die "the reference $change changed nothing"
  "$TOOL" dump "$work/ref/vault/res/manager.dat" "$(password_of "$change" new)" >"$work/new.dump" ||
    die "the reference $change's vault does not decode"
  expected_new "$change" | cmp -s - "$work/new.dump" || die "the reference $change's vault holds $(cat "$work/new.dump")"
  calls "$work/ref.trace" >"$work/calls"
  # The change must have been found in the trace: it creates a file.
  grep -q '^fchmod [1-9]' "$work/calls" || die "no change in the $change's trace: $(tr '\n' ';' <"$work/calls")"
  ran=0
  while read -r sc total tried; do
    for err in "${errors[@]}"; do
      # shellcheck disable=SC2086
      for n in $tried $((total + 1)); do
        dir=$work/run
        rm -rf "$dir"
        cp -a "$work/base" "$dir"
        if [ "$err" = KILL ]; then inject="$sc:signal=KILL:when=$n"; else inject="$sc:error=$err:when=$n"; fi
        tag="$change, $sc call $n ($err)"
        rc=0
        # shellcheck disable=SC2046
        (cd "$dir/vault" && input_of "$change" | strace_env strace -f -qq -y -o "$work/trace" -e trace="$sc" \
          -e inject="$inject" "$CLI" $(command_of "$change") >"$work/out" 2>"$work/err") || rc=$?
        if [ "$err" = KILL ]; then
          hit=$(grep -a -m1 'killed by SIGKILL' "$work/trace" || true)
        else
          hit=$(grep -a -m1 '(INJECTED)$' "$work/trace" || true)
        fi
        if [ "$n" -gt "$total" ]; then
          [ -z "$hit" ] || fail "$tag: more calls than the reference run made"
          [ "$rc" -eq 0 ] || fail "$tag: the run past the last call failed with status $rc: $(head -c 300 "$work/err")"
        elif [ -z "$hit" ]; then
          fail "$tag: nothing was injected (status $rc)"
        elif [ "$err" = KILL ]; then
          [ "$rc" -eq 137 ] || fail "$tag: status $rc, not killed: $(head -c 300 "$work/err")"
        else
          case $rc in
            0) if must_stop "${hit##+([0-9])+( )}" "$dir/vault/res" && ! recovered; then
              fail "$tag: status 0 after the failed call ${hit:0:120}"
            fi ;;
            1 | 101) [ -s "$work/err" ] || fail "$tag: status $rc without a message" ;;
            # The dynamic loader's own stop, before the program runs.
            127) grep -q 'error while loading shared libraries' "$work/err" ||
              fail "$tag: status 127: $(head -c 300 "$work/err")" ;;
            *) fail "$tag: status $rc: $(head -c 300 "$work/err")" ;;
          esac
        fi
        outcome[$rc]=$((${outcome[$rc]:-0} + 1))
        cat "$work/err" >>"$work/out"
        check_after "$dir" "$tag" "$rc"
        trials=$((trials + 1))
        ran=$((ran + 1))
      done
    done
  done <"$work/calls"
  echo "$change: $ran runs; calls tried of each: $(awk '{ printf "%s %d of %d; ", $1, NF - 2, $2 }' "$work/calls")"
done
for k in "${!outcome[@]}"; do echo "  runs ending with status $k: ${outcome[$k]}"; done | sort
echo "moltenbox-cli $MODE proof: $trials runs, $failures failures, $(elapsed)"
[ "$failures" -eq 0 ]
