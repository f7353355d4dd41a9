#!/usr/bin/env bash
# An export's file under every kill: moltenbox-cli export -o FILE, new and
# over a file (--force), is run under strace and sent a signal at the N-th
# call of each system call from the moment its file is first made to the
# end: SIGTERM (which a handler may catch; the unit tests send the others
# to the same handler) and SIGKILL (which nothing catches). The same again
# where the file system cannot make unnamed files: every O_TMPFILE open
# failing with EOPNOTSUPP (no_tmpfile does it); with EISDIR, as from a
# kernel without the flag, the run goes the same way from that open on, so
# it is run once. Mode fuse does the same on a real file system without
# unnamed files: plainfs.py, a FUSE file system that passes every request
# through to a folder and knows nothing of O_TMPFILE, so that the kernel
# refuses it; it needs /dev/fuse and python3-pyfuse3, and without them says
# why and exits 77, which CTest shows as skipped. After each run the
# export's folder holds what it held before or the whole export, mode 0600,
# and nothing else: never a part, never a temporary file.
#
# Only SIGKILL can leave the temporary name of the unnamed file's replace
# (between its link and its rename) or of a file system without unnamed
# files; those runs are not made, and the next export to the same name
# removes what they leave, which is tried last.
#
# usage: export_kill.sh local|fuse MOLTENBOX MOLTENBOX_CLI VAULT_TOOL NO_TMPFILE
MODE=$1
BIN=$2
CLI=$(realpath "$3")
TOOL=$4
NO_TMPFILE=$(realpath "$5")
here=$(dirname "$(realpath "$0")")
source "$here/lib.sh"
need_strace
skip() {
  echo "SKIPPED: $*"
  exit 77
}

# About 2.5 MiB of export: three pieces, so a kill can come between writes.
readonly ENTRIES=50000
syscalls=(openat fchmod write sync_file_range fsync linkat renameat renameat2 unlinkat close
  newfstatat rt_sigprocmask rt_sigaction getrandom)
trials=0
declare -A outcome=()

new_dir "$work/base"
"$TOOL" build "$work/base/res/manager.dat" "$ENTRIES" "$MASTER" || die "building the vault failed"
mkdir -m 700 "$work/base/out"

case $MODE in
  local)
    rc=0
    "$NO_TMPFILE" EOPNOTSUPP /bin/true || rc=$?
    if [ "$rc" -eq 77 ]; then
      echo "no seccomp filter here: the runs without unnamed files are left out"
      ways=(unnamed)
    else
      [ "$rc" -eq 0 ] || die "no_tmpfile failed with status $rc"
      ways=(unnamed EOPNOTSUPP EISDIR)
    fi
    ;;
  fuse)
    python=/usr/bin/python3
    [ -x "$python" ] || python=$(command -v python3) || skip "python3 is not installed"
    "$python" -c 'import pyfuse3, trio' 2>/dev/null || skip "python3-pyfuse3 is not installed (scripts/bootstrap --dev installs it)"
    [ -c /dev/fuse ] && (exec 3<>/dev/fuse) 2>/dev/null || skip "needs /dev/fuse, which is missing or cannot be opened"
    command -v fusermount3 >/dev/null || skip "fusermount3 is not installed"
    mkdir "$work/plain" "$work/mnt"
    "$python" "$here/plainfs.py" "$work/plain" "$work/mnt" >"$work/plainfs.log" 2>&1 &
    trap 'fusermount3 -u "$work/mnt" 2>/dev/null || umount -l "$work/mnt" 2>/dev/null; rm -rf "$work"' EXIT
    for _ in $(seq 200); do
      grep -q ready "$work/plainfs.log" && break
      sleep 0.05
    done
    grep -q ready "$work/plainfs.log" || skip "the FUSE file system could not be mounted: $(tail -c 300 "$work/plainfs.log")"
    ways=(fuse)
    ;;
  *) die "mode must be local or fuse, not '$MODE'" ;;
esac

# export_run DIR WAY MODE OUT ERR [STRACE OPTION...]: the export in DIR,
# under strace with those options.
export_run() {
  local dir=$1 way=$2 mode=$3 out=$4 err=$5
  shift 5
  local wrap=() force=()
  case $way in
    EOPNOTSUPP | EISDIR) wrap=("$NO_TMPFILE" "$way") ;;
  esac
  [ "$mode" = new ] || force=(--force)
  (cd "$dir" && printf '%s\n' "$MASTER" | strace_env strace -f -qq -y "$@" \
    "${wrap[@]}" "$CLI" --password-fd 0 export -o out/x.csv "${force[@]}" >"$out" 2>"$err")
}

