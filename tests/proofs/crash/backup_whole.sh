#!/usr/bin/env bash
# A backup is whole or absent. `moltenbox-cli backup ../bak` of a vault of
# a few MiB (the copy takes several pieces):
#
#   order  traced: each copy and then the manifest are made in a temporary
#          folder of mode 0700 beside ../bak, each synced after its last
#          write, the manifest made only once every copy is synced, the
#          folder synced, renamed to bak by a rename that never replaces,
#          and its parent synced after the rename. A vault rewritten while
#          it is copied (same size, modification time put back: only the
#          change time tells) stops the backup with status 101 and leaves
#          nothing; the run is stopped at its first write of the vault's
#          copy (SIGSTOP injected there), so this is no race.
#   kill   killed with SIGKILL, and
#   fault  failed with ENOSPC and with EIO, at the N-th call of each system
#          call on its way to disk: ../bak is then absent or whole (exactly
#          the four files, each copy byte for byte that of res, the manifest
#          that of those copies); a failed run says so, leaves nothing beside
#          it, and never ends with status 0 after a failed creation, write,
#          fchmod, fsync, lock or rename of the backup's; res is never
#          touched; and the next backup, into ../bak again when it is
#          absent, is whole and removes the temporary folder a killed run
#          left.
#
# Which calls: every call of each (STRIDE 1; as in cli_changes.sh, a
# larger STRIDE tries every call from the temporary folder's creation on and
# of those before it every STRIDE-th and the last one).
#
# usage: backup_whole.sh MODE MOLTENBOX MOLTENBOX_CLI VAULT_TOOL
MODE=$1
BIN=$2
CLI=$(realpath "$3")
TOOL=$4
source "$(dirname "$0")/lib.sh"
need_strace
case $MODE in
  order) errors=() ;;
  kill) errors=(KILL) ;;
  fault) errors=(ENOSPC EIO) ;;
  *) die "mode must be order, kill or fault, not '$MODE'" ;;
esac

readonly STRIDE=1
readonly COPIES="auth.dat auth.hash manager.dat"
syscalls=(mkdirat openat write fchmod fsync close flock renameat2)
trials=0

new_dir "$work/base/vault"
"$TOOL" build "$work/base/vault/res/manager.dat" 30000 "$MASTER" || die "building the vault failed"
[ "$(stat -c %s "$work/base/vault/res/manager.dat")" -gt $((2 << 20)) ] || die "the vault is too small"
# The manifest of the base's files, as a backup must write it.
{
  echo "moltenbox backup 1"
  for f in $COPIES; do
    echo "$f $(stat -c %s "$work/base/vault/res/$f") $(sha256sum <"$work/base/vault/res/$f" | cut -d ' ' -f 1)"
  done
} >"$work/manifest"

# whole DIR NAME: DIR/NAME is a whole backup of DIR/vault/res; says why not.
whole() {
  local bak=$1/$2 f listing
  listing=$(ls -A "$bak" | tr '\n' ' ')
  [ "$listing" = "auth.dat auth.hash manager.dat manifest " ] || {
    echo "$2 holds: $listing"
    return 1
  }
  for f in $COPIES; do
    cmp -s "$bak/$f" "$1/vault/res/$f" || {
      echo "$2/$f is not res/$f"
      return 1
    }
  done
  cmp -s "$bak/manifest" "$work/manifest" || {
    echo "$2/manifest is not that of the copies"
    return 1
  }
  [ "$(stat -c %a "$bak")" = 700 ] || {
    echo "$2 has mode $(stat -c %a "$bak")"
    return 1
  }
}

# The temporary folders beside the backup, one a line.
leftovers() { ls -A "$1" | grep '^\.moltenbox-backup\.' || true; }

# backup DIR NAME TRACE STRACE_OPTIONS...: the backup of DIR/vault into
# DIR/NAME under strace; status in rc, output in $work/out and $work/err.
backup() {
  local dir=$1 name=$2 trace=$3
  shift 3
  rc=0
  (cd "$dir/vault" && strace_env strace -f -qq -y -o "$trace" "$@" "$CLI" backup "../$name" \
    >"$work/out" 2>"$work/err") || rc=$?
}

