#!/usr/bin/env bash
# Other writers of res while moltenbox-cli changes it. add, edit, remove
# and merge (a save of the vault), passwd and restore (a change of several files)
# each meet, at the moment their first new file goes to disk (after the
# login, the load of the vault and every answer; a preloaded shim,
# meanwhile.c, runs the other program there), a file of the account that
# another program made where there was none, removed, replaced by a rename,
# wrote in place with its modification time put back (touch -r), or turned,
# through the user's link, to a copy of the same size and times. Every run
# must end with status 101 and the one line "Failed writing to file: ..."
# that says what changed, print no success line, and leave every file as
# the other program left it, with nothing of its own left in res. Without
# another writer each change is made.
#
# usage: cli_writers.sh MOLTENBOX MOLTENBOX_CLI
BIN=$1
CLI=$(realpath "$2")
source "$(dirname "$0")/lib.sh"

command -v cc >/dev/null || die "cc is not installed (scripts/bootstrap installs it)"
cc -shared -fPIC -O2 -Wall -Wextra -Werror -o "$work/meanwhile.so" "$(dirname "$0")/meanwhile.c" -ldl ||
  die "the shim does not build"

readonly NEW_MASTER=battery-staple-orbit
readonly VAULT_CHANGED="Failed writing to file: the vault file changed since this session loaded it"
changed() { echo "Failed writing to file: $1 changed since this session began; nothing was changed"; }
runs=0

# $work/plain: an account without entries; $work/full: one with two, a
# backup of it beside ($work/backup) and a copy of its vault ($work/other.dat).
mkdir -p "$work/plain"
new_dir "$work/plain"
cp -a "$work/plain" "$work/full"
for entry in github mail; do
  (cd "$work/full" && printf '%s\nsecret\n' "$MASTER" | "$CLI" --password-fd 0 add "$entry" "$USER_NAME" \
    --passphrase-fd 0 >/dev/null 2>&1) || die "adding $entry failed"
done
(cd "$work/full" && "$CLI" backup ../backup >/dev/null 2>&1) || die "the backup failed"
cp "$work/full/res/manager.dat" "$work/other.dat"
# $work/extra.dat: that vault and one entry more, for merge to take.
cp -a "$work/full" "$work/extra"
(cd "$work/extra" && printf '%s\nsecret\n' "$MASTER" | "$CLI" --password-fd 0 add shop "$USER_NAME" \
  --passphrase-fd 0 >/dev/null 2>&1) || die "adding shop failed"
cp "$work/extra/res/manager.dat" "$work/extra.dat"

command_of() {
  case $1 in
    add) echo "--password-fd 0 add shop bob --passphrase-fd 0" ;;
    edit) echo "--password-fd 0 edit --number 2 --user carol" ;;
    remove) echo "--password-fd 0 remove --number 1 --yes" ;;
    merge) echo "--password-fd 0 merge --vault ../extra.dat" ;;
    passwd) echo "--password-fd 0 passwd --new-password-fd 0" ;;
    restore) echo "--password-fd 0 --user $USER_NAME restore ../backup" ;;
  esac
}
input_of() {
  case $1 in
    add) printf '%s\nhunter2\n' "$MASTER" ;;
    passwd) printf '%s\n%s\n' "$MASTER" "$NEW_MASTER" ;;
    *) printf '%s\n' "$MASTER" ;;
  esac
}
success_of() {
  case $1 in
    add) echo "Added entry" ;;
    edit) echo "Changed entry" ;;
    remove) echo "Removed entry" ;;
    merge) echo "Merged" ;;
    passwd) echo "Changed the master password" ;;
    restore) echo "Restored res" ;;
  esac
}

# What another program does, in the working directory, to FILE of res.
writer_of() {
  case $1 in
    none) echo "true" ;;
    made) echo "cp '$work/other.dat' res/$2" ;;
    removed) echo "rm res/$2" ;;
    renamed) echo "cp -p res/$2 res/.sync.tmp && mv res/.sync.tmp res/$2" ;;
    touched) echo "cp -p res/$2 '$work/stamp' && printf X | dd of=res/$2 conv=notrunc status=none && touch -r '$work/stamp' res/$2" ;;
    linked) echo "cp -p synced/$2 synced/copy && ln -sfn ../synced/copy res/$2" ;;
  esac
}

