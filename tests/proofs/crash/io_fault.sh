#!/usr/bin/env bash
# I/O-fault proof: each step of a save is made to fail with ENOSPC and with
# EIO, once and for every later call, both when the save replaces a vault
# and when it writes the first one. Each time the run must end in the fatal
# stop "Failed writing to file" with status 101, print neither the saved nor
# the success line, leave the vault byte for byte as it was (or absent, as it
# was) and leave no temporary or backup file.
#
# Which call of a system call each step is comes from a trace of the same
# session run normally, so the proof follows the code if the calls move.
#
# usage: io_fault.sh MOLTENBOX
BIN=$1
source "$(dirname "$0")/lib.sh"
need_strace

readonly traced=openat,fchmod,write,fsync,close,renameat
declare -A errtext=([ENOSPC]='No space left on device' [EIO]='Input/output error')

# steps TRACE: "step syscall N" for each step of the save in a trace of a
# normal run: the temporary file's creation, fchmod, first write, fsync and
# close, the rename, and the fsync of the directory it was renamed in (res,
# opened once at the start).
steps() {
  awk '
    function ret() { r = $0; sub(/.*\) += /, "", r); sub(/ .*/, "", r); return r }
    function arg1() { a = $0; sub(/^[a-z0-9_]+\(/, "", a); sub(/[,)].*/, "", a); return a }
    {
      sub(/^[0-9]+ +/, "")
      name = $0; sub(/\(.*/, "", name)
      n = ++count[name]
      if (phase == 0 && name == "openat" && /\.manager\.dat\.moltenbox-tmp\./) {
        fd = ret(); phase = 1; print "create openat " n
      } else if (phase == 1 && name == "fchmod" && arg1() == fd) {
        print "fchmod fchmod " n
      } else if (phase == 1 && name == "write" && arg1() == fd && !wrote) {
        wrote = 1; print "write write " n
      } else if (phase == 1 && name == "fsync" && arg1() == fd) {
        phase = 2; print "fsync fsync " n
      } else if (phase == 2 && name == "close" && arg1() == fd) {
        phase = 3; print "close close " n
      } else if (phase == 3 && name == "renameat" && /moltenbox-tmp\./) {
        fd = arg1(); phase = 5; print "rename renameat " n
      } else if (phase == 5 && name == "fsync" && arg1() == fd) {
        phase = 6; print "dirsync fsync " n
      }
    }' "$1"
}

runs=0
for scenario in first next; do
  base=$work/$scenario
  new_dir "$base"
  if [ "$scenario" = next ]; then
    session "$base" "$(login_lines)
$(create_lines github octocat 's3cret pass')
$(create_lines mail 'alice@example.org' 'ünïcödé ✓')
5
" || die "setting up the vault failed"
  fi
  printf '%s\n%s\n5\n' "$(login_lines)" "$(create_lines shop bob 'hunter2 hunter2')" >"$work/input"

  cp -a "$base" "$work/normal"
  (cd "$work/normal" && strace_env strace -f -qq -o "$work/normal.trace" -e trace="$traced" \
    "$BIN" <"$work/input" >"$work/normal.out" 2>&1) || die "the normal $scenario save failed"
  grep -q 'Successfully added' "$work/normal.out" || die "the normal $scenario save did not save"
  steps "$work/normal.trace" >"$work/steps"
  rm -rf "$work/normal"
  [ "$(wc -l <"$work/steps")" -eq 7 ] ||
    die "the $scenario save's steps were not all found in its trace: $(tr '\n' ';' <"$work/steps")"

  while read -r step sc n; do
    for err in ENOSPC EIO; do
      for when in "$n" "$n+"; do
        runs=$((runs + 1))
        tag="$scenario save, $step ($sc call $when) failing with $err"
        dir=$work/run
        rm -rf "$dir"
        cp -a "$base" "$dir"
        # A persistent write failure cannot be injected as "write:when=N+":
        # the sanitizers' runtime probes memory by writing to a pipe of its
        # own and stops the program when that write fails. Disk full fails
        # only writes to the disk, so the write is failed once and the trace
        # (-y names the file of each descriptor) must show no later write to
        # anything in res/, which a persistent failure would have failed too.
        inject=$when
        if [ "$sc" = write ] && [[ $when == *+ ]]; then inject=$n; fi
        rc=0
        (cd "$dir" && strace_env strace -f -qq -y -o "$work/trace" -s 64 -e trace="write,$sc" \
          -e inject="$sc":error="$err":when="$inject" "$BIN" <"$work/input" >"$work/out" 2>"$work/err") ||
          rc=$?
        hit=$(grep -a -m1 "^[0-9]\+ \+$sc(.*(INJECTED)\$" "$work/trace" || true)
        [ -n "$hit" ] || fail "$tag: nothing was injected; the trace ends with:
$(tail -n 5 "$work/trace")"
        if [ "$sc" = write ] && [[ $hit != *"write("+([0-9])"<$dir/res/.manager.dat.moltenbox-tmp."* ]]; then
          fail "$tag: the failed write was not to the temporary file: $hit"
        fi
        if [ "$inject" != "$when" ]; then
          later=$(sed -n '/(INJECTED)$/,$p' "$work/trace" | sed 1d | grep -a "^[0-9]\+ \+write([0-9]*<$dir/res/" || true)
          [ -z "$later" ] || fail "$tag: wrote to res/ again after the failure: ${later%%$'\n'*}"
        fi
        [ "$rc" -eq 101 ] || fail "$tag: status $rc, not 101"
        expected="Failed writing to file: ${errtext[$err]}"
        [ "$(cat "$work/err")" = "$expected" ] || fail "$tag: stderr was '$(head -c 300 "$work/err")'"
        ! grep -q '\[Saved\]\|Successfully added' "$work/out" || fail "$tag: printed the saved or success line"
        for f in auth.dat auth.hash manager.dat; do
          if [ -e "$base/res/$f" ]; then
            cmp -s "$base/res/$f" "$dir/res/$f" || fail "$tag: res/$f is not as before"
          elif [ -e "$dir/res/$f" ]; then
            fail "$tag: res/$f was created"
          fi
        done
        left=$(stray "$dir")
        [ -z "$left" ] || fail "$tag: left in res/: ${left//$'\n'/ }"
      done
    done
  done <"$work/steps"
  echo "$scenario save: $(tr '\n' ';' <"$work/steps")"
done

echo "I/O-fault proof: $runs trials, $failures failures, $(elapsed)"
[ "$failures" -eq 0 ]