if [ "$MODE" = order ]; then
  dir=$work/ref
  cp -a "$work/base" "$dir"
  backup "$dir" bak "$work/ref.trace" -e trace="$(IFS=,; echo "${syscalls[*]}")"
  [ "$rc" -eq 0 ] || die "the reference backup failed: $(cat "$work/err")"
  why=$(whole "$dir" bak) || fail "the reference backup: $why"
  trace=$work/ref.trace
  made=$(grep -m1 'mkdirat(.*"\.moltenbox-backup\.[A-Za-z0-9]\{6\}", 0700) = 0$' "$trace" || true)
  [ -n "$made" ] || fail "no temporary folder of mode 0700 was made beside the backup"
  temp=$(sed 's/.*"\(\.moltenbox-backup\.[A-Za-z0-9]*\)".*/\1/' <<<"$made")
  t="$dir/$temp"
  # line NUMBER of the last line matching the pattern (0 when none).
  last() {
    local n
    n=$({ grep -n -- "$1" "$trace" || true; } | tail -n 1 | cut -d : -f 1)
    echo "${n:-0}"
  }
  first() {
    local n
    n=$({ grep -n -m1 -- "$1" "$trace" || true; } | cut -d : -f 1)
    echo "${n:-0}"
  }
  rename=$(first "renameat2([0-9]*<$dir>, \"$temp\", [0-9]*<$dir>, \"bak\", RENAME_NOREPLACE) = 0")
  folder_sync=$(last "fsync([0-9]*<$t>) = 0")
  parent_sync=$(last "fsync([0-9]*<$dir>) = 0")
  manifest_made=$(first "openat([0-9]*<$t>, \"manifest\", O_WRONLY|O_CREAT|O_EXCL")
  [ "$rename" -gt 0 ] || fail "no rename without replace of the folder to bak"
  [ "$manifest_made" -gt 0 ] || fail "no manifest was made in the folder"
  for f in $COPIES manifest; do
    written=$(last "write([0-9]*<$t/$f>")
    synced=$(last "fsync([0-9]*<$t/$f>) = 0")
    [ "$written" -gt 0 ] || fail "$f: no write of its copy"
    [ "$synced" -gt "$written" ] || fail "$f: its copy is not synced after its last write"
    [ "$synced" -lt "$folder_sync" ] || fail "$f: its copy is synced only after the folder"
    if [ "$f" != manifest ] && [ "$synced" -gt "$manifest_made" ]; then
      fail "$f: the manifest was made before its copy was synced"
    fi
  done
  if [ "$folder_sync" -eq 0 ] || [ "$folder_sync" -gt "$rename" ]; then fail "the folder is not synced before its rename"; fi
  [ "$parent_sync" -gt "$rename" ] || fail "the parent is not synced after the rename"
  trials=$((trials + 1))

  # The vault rewritten while it is copied: the run stopped at its first
  # write to the vault's copy, the vault changed, the run continued.
  k=$(awk -v t="<$t/manager.dat>" '/ write\(/ { n++; if (index($0, t)) { print n; exit } }' "$trace")
  [ -n "$k" ] || die "no write of the vault's copy in the reference trace"
  for how in "same size, times put back" "appended"; do
    dir=$work/changed
    rm -rf "$dir"
    cp -a "$work/base" "$dir"
    vault=$dir/vault/res/manager.dat
    touch -r "$vault" "$work/stamp"
    rm -f "$work/stop.trace"
    (cd "$dir/vault" && strace_env strace -f -qq -y -o "$work/stop.trace" -e trace=write \
      -e inject=write:signal=SIGSTOP:when="$k" "$CLI" backup ../bak >"$work/out" 2>"$work/err") &
    job=$!
    tries=0
    until grep -q 'stopped by SIGSTOP' "$work/stop.trace" 2>/dev/null; do
      tries=$((tries + 1))
      if [ "$tries" -gt 4000 ] || ! kill -0 "$job" 2>/dev/null; then
        kill -- "$job" 2>/dev/null || true
        die "the backup never stopped at its write of the vault's copy: $(cat "$work/err")"
      fi
      sleep 0.005
    done
    pid=$(grep -m1 'stopped by SIGSTOP' "$work/stop.trace" | cut -d ' ' -f 1)
    grep -q "<$dir/\.moltenbox-backup\.[A-Za-z0-9]*/manager.dat>" "$work/stop.trace" ||
      fail "$how: stopped elsewhere than at the vault's copy"
    if [ "$how" = appended ]; then
      printf 'x' >>"$vault"
    else
      printf 'X' | dd of="$vault" bs=1 seek=100 conv=notrunc status=none
      touch -r "$work/stamp" "$vault"
    fi
    kill -CONT "$pid"
    rc=0
    wait "$job" || rc=$?
    [ "$rc" -eq 101 ] || fail "$how: a vault changed while it was copied ended with status $rc"
    grep -qx 'Failed writing to file: res/manager.dat changed while it was copied' "$work/err" ||
      fail "$how: the message was $(cat "$work/err")"
    [ ! -e "$dir/bak" ] || fail "$how: a backup of a vault that changed while it was copied is there"
    left=$(leftovers "$dir")
    [ -z "$left" ] || fail "$how: left beside the backup: $left"
    trials=$((trials + 1))
  done
  echo "backup order proof: $trials trials, $failures failures, $(elapsed)"
  [ "$failures" -eq 0 ]
  exit
fi

