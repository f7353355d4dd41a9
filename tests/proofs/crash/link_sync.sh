#!/usr/bin/env bash
# A save through a link: res/manager.dat is a link to a vault kept in another
# folder (a synced one). The save must replace the link's target (the link
# stays), by a rename in the target's folder, and then sync that folder,
# where the rename happened: syncing res, the link's own folder, would leave
# the rename to chance at a power cut. Traced with strace -y, which names the
# file behind each descriptor.
#
# usage: link_sync.sh MOLTENBOX VAULT_TOOL
BIN=$1
TOOL=$2
source "$(dirname "$0")/lib.sh"
need_strace

runs=0
for link in relative absolute; do
  runs=$((runs + 1))
  dir=$work/$link
  new_dir "$dir"
  session "$dir" "$(login_lines)
$(create_lines github octocat 's3cret pass')
5
" || die "setting up the vault failed"
  mkdir -m 700 "$dir/synced"
  mv "$dir/res/manager.dat" "$dir/synced/manager.dat"
  target=../synced/manager.dat
  [ "$link" = absolute ] && target=$dir/synced/manager.dat
  ln -s "$target" "$dir/res/manager.dat"

  rc=0
  (cd "$dir" && printf '%s\n%s\n5\n' "$(login_lines)" "$(create_lines shop bob 'hunter2 hunter2')" |
    strace_env strace -f -qq -y -o "$work/trace" -e trace=openat,rename,renameat,renameat2,fsync \
      "$BIN" >"$work/out" 2>"$work/err") || rc=$?
  tag="save through a link ($link)"
  [ "$rc" -eq 0 ] || fail "$tag: status $rc: $(head -c 300 "$work/err")"
  grep -q 'Successfully added' "$work/out" || fail "$tag: no success line"
  [ -L "$dir/res/manager.dat" ] || fail "$tag: the link was replaced"
  "$TOOL" dump "$dir/synced/manager.dat" "$MASTER" >"$work/dump" || fail "$tag: the target does not decode"
  grep -q '^shop	bob	hunter2 hunter2$' "$work/dump" || fail "$tag: the target lacks the new entry"

  # The rename, in the target's folder, and the syncs of folders after it.
  after=$(sed -n '/rename[a-z0-9]*(.*moltenbox-tmp\..*= 0$/,$p' "$work/trace")
  rename=$(head -n 1 <<<"$after")
  [[ $rename == *"<$dir/synced>"*"manager.dat"* || $rename == *"\"$dir/synced/manager.dat\""* ||
    $rename == *"\"res/../synced/manager.dat\""* ]] ||
    fail "$tag: the rename was not in the target's folder: ${rename:-none}"
  grep -q "^[0-9]\+ \+fsync([0-9]*<$dir/synced>) \+= 0$" <<<"$after" ||
    fail "$tag: the target's folder was not synced after the rename"
  ! grep -q "^[0-9]\+ \+fsync([0-9]*<$dir/res>)" <<<"$after" ||
    fail "$tag: res, the link's own folder, was synced instead"
  left=$(stray "$dir")
  [ -z "$left" ] || fail "$tag: left in res/: ${left//$'\n'/ }"
  ls -A "$dir/synced" | grep -v '^manager.dat$' >"$work/extra" || true
  [ ! -s "$work/extra" ] || fail "$tag: left beside the target: $(tr '\n' ' ' <"$work/extra")"
done

echo "saves through a link: $runs trials, $failures failures, $(elapsed)"
[ "$failures" -eq 0 ]
