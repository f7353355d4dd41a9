#!/usr/bin/env bash
# Read-error proof: a read of standard input that fails with EIO, made at
# each screen's question, ends the run in that screen's fatal stop ("Failed
# to read line" or, on the generator screen, "Failed to read line.") with
# the system's error text and status 101. Standard output is exactly what a
# run given the end of input at that question prints, so it ends with the
# question's prompt line and nothing follows it; res/ is byte for byte as it
# was, with no file added and none rewritten.
#
# Standard input is a FIFO already holding the answers that lead to the
# question. The program reads them in one chunk, so its next read of
# descriptor 0 is the one made at the question. A normal run, whose FIFO has
# no writer left, gets the end of input there; its trace gives the index N of
# that read among all reads of the process (the loader's and the sanitizer
# runtime's come first). The fault run keeps a writer open, so without the
# fault its read would block, and fails read number N with EIO.
#
# usage: read_error.sh MOLTENBOX
BIN=$1
source "$(dirname "$0")/lib.sh"
need_strace

readonly C=$'\e[36m' G=$'\e[32m' R=$'\e[0m'
readonly plain='Failed to read line' gen='Failed to read line.'
readonly L="$USER_NAME\n$MASTER\n"
readonly prompt_size="Select size[${C}number${R}]: "
readonly prompt_yn="Select option[${C}y${R}/${C}n${R}]: "

# screen | fixture | answers before the question (printf format) | message | prompt line
cases=(
  "registration, user name|empty||$plain|Username: "
  "registration, password|empty|$USER_NAME\n|$plain|Password: "
  "registration, confirmation|empty|$L|$plain|Confirm Password: "
  "login, user name|vault||$plain|Username: "
  "login, password|vault|$USER_NAME\n|$plain|Password: "
  "main menu|vault|$L|$plain|${G}5${R}) Quit"
  "generator, size|vault|${L}4\n|$gen|$prompt_size"
  "generator, digits|vault|${L}4\n16\n|$gen|$prompt_yn"
  "generator, special characters|vault|${L}4\n16\ny\n|$gen|$prompt_yn"
  "create, name|vault|${L}3\n|$plain|Select ${C}Name${R}: "
  "create, user|vault|${L}3\nshop\n|$plain|Select ${C}User${R}: "
  "create, passphrase kind|vault|${L}3\nshop\nbob\n|$plain|Select passphrase [${C}generate${R}/${C}custom${R}]: "
  "create, custom passphrase|vault|${L}3\nshop\nbob\ncustom\n|$plain|Select ${C}Passphrase${R}: "
  "create's generator, size|vault|${L}3\nshop\nbob\ngenerate\n|$gen|$prompt_size"
  "create's generator, digits|vault|${L}3\nshop\nbob\ngenerate\n16\n|$gen|$prompt_yn"
  "create's generator, special characters|vault|${L}3\nshop\nbob\ngenerate\n16\ny\n|$gen|$prompt_yn"
  "view, name|vault|${L}2\n|$plain|Select ${C}Name${R}: "
)

# The fixtures: a directory with a res/ that holds no account (only the
# session lock's file, which any first run makes), and one with an account
# and a vault of one entry.
mkdir -p -m 700 "$work/empty/res"
session "$work/empty" "" || die "setting up the empty res/ failed"
new_dir "$work/vault"
session "$work/vault" "$(login_lines)
$(create_lines github octocat 's3cret pass')
5
" || die "setting up the vault failed"

# Without address randomisation the sanitizer runtime reads a /proc/self/maps
# of the same size each run, so the count of reads does not move.
norandom=()
if setarch -R true 2>/dev/null; then norandom=(setarch -R); fi

fifo=$work/stdin
mkfifo "$fifo"

# traced DIR ANSWERS OPEN TRACE [INJECT]: runs the binary in DIR under strace
# with standard input from the FIFO holding ANSWERS, the writer kept open
# (OPEN=1) or closed (OPEN=0), reads traced to TRACE and, with INJECT, read
# number INJECT failed with EIO. Sets rc; output goes to $work/out, $work/err.
traced() {
  local inject=()
  if [ -n "${5:-}" ]; then inject=(-e inject=read:error=EIO:when="$5"); fi
  # Descriptor 7 writes, 8 reads; opening 7 for reading and writing first
  # keeps the opening of 8 from blocking.
  # shellcheck disable=SC2094 # both ends of the one FIFO, on purpose
  exec 7<>"$fifo" 8<"$fifo"
  # shellcheck disable=SC2059 # the answers are a printf format on purpose
  printf "$2" >&7
  if [ "$3" -eq 0 ]; then exec 7>&-; fi
  rc=0
  (cd "$1" && strace_env "${norandom[@]}" timeout -k 5 20 strace -f -qq -o "$4" -e trace=read \
    "${inject[@]}" "$BIN" <&8 7>&- 8<&- >"$work/out" 2>"$work/err") || rc=$?
  # A run that missed its fault and still waits gets the end of input now.
  exec 7>&- 8<&-
}