# calls TRACE: "syscall total N..." for each traced system call, as in
# cli_changes.sh.
calls() {
  awk -v list="${syscalls[*]}" -v stride="$STRIDE" '
    BEGIN { n = split(list, names, " "); for (i = 1; i <= n; i++) total[names[i]] = 0 }
    {
      sub(/^[0-9]+ +/, "")
      name = $0; sub(/\(.*/, "", name)
      if (!(name in total)) next
      if (!started && name == "mkdirat" && /moltenbox-backup/) started = 1
      k = ++total[name]
      if (!started) before[name] = k
      late[name, k] = started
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

# A failure of these calls leaves no whole backup to report as made.
must_stop() {
  case $1 in
    mkdirat*moltenbox-backup* | flock* | renameat2*) return 0 ;;
    openat*moltenbox-backup*) return 0 ;;
    write\(+([0-9])"<$2/.moltenbox-backup."* | fchmod\(+([0-9])"<$2/.moltenbox-backup."*) return 0 ;;
    fsync\(+([0-9])"<$2/.moltenbox-backup."* | fsync\(+([0-9])"<$2>"*) return 0 ;;
    close\(+([0-9])"<$2/.moltenbox-backup."+([A-Za-z0-9])/*) return 0 ;;
  esac
  return 1
}

dir=$work/ref
cp -a "$work/base" "$dir"
backup "$dir" bak "$work/ref.trace" -e trace="$(IFS=,; echo "${syscalls[*]}")"
[ "$rc" -eq 0 ] || die "the reference backup failed: $(cat "$work/err")"
calls "$work/ref.trace" >"$work/calls"
grep -q '^mkdirat [1-9]' "$work/calls" || die "no backup in the reference trace: $(tr '\n' ';' <"$work/calls")"
declare -A outcome=()
while read -r sc total tried; do
  for err in "${errors[@]}"; do
    # shellcheck disable=SC2086
    for n in $tried $((total + 1)); do
      dir=$work/run
      rm -rf "$dir"
      cp -a "$work/base" "$dir"
      snapshot "$dir/vault" >"$work/res.before"
      if [ "$err" = KILL ]; then inject="$sc:signal=KILL:when=$n"; else inject="$sc:error=$err:when=$n"; fi
      tag="$sc call $n ($err)"
      backup "$dir" bak "$work/trace" -e trace="$sc" -e inject="$inject"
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
          0) if must_stop "${hit#+([0-9])+( )}" "$dir"; then fail "$tag: status 0 after the failed call ${hit:0:160}"; fi ;;
          1 | 101) [ -s "$work/err" ] || fail "$tag: status $rc without a message" ;;
          127) grep -q 'error while loading shared libraries' "$work/err" ||
            fail "$tag: status 127: $(head -c 300 "$work/err")" ;;
          *) fail "$tag: status $rc: $(head -c 300 "$work/err")" ;;
        esac
      fi
      outcome[$rc]=$((${outcome[$rc]:-0} + 1))
      # Whole or absent, whatever happened; absent after a failure, unless
      # only the line that says it was made could not be written.
      if [ -e "$dir/bak" ] || [ -L "$dir/bak" ]; then
        why=$(whole "$dir" bak) || fail "$tag: $why"
        if [ "$rc" -ne 0 ] && [ "$err" != KILL ] && [[ $hit != +([0-9])+( )"write(1<"* ]]; then
          fail "$tag: status $rc, yet the backup is there"
        fi
      elif [ "$rc" -eq 0 ]; then
        fail "$tag: status 0 without the backup"
      fi
      if [ "$err" != KILL ]; then
        left=$(leftovers "$dir")
        [ -z "$left" ] || fail "$tag: the failed run left beside the backup: $left"
      fi
      snapshot "$dir/vault" | cmp -s - "$work/res.before" || fail "$tag: res changed"
      # The next backup: into bak again when the killed one left none.
      next=bak
      [ -e "$dir/bak" ] && next=bak2
      backup "$dir" "$next" /dev/null -e trace=none
      if [ "$rc" -ne 0 ]; then
        fail "$tag: the next backup failed with status $rc: $(head -c 300 "$work/err")"
      else
        why=$(whole "$dir" "$next") || fail "$tag: the next backup: $why"
      fi
      left=$(leftovers "$dir")
      [ -z "$left" ] || fail "$tag: left beside the backup after the next one: $left"
      trials=$((trials + 1))
    done
  done
done <"$work/calls"
echo "calls tried of each: $(awk '{ printf "%s %d of %d; ", $1, NF - 2, $2 }' "$work/calls")"
for k in "${!outcome[@]}"; do echo "  runs ending with status $k: ${outcome[$k]}"; done | sort
echo "backup $MODE proof: $trials runs, $failures failures, $(elapsed)"
[ "$failures" -eq 0 ]
