#!/usr/bin/env bash
# The README's first command, run as a newcomer runs it at the top of the
# source tree, with no input: it builds, converts the example and shows
# what it wrote. The build here is the one under test, so the command's
# cmake steps do nothing.
# usage: readme_test.sh BUILD_DIR SOURCE_DIR
set -u
build=$1 source=$2

. "$(dirname "$0")/check.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The first sh block under "Build and run".
first=$(awk '/^## / { part = ($0 == "## Build and run") }
  part && !seen && $0 == "```sh" { block = 1; seen = 1; next }
  block && $0 == "```" { exit }
  block' "$source/README.md")

begin "the README's first command starts with the build"
case $first in
  "cmake -S . -B build && cmake --build build -j &&"*) ;;
  *) fail "it is: $first" ;;
esac
end

begin "the README's first command converts the example without input and lists the result"
mkdir "$tmp/tree"
ln -s "$build" "$tmp/tree/build"
ln -s "$source/examples" "$tmp/tree/examples"
(cd "$tmp/tree" && bash -c "cmake() { :; }
$first") </dev/null >"$tmp/out" 2>"$tmp/err"
status=$?
[ "$status" -eq 0 ] || fail "exit status $status: $(cat "$tmp/err")"
size=$(stat -c %s "$tmp/tree/jacksboro.bsq" 2>/dev/null || echo no)
[ "$size" = $((2 * 344 * 403 + 8)) ] || fail "jacksboro.bsq: $size bytes"
[ "$(head -n 1 "$tmp/tree/jacksboro.hdr" 2>/dev/null)" = ENVI ] ||
  fail "jacksboro.hdr is no ENVI header"
for name in jacksboro.bsq jacksboro.hdr; do
  grep -qF "$name" "$tmp/out" || fail "what it prints does not name $name: $(tail -n 3 "$tmp/out")"
done
end

summary
