#!/usr/bin/env bash
# Reads beside a session: while a writer runs sessions of the program that
# create entries one save at a time, each session followed by a
# moltenbox-cli passwd that changes the master password back and forth,
# three readers run moltenbox-cli list, check and backup in a loop. No read
# may fail or see a mix:
# - every list is the entries e1, e2, ... en in order with their user
#   names, n never less than the reader's last n, and every check says the
#   vault is sound; the login with the password of the last finished passwd
#   works unless a passwd started since (then the other password may be the
#   right one: the next run tries it);
# - every backup is the account and verifier of one state the writer left
#   (the one before a passwd or after it), with a vault of entries e1 ... en
#   under that state's password.
# A fatal stop, a refusal, a name garbled by the other password, an entry
# missing or out of order, a backup of files from two states is a failure.
#
# usage: reads_beside_writes.sh MOLTENBOX MOLTENBOX_CLI VAULT_TOOL
BIN=$1
CLI=$(realpath "$2")
TOOL=$3
source "$(dirname "$0")/lib.sh"

readonly PASSWORDS=("$MASTER" battery-staple)
readonly ROUNDS=40     # sessions, each followed by a passwd
readonly PER_ROUND=100 # entries each session creates
readonly DEADLINE=35   # seconds the writer may take in all

vault=$work/vault
new_dir "$vault"
# counters: passwd runs started and finished, each written in one rename
put() { printf '%s\n' "$2" >"$work/$1.new" && mv "$work/$1.new" "$work/$1"; }
put started 0
put finished 0
put made 0
# The account files of each state the writer leaves, by their digests:
# "STATE VERIFIER ACCOUNT", one a line.
record_state() {
  printf '%s %s %s\n' "$1" "$(sha256sum <"$vault/res/auth.hash" | cut -c1-64)" \
    "$(sha256sum <"$vault/res/auth.dat" | cut -c1-64)" >>"$work/states"
}
record_state 0

writer() {
  local round=0 made=0 input pw next i
  while [ "$round" -lt "$ROUNDS" ]; do
    if [ "${EPOCHREALTIME%.*}" -ge "$((${started%.*} + DEADLINE))" ]; then break; fi
    pw=${PASSWORDS[$((round % 2))]}
    next=${PASSWORDS[$(((round + 1) % 2))]}
    input=$(
      printf '%s\n%s\n' "$USER_NAME" "$pw"
      for ((i = made + 1; i <= made + PER_ROUND; i++)); do create_lines "e$i" "u$i" "p$i"; done
      printf '5\n'
    )
    if ! (cd "$vault" && printf '%s\n' "$input" | "$BIN" >/dev/null 2>"$work/writer.err"); then
      echo "session $round failed: $(cat "$work/writer.err")" >>"$work/failures"
      break
    fi
    made=$((made + PER_ROUND))
    put made "$made"
    put started $((round + 1))
    if ! printf '%s\n%s\n' "$pw" "$next" |
      "$CLI" -C "$vault" --password-fd 0 passwd --new-password-fd 0 >/dev/null 2>"$work/writer.err"; then
      echo "passwd $round failed: $(cat "$work/writer.err")" >>"$work/failures"
      break
    fi
    round=$((round + 1))
    record_state "$round"
    put finished "$round"
  done
  put rounds "$round"
  touch "$work/writer.done"
}

# check_copy DIR: "good" when the backup DIR holds the account file and the
# verifier of one state the writer recorded and a vault of entries e1 ... en
# under that state's password; "unknown" when its account files are of no
# state recorded so far; else what is wrong.
check_copy() {
  local key state
  key="$(sha256sum <"$1/auth.hash" | cut -c1-64) $(sha256sum <"$1/auth.dat" | cut -c1-64)"
  state=$(awk -v key="$key" '$2 " " $3 == key { print $1; exit }' "$work/states")
  if [ -z "$state" ]; then
    echo unknown
  elif [ -e "$1/manager.dat" ] &&
    { ! "$TOOL" dump "$1/manager.dat" "${PASSWORDS[$((state % 2))]}" >"$1.dump" 2>&1 ||
      ! awk -F'\t' '$0 != "e" NR "\tu" NR "\tp" NR { exit 1 }' "$1.dump"; }; then
    echo "state $state, but the vault is not its entries under its password: $(head -c 200 "$1.dump" | cat -v | tr '\n' '|')"
  else
    echo good
  fi
  rm -f "$1.dump"
}

