#!/usr/bin/env bash
# moltenbox-cli merge-driver under real git: two clones of one repository
# that holds res, each with the driver configured as the manual says and
# its master password unlocked in the agent. Both add, edit and remove
# entries; a pull merges them with no conflict (git runs the driver, which
# takes the password from the agent), and both clones end with the same
# vault. Then both change one entry differently: the pull stops with git's
# conflict on res/manager.dat, the vault holds both versions, named on
# standard error, and removing one and committing ends the merge.
#
# usage: git_merge.sh MOLTENBOX MOLTENBOX_CLI
# Exits 77 (skipped) when git is not installed.
set -euo pipefail
export LC_ALL=C
[ $# -eq 2 ] || { echo "usage: git_merge.sh MOLTENBOX MOLTENBOX_CLI" >&2; exit 64; }
bin=$(realpath "$1")
cli=$(realpath "$2")
command -v git >/dev/null || { echo "SKIPPED: git is not installed"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/moltenbox-git.XXXXXX")
# An agent of the test's own, ended with the test.
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
cleanup() {
  "$cli" lock --all >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# No configuration of the machine's or the user's.
export HOME=$work/home GIT_CONFIG_NOSYSTEM=1
mkdir "$HOME"
export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@example.org
export GIT_COMMITTER_NAME=test GIT_COMMITTER_EMAIL=test@example.org

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# expect WHAT GOT WANT
expect() {
  [ "$2" = "$3" ] || fail "$1: got
$2
wanted
$3"
}
# The master password's line, then those given.
pw() {
  printf 'pw\n'
  printf "${1:-}"
}
m() { "$cli" --password-fd 0 "$@"; }

cd "$work"
git -c init.defaultBranch=main init -q --bare origin.git
git clone -q origin.git one 2>/dev/null
cd one
mkdir -m 700 res
printf 'bob\npw\npw\n5\n' | "$bin" >/dev/null
for e in "Mail bob" "Bank bob" "Shop ann" "Web dan" "Wiki eve"; do
  set -- $e
  pw "x-$1\n" | m add "$1" "$2" --passphrase-fd 0 >/dev/null
done
# The lines of the manual's MERGING section.
echo 'res/manager.dat merge=moltenbox' >.gitattributes
echo 'res/.lock' >.gitignore
git add -A
git commit -qm "the vault"
git push -q origin HEAD:main 2>/dev/null
cd ..
git clone -q origin.git two
for clone in one two; do
  git -C "$clone" config merge.moltenbox.driver "$cli merge-driver %O %A %B"
  (cd "$clone" && pw | m unlock >/dev/null)
done

# one: adds Git, changes entry 2's user name, removes entry 4.
cd one
pw "g1\n" | m add Git fay --passphrase-fd 0 >/dev/null
pw | m edit --number 2 --user carol >/dev/null
pw | m remove --number 4 --yes >/dev/null
git commit -qam "one's changes"
git push -q origin HEAD:main 2>/dev/null
# two: adds Mesh, a new passphrase for entry 3, removes entry 5.
cd ../two
pw "m1\n" | m add Mesh gus --passphrase-fd 0 >/dev/null
pw "s2\n" | m edit --number 3 --passphrase-fd 0 >/dev/null
pw | m remove --number 5 --yes >/dev/null
git commit -qam "two's changes"
git pull -q --no-rebase --no-edit origin main >"$work/pull.out" 2>&1 ||
  fail "the pull did not merge: $(cat "$work/pull.out")"
expect "git's status after the clean merge" "$(git status --porcelain)" ""
expect "the merge commit's parents" "$(git log -1 --format=%p | wc -w)" 2
# The agent gave the password: nothing is asked here either.
# Mesh took the place of the entry two removed, Git came after it.
want=$'1\tMail\tbob\n2\tBank\tcarol\n3\tShop\tann\n4\tMesh\tgus\n5\tGit\tfay'
expect "two's list after the merge" "$("$cli" list)" "$want"
expect "entry 3's passphrase" "$("$cli" show --number 3 --field passphrase)" s2
git push -q origin HEAD:main 2>/dev/null
cd ../one
git pull -q --no-rebase --no-edit origin main 2>/dev/null
cmp -s res/manager.dat ../two/res/manager.dat || fail "the two clones hold different vaults"

# Both change entry 4's user name, each its own way.
pw | m edit --number 4 --user one >/dev/null
git commit -qam "one renames"
git push -q origin HEAD:main 2>/dev/null
cd ../two
pw | m edit --number 4 --user two >/dev/null
git commit -qam "two renames"
if git pull --no-rebase --no-edit origin main >"$work/pull.out" 2>&1; then
  fail "the pull merged a conflict: $(cat "$work/pull.out")"
fi
grep -q 'CONFLICT (content): Merge conflict in res/manager.dat' "$work/pull.out" ||
  fail "git did not report the conflict: $(cat "$work/pull.out")"
grep -q 'moltenbox-cli: conflict at entries 4-5: 4 as ours has it, 5 as theirs has it' \
  "$work/pull.out" || fail "the driver did not name the conflict: $(cat "$work/pull.out")"
expect "git's status in the conflict" "$(git status --porcelain)" "UU res/manager.dat"
want=$'1\tMail\tbob\n2\tBank\tcarol\n3\tShop\tann\n4\tMesh\ttwo\n5\tMesh\tone\n6\tGit\tfay'
expect "two's list with the conflict" "$("$cli" list)" "$want"
# Resolved as any conflict is: keep one, mark it, commit.
pw | m remove --number 5 --yes >/dev/null
git add res/manager.dat
git commit -q --no-edit
expect "git's status once resolved" "$(git status --porcelain)" ""
want=$'1\tMail\tbob\n2\tBank\tcarol\n3\tShop\tann\n4\tMesh\ttwo\n5\tGit\tfay'
expect "two's list once resolved" "$("$cli" list)" "$want"
echo "git merged the vault through merge-driver: one clean pull, one conflict"
