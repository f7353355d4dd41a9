#!/usr/bin/env bash
# Paths that create no entry change nothing on disk: for each, no byte, no
# inode and no modification or change time (nanoseconds) of res/auth.dat,
# res/auth.hash, res/manager.dat or res itself changes, and no file appears.
#
# usage: read_only.sh MOLTENBOX
BIN=$1
source "$(dirname "$0")/lib.sh"

base=$work/base
new_dir "$base"
session "$base" "$(login_lines)
$(create_lines github octocat 's3cret pass')
$(create_lines mail 'alice@example.org' 'ünïcödé ✓')
5
" || die "setting up the vault failed"

L="$USER_NAME\n$MASTER\n"
# name | damage to the copy | input (printf format) | status | stdout holds | stderr starts with
cases=(
  "login accepted, quit||${L}5\n|0|Goodbye|"
  "login refused, end of input||$USER_NAME\nwrong\n|0|Invalid Credentials|"
  "login refused, then accepted||nobody\n$MASTER\n${L}5\n|0|Goodbye|"
  "login with empty answers||\n\n${L}5\n|0|Goodbye|"
  "end of input at the login||\n|0|Username|"
  "end of input at once|||0|Username|"
  "end of input at the menu||${L}|0|Quit|"
  "end of input in the create screen||${L}3\nshop\n|0|User|"
  "end of input in the passphrase prompt||${L}3\nshop\nbob\ncustom\n|0|Passphrase|"
  "list||${L}1\n5\n|0|octocat|"
  "view, found||${L}2\nGitHub\n5\n|0|s3cret pass|"
  "view, not found||${L}2\nnothing\n5\n|0|Goodbye|"
  "generate||${L}4\n24\ny\ny\n5\n|0|Your password is|"
  "generate, invalid size||${L}4\nabc\ny\ny\n5\n|0|Goodbye|"
  "create with a generated passphrase of invalid size||${L}3\nshop\nbob\ngenerate\nabc\nn\nn\n5\n|0|Goodbye|"
  "create with an unrecognised passphrase kind||${L}3\nshop\nbob\nbogus\n|0|Incorrect passphrase type|"
  "unrecognised page||${L}9\n5\n|0|Unrecognized Page|"
  "answer that is not UTF-8||\xff\n|101||Failed to read line"
  "vault cut short|truncate|${L}5\n|101||Failed to serialize manager: "
  "vault field that is not Base64|notbase64|${L}5\n|101||(0) Decryption Failed: "
  "vault that is a directory|vaultdir|${L}5\n|101||Failed to buffer file.: "
  "account file that is not Base64|badaccount|${L}|101||(0) Decryption Failed: "
  "verifier that is not a hash|badverifier|${L}|101||Failed to verify password: "
  "registration whose confirmation differs|empty|$USER_NAME\n$MASTER\nother\n|0|Confirm Password|"
  "end of input in the registration|empty|$USER_NAME\n$MASTER\n|0|Confirm Password|"
)

# damage DIR KIND: the fault a fatal stop is about, on a copy of the fixture.
damage() {
  local res=$1/res
  case $2 in
    '') ;;
    truncate) truncate -s 20 "$res/manager.dat" ;;
    # One entry whose name is "!!!!", empty user and passphrase, empty key.
    notbase64) printf '\1\0\0\0\0\0\0\0\4\0\0\0\0\0\0\0!!!!%024d' 0 | tr 0 '\0' >"$res/manager.dat" ;;
    vaultdir) rm "$res/manager.dat" && mkdir "$res/manager.dat" ;;
    badaccount) printf '!!!!' >"$res/auth.dat" ;;
    badverifier) printf 'not a hash' >"$res/auth.hash" ;;
    empty) rm -f "$res"/* ;;
    *) die "unknown damage $2" ;;
  esac
  # Old times, so that any write shows even within one clock tick.
  for f in "$res"/*; do
    if [ -e "$f" ]; then touch -h -d '2001-02-03 04:05:06.123456789' "$f"; fi
  done
  touch -h -d '2001-02-03 04:05:06.123456789' "$res"
}

runs=0
for c in "${cases[@]}"; do
  IFS='|' read -r name kind input status want_out want_err <<<"$c"
  runs=$((runs + 1))
  dir=$work/case
  rm -rf "$dir"
  cp -a "$base" "$dir"
  damage "$dir" "$kind"
  snapshot "$dir" >"$work/before"
  rc=0
  # shellcheck disable=SC2059 # the input is a printf format on purpose
  (cd "$dir" && printf "$input" | "$BIN" >"$work/out" 2>"$work/err") || rc=$?
  snapshot "$dir" >"$work/after"
  [ "$rc" -eq "$status" ] || fail "$name: status $rc, not $status"
  [ -z "$want_out" ] || grep -qF -- "$want_out" "$work/out" || fail "$name: stdout lacks '$want_out'"
  if [ -n "$want_err" ]; then
    [[ $(cat "$work/err") == "$want_err"* ]] || fail "$name: stderr was '$(head -c 200 "$work/err")'"
  else
    [ ! -s "$work/err" ] || fail "$name: stderr was '$(head -c 200 "$work/err")'"
  fi
  ! grep -q 'Saved\|Successfully added' "$work/out" || fail "$name: printed a saved or success line"
  diff "$work/before" "$work/after" >"$work/diff" || fail "$name: res/ changed:
$(cat "$work/diff")"
done

echo "read-only paths: $runs trials, $failures failures, $(elapsed)"
[ "$failures" -eq 0 ]
