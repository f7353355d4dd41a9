# Shared by the crash, fault and read-only proofs. Sourced by each script
# after it has set BIN (the moltenbox binary).
set -euo pipefail
shopt -s extglob
export LC_ALL=C

# The master account every fixture uses.
readonly USER_NAME=alice
readonly MASTER=correct-horse

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "ERROR: $*" >&2
  exit 1
}

[ -x "${BIN:-}" ] || die "no moltenbox binary at '${BIN:-}'"
BIN=$(realpath "$BIN")
if [ -n "${TOOL:-}" ]; then
  [ -x "$TOOL" ] || die "no vault_tool at '$TOOL'"
  TOOL=$(realpath "$TOOL")
fi
work=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/moltenbox-proof.XXXXXX")")
trap 'rm -rf "$work"' EXIT

# LeakSanitizer cannot run under ptrace; everything else stays on.
strace_env() {
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$@"
}

need_strace() {
  command -v strace >/dev/null || die "strace is not installed (scripts/bootstrap installs it)"
  strace -qq -o /dev/null -e trace=none true || die "strace cannot trace processes here"
}

# pause SECONDS: read -t on a fifo nobody writes to sleeps without starting
# a process; open_tick opens that fifo on fd 4 first.
open_tick() {
  mkfifo "$work/tick"
  exec 4<>"$work/tick"
}
pause() { read -r -t "$1" -u 4 || true; }

# wait_for FILE TEXT PID ERR: until a session's output FILE holds TEXT; dies
# with the session's standard error ERR if PID ends first.
wait_for() {
  local tries=0
  until grep -qF -- "$2" "$1"; do
    kill -0 "$3" 2>/dev/null || die "the session ended early: $(cat "$4")"
    tries=$((tries + 1))
    [ "$tries" -lt 2000 ] || die "the session never printed '$2'"
    pause 0.005
  done
}

# Lines of standard input for the screens.
login_lines() { printf '%s\n%s\n' "$USER_NAME" "$MASTER"; }
create_lines() { printf '3\n%s\n%s\ncustom\n%s\n' "$1" "$2" "$3"; }

# A working directory with res/ and a registered account: new_dir DIR.
new_dir() {
  mkdir -p -m 700 "$1/res"
  (cd "$1" && printf '%s\n%s\n%s\n5\n' "$USER_NAME" "$MASTER" "$MASTER" | "$BIN" >/dev/null) ||
    die "registration in $1 failed"
}

# Runs one session in DIR with the given standard input, quietly: session DIR INPUT.
session() {
  (cd "$1" && printf '%s' "$2" | "$BIN" >/dev/null 2>&1)
}

# Names in DIR/res other than the three files of a vault, the session
# lock's file and the vault a restore keeps beside the one it puts in
# place, one a line.
stray() {
  local f name
  for f in "$1"/res/.* "$1"/res/*; do
    name=${f##*/}
    case $name in
      . | .. | .lock | auth.dat | auth.hash | manager.dat | manager.dat.before-restore-+([0-9-])) ;;
      *) if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\n' "$name"; fi ;;
    esac
  done
}

# Bytes, inode and times of every entry of DIR/res and of res itself, so that
# any write, replacement, creation or removal shows as a difference.
snapshot() {
  (
    shopt -s nullglob dotglob
    cd "$1/res"
    stat -c '%n %F %s %i %a %y %z' -- . *
    for f in *; do
      if [ -f "$f" ]; then sha256sum "$f"; fi
    done
  )
}

# The run time of a proof, for its summary line.
started=$EPOCHREALTIME
elapsed() { awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f s", b - a }'; }