# target TRACE: "PID N" for the last read of descriptor 0 in TRACE, N being
# its index among the reads of that process.
target() {
  awk '
    $2 ~ /^read\(/ { n = ++count[$1]; if ($2 ~ /^read\(0,$/) { pid = $1; at = n } }
    END { if (pid != "") print pid, at }' "$1"
}

# names DIR: the names in DIR/res, sorted, on one line.
names() { find "$1/res" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' '; }

runs=0
aims=0
for c in "${cases[@]}"; do
  IFS='|' read -r name fixture answers message prompt <<<"$c"
  runs=$((runs + 1))
  tag="read error at $name"
  printf '%s\n' "$prompt" >"$work/prompt"

  # A measured N can, rarely, be off by a read of the runtime's; the fault
  # then lands on another descriptor and the run is measured again.
  ok=0
  for _ in 1 2 3; do
    aims=$((aims + 1))
    rm -rf "$work/normal"
    cp -a "$work/$fixture" "$work/normal"
    traced "$work/normal" "$answers" 0 "$work/normal.trace"
    if [ "$rc" -ne 0 ] || [ -s "$work/err" ]; then
      die "$name: the run given the end of input ended with status $rc: $(head -c 300 "$work/err")"
    fi
    tail -c "$(stat -c %s "$work/prompt")" "$work/out" | cmp -s - "$work/prompt" ||
      die "$name: the run given the end of input did not stop at '$prompt'"
    cp "$work/out" "$work/normal.out"
    read -r pid n < <(target "$work/normal.trace") || die "$name: no read of standard input in the trace"
    grep -q "^$pid \+read(0, \"\", [0-9]*) \+= 0\$" <(grep "^$pid \+read(0," "$work/normal.trace" | tail -n 1) ||
      die "$name: the last read of standard input did not report its end"
    reads0=$(grep -c "^$pid \+read(0," "$work/normal.trace")

    dir=$work/run
    rm -rf "$dir"
    cp -a "$work/$fixture" "$dir"
    snapshot "$dir" >"$work/before"
    traced "$dir" "$answers" 1 "$work/trace" "$n"
    hit=$(grep -a -m1 '(INJECTED)$' "$work/trace" || true)
    if [[ $hit =~ ^[0-9]+\ +read\(0,.*\)\ +=\ -1\ EIO\ .*\(INJECTED\)$ ]] &&
      [ "$(sed -n '/(INJECTED)$/q;p' "$work/trace" | grep -c '^[0-9]\+ \+read(0,')" -eq $((reads0 - 1)) ]; then
      ok=1
      break
    fi
  done
  if [ "$ok" -eq 0 ]; then
    fail "$tag: read $n was not the read of standard input at the question: ${hit:-nothing injected}"
    continue
  fi

  [ "$rc" -eq 101 ] || fail "$tag: status $rc, not 101"
  printf '%s: Input/output error\n' "$message" >"$work/want.err"
  cmp -s "$work/want.err" "$work/err" || fail "$tag: stderr was '$(head -c 300 "$work/err")'"
  tail -c "$(stat -c %s "$work/prompt")" "$work/out" | cmp -s - "$work/prompt" ||
    fail "$tag: stdout does not end with the prompt line '$prompt'"
  cmp -s "$work/normal.out" "$work/out" ||
    fail "$tag: stdout differs from the run given the end of input there"
  for f in "$work/$fixture"/res/*; do
    [ -e "$f" ] || continue
    cmp -s "$f" "$dir/res/${f##*/}" || fail "$tag: res/${f##*/} is not as before"
  done
  names_before=$(names "$work/$fixture")
  names_after=$(names "$dir")
  [ "$names_after" = "$names_before" ] || fail "$tag: res/ holds '$names_after', not '$names_before'"
  snapshot "$dir" | cmp -s "$work/before" - || fail "$tag: something in res/ was written or replaced"
done

echo "Read-error proof: $runs trials ($aims measured runs), $failures failures, $(elapsed)"
[ "$failures" -eq 0 ]