# calls TRACE: "syscall total first" for each traced system call: how many
# calls it made, and the first made once the export's file is (the O_TMPFILE
# open, or the open that makes its temporary name). Never a write to a pipe
# above the standard descriptors: the sanitizers' runtime probes memory that
# way and stops the program when such a write fails.
calls() {
  awk -v list="${syscalls[*]}" '
    BEGIN { n = split(list, names, " "); for (i = 1; i <= n; i++) total[names[i]] = 0 }
    {
      sub(/^[0-9]+ +/, "")
      name = $0; sub(/\(.*/, "", name)
      if (!(name in total)) next
      if (!started && name == "openat" && (/O_TMPFILE/ || /O_CREAT.*moltenbox-tmp/)) started = 1
      k = ++total[name]
      if (started && !(name in first)) first[name] = k
      probe[name, k] = name == "write" && /^write\(([3-9]|[1-9][0-9]+)<pipe:/
    }
    END {
      for (i = 1; i <= n; i++) {
        c = names[i]; line = c " " total[c]
        if (c in first) for (k = first[c]; k <= total[c]; k++) if (!probe[c, k]) line = line " " k
        print line
      }
    }' "$1"
}

# fresh DIR WAY MODE: DIR as the base is, out/ empty or (force) with the
# old file; on the FUSE file system for way fuse, through a link.
fresh() {
  rm -rf "$1"
  cp -a "$work/base" "$1"
  if [ "$2" = fuse ]; then
    rm -rf "$1/out" "$work/mnt/out"
    mkdir -m 700 "$work/mnt/out"
    ln -s "$work/mnt/out" "$1/out"
  fi
  [ "$3" = new ] || cp "$work/base/old.csv" "$1/out/x.csv"
}

# check DIR MODE TAG: out/ holds what it held before or the whole export.
check() {
  local names
  names=$(cd "$1/out" && find . -mindepth 1 -printf '%P\n' | sort | tr '\n' ' ')
  if [ "$names" = "" ]; then
    [ "$2" = new ] || fail "$3: the file written over is gone"
    outcome[nothing]=$((${outcome[nothing]:-0} + 1))
  elif [ "$names" = "x.csv " ]; then
    if cmp -s "$1/out/x.csv" "$work/ref.csv"; then
      [ "$(stat -c %a "$1/out/x.csv")" = 600 ] || fail "$3: the export is mode $(stat -c %a "$1/out/x.csv")"
      outcome[whole]=$((${outcome[whole]:-0} + 1))
    elif [ "$2" = force ] && cmp -s "$1/out/x.csv" "$work/base/old.csv"; then
      outcome[old]=$((${outcome[old]:-0} + 1))
    else
      fail "$3: out/x.csv is $(stat -c %s "$1/out/x.csv") bytes, neither the export nor the old file"
    fi
  else
    fail "$3: out/ holds $names"
  fi
}

printf 'the old file\n' >"$work/base/old.csv"
for way in "${ways[@]}"; do
  for mode in new force; do
    # What a run that is not interrupted does.
    fresh "$work/ref" "$way" "$mode"
    export_run "$work/ref" "$way" "$mode" "$work/out" "$work/err" -o "$work/ref.trace" \
      -e trace="$(
        IFS=,
        echo "${syscalls[*]}"
      )" || die "the reference export ($way, $mode) failed: $(cat "$work/err")"
    cp "$work/ref/out/x.csv" "$work/ref.csv"
    # Every way writes the same file, and nothing beside it.
    [ -e "$work/first.csv" ] || cp "$work/ref.csv" "$work/first.csv"
    cmp -s "$work/ref.csv" "$work/first.csv" || fail "the export ($way, $mode) differs from the first"
    check "$work/ref" "$mode" "the reference export ($way, $mode)"
    [ "$(stat -c %s "$work/ref.csv")" -gt 2000000 ] || die "the reference export is too small"
    if [ "$way" = fuse ]; then
      grep -q 'O_TMPFILE.* = -1 EOPNOTSUPP' "$work/ref.trace" || die "the FUSE file system made an unnamed file"
    elif [ "$way" = unnamed ]; then
      grep -q 'O_TMPFILE.* = [0-9]' "$work/ref.trace" || die "the reference export made no unnamed file"
    else
      grep -q "O_TMPFILE.* = -1 $way" "$work/ref.trace" || die "O_TMPFILE was not refused ($way)"
      grep -q 'O_CREAT.*moltenbox-tmp' "$work/ref.trace" || die "no temporary name without O_TMPFILE"
    fi
    calls "$work/ref.trace" >"$work/calls"
    grep -q '^fsync [1-9][0-9]* [0-9]' "$work/calls" || die "the file's calls were not found: $(tr '\n' ';' <"$work/calls")"
    [ "$way" = EISDIR ] && continue
    signals=(TERM)
    [ "$way/$mode" = unnamed/new ] && signals+=(KILL)
    ran=0
    while read -r sc total tried; do
      for sig in "${signals[@]}"; do
        # shellcheck disable=SC2086
        for n in $tried; do
          dir=$work/run
          fresh "$dir" "$way" "$mode"
          tag="$way, $mode, $sc call $n (SIG$sig)"
          rc=0
          export_run "$dir" "$way" "$mode" "$work/out" "$work/err" -o "$work/trace" -e trace="$sc" \
            -e inject="$sc:signal=$sig:when=$n" || rc=$?
          grep -aq "killed by SIG$sig" "$work/trace" || fail "$tag: not killed (status $rc): $(head -c 300 "$work/err")"
          check "$dir" "$mode" "$tag"
          trials=$((trials + 1))
          ran=$((ran + 1))
        done
      done
    done <"$work/calls"
    echo "$way, $mode: $ran runs; calls tried of each: $(awk '{ printf "%s %d of %d; ", $1, NF - 2, $2 }' "$work/calls")"
  done
done

# What a SIGKILL between the link and the rename leaves, the next export to
# that name removes.
dir=$work/run
fresh "$dir" "${ways[0]}" new
cp "$work/ref.csv" "$dir/out/.x.csv.moltenbox-tmp.Ab12Cd"
export_run "$dir" "${ways[0]}" new "$work/out" "$work/err" -o /dev/null || fail "the export after a leftover failed"
check "$dir" new "the export after a leftover"

for k in "${!outcome[@]}"; do echo "  runs that left $k: ${outcome[$k]}"; done | sort
[ "${outcome[whole]:-0}" -gt 0 ] && [ "${outcome[nothing]:-0}" -gt 0 ] && [ "${outcome[old]:-0}" -gt 0 ] ||
  fail "the runs did not end on both sides of the link"
echo "export kill proof ($MODE): $trials runs, $failures failures, $(elapsed)"
[ "$failures" -eq 0 ]
