#!/usr/bin/env bash
# Power-cut proof (see powercut.py): the crash states of a save and of a
# registration, built from a record of every write and flush that ext4
# (ordered and writeback journalling), xfs and btrfs send to the disk, must
# all hold the old or the new files; then the same proof with fsync made a
# no-op by a preloaded shim must find violations on every set-up, or it
# proves nothing.
#
# It needs root, /dev/fuse and loop devices; without them it says why and
# exits 77, which CTest shows as skipped.
#
# usage: powercut.sh MOLTENBOX VAULT_TOOL [powercut.py options...]
#   POWERCUT_STATES       states per set-up in the proof (default 120),
#                         0 to run only the check with fsync disabled
#   POWERCUT_SHIM_STATES  states per set-up with fsync disabled (default 40),
#                         0 to leave that check out
set -euo pipefail
export LC_ALL=C
[ $# -ge 2 ] || { echo "usage: powercut.sh MOLTENBOX VAULT_TOOL [options]" >&2; exit 64; }
bin=$(realpath "$1")
tool=$(realpath "$2")
shift 2
here=$(dirname "$(realpath "$0")")

skip() {
  echo "SKIPPED: the power-cut proof $*"
  exit 77
}
die() {
  echo "ERROR: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "needs root to attach loop devices and mount file systems"
[ -c /dev/fuse ] && (exec 3<>/dev/fuse) 2>/dev/null || skip "needs /dev/fuse, which is missing or cannot be opened"
[ -c /dev/loop-control ] && losetup -f >/dev/null 2>&1 || skip "needs loop devices, and none is free here"
unshare --mount --propagation private true 2>/dev/null || skip "needs a mount namespace of its own"

# Tools: scripts/bootstrap installs them, so a missing one is a fault here.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3) || die "python3 is not installed"
"$python" -c 'import pyfuse3, trio' 2>/dev/null || die "python3-pyfuse3 is not installed (scripts/bootstrap installs it)"
for t in losetup fusermount3 fallocate cmp cc mkfs.ext4 mkfs.xfs mkfs.btrfs; do
  command -v "$t" >/dev/null || die "$t is not installed (scripts/bootstrap installs it)"
done
[ -x "$bin" ] || die "no moltenbox binary at $bin"
[ -x "$tool" ] || die "no vault_tool at $tool"

# Images live in memory when they can: every state is a copy.
scratch=/dev/shm
[ -d "$scratch" ] && [ -w "$scratch" ] || scratch=${TMPDIR:-/tmp}
work=$(mktemp -d "$scratch/moltenbox-powercut.XXXXXX")
# The mounts are private to the proof's namespace, so from here a stopped
# proof leaves only files.
trap 'rm -rf --one-file-system "$work"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP
cc -shared -fPIC -O2 -Wall -Wextra -Werror -o "$work/nosync.so" "$here/nosync.c" ||
  die "the fsync shim does not build"

# A private mount namespace: whatever happens, no mount outlives the proof
# (the loop devices detach themselves when their file system goes).
proof() {
  unshare --mount --propagation private \
    "$python" "$here/powercut.py" --binary "$bin" --tool "$tool" --workdir "$work" "$@"
}

if [ "${POWERCUT_STATES:-120}" -gt 0 ]; then
  proof --states "${POWERCUT_STATES:-120}" "$@"
  echo
fi
if [ "${POWERCUT_SHIM_STATES:-40}" -gt 0 ]; then
  echo "The same proof with fsync, fdatasync and syncfs doing nothing must fail:"
  proof --states "${POWERCUT_SHIM_STATES:-40}" --shim "$work/nosync.so" --expect violations --show 2 "$@"
fi