# reader VERB: runs VERB in a loop until the writer is done, and checks
# each result; counts what it saw in $work/VERB.stats.
reader() {
  local verb=$1 runs=0 beside=0 retried=0 last=0 rc n done_before started_after pw
  local out=$work/$verb.out err=$work/$verb.err
  while [ ! -e "$work/writer.done" ]; do
    done_before=$(<"$work/finished")
    pw=${PASSWORDS[$((done_before % 2))]}
    rc=0
    if [ "$verb" = backup ]; then
      "$CLI" -C "$vault" backup "$work/copies/$runs" >"$out" 2>"$err" || rc=$?
    else
      printf '%s\n' "$pw" | "$CLI" -C "$vault" --password-fd 0 "$verb" >"$out" 2>"$err" || rc=$?
    fi
    started_after=$(<"$work/started")
    runs=$((runs + 1))
    if [ "$started_after" -ne "$done_before" ]; then beside=$((beside + 1)); fi
    if [ "$rc" -eq 1 ] && [ "$(cat "$err")" = "Invalid Credentials" ] &&
      [ "$started_after" -ne "$done_before" ]; then
      retried=$((retried + 1))
      continue
    fi
    # A backup says what it copied on standard error, and nothing else.
    if [ "$verb" = backup ] && [ "$rc" -eq 0 ] && grep -q '^Backed up [^|]*$' "$err" &&
      [ "$(wc -l <"$err")" -eq 1 ]; then
      : >"$err"
    fi
    if [ "$rc" -ne 0 ] || [ -s "$err" ]; then
      echo "$verb run $runs: status $rc: $(head -c 300 "$err" | cat -v | tr '\n' '|')" >>"$work/failures"
      continue
    fi
    if [ "$verb" = backup ]; then
      case $(check_copy "$work/copies/$((runs - 1))") in
        good) rm -rf "$work/copies/$((runs - 1))" ;;
        unknown) ;; # checked again at the end
        *) echo "backup run $runs: $(check_copy "$work/copies/$((runs - 1))")" >>"$work/failures" ;;
      esac
      continue
    fi
    if [ "$verb" = list ]; then
      n=$(awk -F'\t' '$0 != NR "\te" NR "\tu" NR { bad = 1; exit } END { if (bad) print "bad"; else print NR }' "$out")
    else
      n=$(sed -n 's/^sound: \([0-9]*\) entries$/\1/p' "$out")
      if [ "$(wc -l <"$out")" -ne 1 ]; then n=""; fi
    fi
    if [ -z "$n" ] || [ "$n" = bad ] || [ "$n" -lt "$last" ]; then
      echo "$verb run $runs (after $last entries): $(head -c 300 "$out" | cat -v | tr '\n' '|')" >>"$work/failures"
      continue
    fi
    last=$n
  done
  echo "$runs $beside $retried $last" >"$work/$verb.stats"
}

mkdir "$work/copies"
writer &
writer_pid=$!
reader backup &
backup_pid=$!
reader list &
list_pid=$!
reader check &
check_pid=$!
wait "$writer_pid" || fail "the writer stopped early"
wait "$list_pid" || fail "the list reader stopped early"
wait "$check_pid" || fail "the check reader stopped early"
wait "$backup_pid" || fail "the backup reader stopped early"

touch "$work/failures"
while IFS= read -r line; do fail "$line"; done <"$work/failures"
rounds=$(<"$work/rounds")
made=$(<"$work/made")
# Not a proof unless enough happened beside the reads.
[ "$made" -ge 1000 ] || fail "only $made saves within ${DEADLINE} s"
[ "$rounds" -ge 10 ] || fail "only $rounds password changes within ${DEADLINE} s"
for verb in list check backup; do
  read -r runs beside retried last <"$work/$verb.stats"
  [ "$runs" -ge 20 ] || fail "$verb ran only $runs times"
  [ "$beside" -ge 3 ] || fail "$verb ran beside a passwd only $beside times"
  if [ "$verb" = backup ]; then
    echo "backup: $runs runs, $beside beside a passwd"
  else
    echo "$verb: $runs runs, $beside beside a passwd ($retried of them with the password it replaced), the last of $last entries"
  fi
done
# Backups not yet checked (taken after a passwd whose state was not yet
# recorded), now against every state.
for copy in "$work"/copies/*; do
  [ -d "$copy" ] || continue
  case $(check_copy "$copy") in
    good) ;;
    unknown) fail "backup ${copy##*/}: an account file and a verifier of two states" ;;
    *) fail "backup ${copy##*/}: $(check_copy "$copy")" ;;
  esac
done

# The end: every entry, under the last password.
final=$(printf '%s\n' "${PASSWORDS[$((rounds % 2))]}" | "$CLI" -C "$vault" --password-fd 0 list | wc -l)
[ "$final" -eq "$made" ] || fail "the vault holds $final entries, not $made"

echo "reads beside writes: $made saves and $rounds password changes, $failures failures, $(elapsed)"
[ "$failures" -eq 0 ]
