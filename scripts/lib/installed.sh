# The checks of an installation that scripts/install-check and
# scripts/package-check share; sourced by both, which define fail().
#
# check_installed BUILD PREFIX: every manual page and document that the
# build in BUILD installs (cmake/package.cmake lists them and writes their
# names to BUILD/doc/) is in PREFIX/share/man/man1 and
# PREFIX/share/doc/moltenbox, moltenbox-cli's completions for bash, zsh
# and fish are where those shells look, and groff finds nothing to warn
# about in any of the pages.
check_installed() {
  local build="$1" prefix="$2" name warnings
  while IFS= read -r name; do
    [ -f "$prefix/share/doc/moltenbox/$name" ] || fail "no $prefix/share/doc/moltenbox/$name"
  done <"$build/doc/documents.txt"
  for name in bash-completion/completions/moltenbox-cli zsh/vendor-completions/_moltenbox-cli \
    fish/vendor_completions.d/moltenbox-cli.fish; do
    [ -f "$prefix/share/$name" ] || fail "no completion $prefix/share/$name"
  done
  while IFS= read -r name; do
    local page="$prefix/share/man/man1/$name"
    [ -f "$page" ] || fail "no manual page $page"
    warnings="$(zcat "$page" | groff -man -ww -z 2>&1)" || fail "groff failed on $name: $warnings"
    [ -z "$warnings" ] || fail "groff warns about $name:"$'\n'"$warnings"
  done <"$build/doc/manual-pages.txt"
}