# tree.sh DIR [strip]: every name below DIR but the lock file, with its
# kind, and for all but folders (whose times the change's own files move)
# its size, inode, times, link target and bytes; with strip, without the
# change's own files, which a refused change removes. The other program's
# command runs it too, under sh.
cat >"$work/tree.sh" <<'EOF_TREE'
cd "$1" || exit 1
{
  find . -path ./res/.lock -prune -o -type d -printf '%p folder\n' -o -printf '%p %y %s %i %T@ %C@ %l\n'
  find . -type f ! -name .lock -exec sha256sum {} +
} | sort | if [ -n "${2:-}" ]; then grep -v -e '[.]moltenbox-new' -e '[.]moltenbox-tmp[.]'; else cat; fi
EOF_TREE
tree_of() { bash "$work/tree.sh" "$@"; }

# try VERB BASE WRITER FILE EXPECTED: one run of VERB in a copy of BASE,
# the other program doing WRITER to FILE meanwhile; EXPECTED is the line of
# standard error, empty for a change that must be made.
try() {
  local verb=$1 base=$2 writer=$3 file=$4 expected=$5 rc=0
  local tag="$verb, $file $writer meanwhile" dir=$work/run
  runs=$((runs + 1))
  rm -rf "$dir" "$work/theirs"
  cp -a "$work/$base" "$dir"
  if [ "$writer" = linked ]; then
    mkdir -m 700 "$dir/synced"
    mv "$dir/res/$file" "$dir/synced/$file"
    ln -s "../synced/$file" "$dir/res/$file"
  fi
  local meanwhile
  meanwhile="$(writer_of "$writer" "$file") && bash '$work/tree.sh' . strip >'$work/theirs'"
  # shellcheck disable=SC2046 # the command's words
  (cd "$dir" && input_of "$verb" | MEANWHILE=$meanwhile LD_PRELOAD="$work/meanwhile.so" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    "$CLI" $(command_of "$verb") >"$work/out" 2>"$work/err") || rc=$?
  [ -f "$work/theirs" ] || {
    fail "$tag: the moment never came (status $rc: $(head -c 300 "$work/err"))"
    return
  }
  if [ -z "$expected" ]; then
    [ "$rc" -eq 0 ] || fail "$tag: status $rc, not 0: $(head -c 300 "$work/err")"
    grep -qF "$(success_of "$verb")" "$work/out" "$work/err" || fail "$tag: no success line"
    return
  fi
  [ "$rc" -eq 101 ] || fail "$tag: status $rc, not 101"
  [ "$(cat "$work/err")" = "$expected" ] || fail "$tag: stderr was '$(head -c 300 "$work/err")'"
  ! grep -qF "$(success_of "$verb")" "$work/out" "$work/err" || fail "$tag: printed a success line"
  [ "$(tree_of "$dir")" = "$(cat "$work/theirs")" ] ||
    fail "$tag: the files are not as the other program left them: $(diff <(cat "$work/theirs") <(tree_of "$dir") | head -5)"
}

for verb in add edit remove merge passwd restore; do
  try "$verb" full none manager.dat ""
done
# A vault made where there was none: a save makes one only where none is,
# a change that found none re-enciphers none.
try add plain made manager.dat "$VAULT_CHANGED"
try merge plain made manager.dat "$VAULT_CHANGED"
try passwd plain made manager.dat "$(changed res/manager.dat)"
for writer in removed renamed touched linked; do
  for verb in add edit remove merge; do
    try "$verb" full "$writer" manager.dat "$VAULT_CHANGED"
  done
  # passwd sees a vault changed under the descriptor it loaded first; one
  # that the link now leads to instead only the change's own look sees.
  if [ "$writer" = linked ]; then
    try passwd full "$writer" manager.dat "$(changed res/manager.dat)"
  else
    try passwd full "$writer" manager.dat "$VAULT_CHANGED"
  fi
  try restore full "$writer" manager.dat "$(changed res/manager.dat)"
done
for writer in renamed touched; do
  try passwd full "$writer" auth.dat "$(changed res/auth.dat)"
  try restore full "$writer" auth.hash "$(changed res/auth.hash)"
done

echo "other writers of res during moltenbox-cli's changes: $runs runs, $failures failures, $(elapsed)"
[ "$failures" -eq 0 ]
