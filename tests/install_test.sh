#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a user gets:
# a program that converts, and a manual page that renders without warnings.
# usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -u
cmake=$1 build=$2 source=$3
. "$(dirname "$0")/check.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

if ! "$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log" >&2
  echo "FAIL: cmake --install failed" >&2
  exit 1
fi
cat "$tmp/install.log"

program=$prefix/bin/topoconv
page_gz=$prefix/share/man/man1/topoconv.1.gz
page=$tmp/topoconv.1
doc=$prefix/share/doc/topoconv

# The installed program is the converter, not just a file of that name.
begin "the installed program converts the example"
if [ ! -x "$program" ]; then
  fail "$program is missing or not executable"
else
  printf '1\n%s\n%s\n' "$source/examples/jacksboro.dem" "$tmp/out.bsq" |
    "$program" >"$tmp/run.out" 2>"$tmp/run.err"
  status=$?
  [ "$status" -eq 0 ] || fail "installed topoconv exited with $status: $(cat "$tmp/run.err")"
  [ "$(tail -n 1 "$tmp/run.out")" = "Done" ] || fail "installed topoconv did not print Done"
  size=$(stat -c %s "$tmp/out.bsq" 2>/dev/null || echo 0)
  [ "$size" -eq $((2 * 344 * 403 + 8)) ] || fail "installed topoconv wrote $size bytes"
fi
end

begin "the installed manual page is docs/topoconv.1, compressed"
if [ ! -f "$page_gz" ]; then
  fail "$page_gz is missing"
elif ! gzip -dc "$page_gz" >"$page" || ! cmp -s "$page" "$source/docs/topoconv.1"; then
  fail "$page_gz does not hold docs/topoconv.1"
fi
end

begin "the licence, the copyright file and the changelog are installed"
cmp -s "$doc/LICENSE" "$source/LICENSE" || fail "$doc/LICENSE is not LICENSE"
grep -qF "Copyright: 2026 The TOPOCONV developers" "$doc/copyright" 2>/dev/null ||
  fail "$doc/copyright has no copyright line"
# Every line of the licence's terms is in the copyright file.
sed -n '/^Permission/,$p' "$source/LICENSE" | grep -v '^$' | while IFS= read -r line; do
  grep -qxF " $line" "$doc/copyright" || { echo "missing: $line"; break; }
done | grep -q . && fail "$doc/copyright lacks part of the licence"
gzip -dc "$doc/changelog.gz" 2>/dev/null | head -n 1 | grep -q '^topoconv (' ||
  fail "$doc/changelog.gz is not the changelog"
end

# Rendering what is not there would only repeat the failure.
[ "$check_failed" = 0 ] || { summary; exit 1; }

# Rendering: groff with every warning on, and man itself when it is there.
if ! command -v groff >/dev/null; then
  if [ "${CI:-}" = true ]; then
    fail "groff is needed to check the manual page (Debian groff-base)"
    summary
    exit 1
  fi
  skip "rendering the manual page" \
       "groff is not installed (Debian groff-base); the files are installed but the page was not rendered"
  summary
  exit 77
fi

begin "groff renders the page without warnings"
groff -man -Tutf8 -ww -z "$page" 2>"$tmp/groff.err"
if [ -s "$tmp/groff.err" ]; then
  fail "groff warns about the page:"
  cat "$tmp/groff.err" >&2
fi
end

groff -man -Tutf8 -P-cbou "$page" >"$tmp/page.txt" 2>/dev/null
if command -v man >/dev/null; then
  begin "man -l shows the page without warnings"
  MANPAGER=cat MANWIDTH=80 man --warnings -l "$page" >"$tmp/page.txt" 2>"$tmp/man.err" ||
    fail "man -l cannot show the page: $(cat "$tmp/man.err")"
  # man itself may remark on the machine (a locale, a cache); troff's
  # complaints about the page are what count.
  if grep -qiE 'warning|error' "$tmp/man.err"; then
    fail "man -l warns about the page:"
    cat "$tmp/man.err" >&2
  elif [ -s "$tmp/man.err" ]; then
    echo "note: man -l said: $(cat "$tmp/man.err")"
  fi
  end
else
  echo "note: man is not installed; rendered with groff only"
fi
begin "the rendered page has its sections and NAME line"
for section in NAME SYNOPSIS DESCRIPTION "SCRIPTED USE" FILES "EXIT STATUS" \
               "OPENING THE OUTPUT IN A GIS" EXAMPLES "SEE ALSO"; do
  grep -q "^$section\$" "$tmp/page.txt" || fail "the rendered page has no $section section"
done
grep -q 'topoconv - convert a MicroDEM DEM file' "$tmp/page.txt" ||
  fail "the rendered page has no NAME line"
end

summary
