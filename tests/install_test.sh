#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a user gets:
# a program that converts, one that makes DEMs, manual pages that render
# without warnings, and the GDAL plugin with word of where it went.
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
make_dem=$prefix/bin/topoconv-make-dem
pages=(topoconv.1 topoconv-make-dem.1)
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

# A grid of 2 rows x 3 columns, northern row first, that the converter
# writes back byte for byte: 100 -1000 32512 / 7 0 -5.
begin "the installed topoconv-make-dem makes a DEM that topoconv reads back"
if [ ! -x "$make_dem" ]; then
  fail "$make_dem is missing or not executable"
else
  printf '\x64\x00\x18\xfc\x00\x7f\x07\x00\x00\x00\xfb\xff' >"$tmp/raw.i16"
  "$make_dem" "$tmp/raw.i16" 2 3 "$tmp/made.dem" 2>"$tmp/make.err" ||
    fail "topoconv-make-dem failed: $(cat "$tmp/make.err")"
  "$program" "$tmp/made.dem" "$tmp/made.bsq" 2>"$tmp/run.err" ||
    fail "topoconv on the made DEM failed: $(cat "$tmp/run.err")"
  { cat "$tmp/raw.i16"; printf '69797032'; } >"$tmp/want.bsq"
  cmp -s "$tmp/made.bsq" "$tmp/want.bsq" || fail "the round trip changed the grid"
  "$make_dem" --help 2>/dev/null | head -n 1 | grep -q '^usage: topoconv-make-dem ' ||
    fail "its --help does not name it topoconv-make-dem"
fi
end

for name in "${pages[@]}"; do
  begin "the installed manual page is docs/$name, compressed"
  page_gz=$prefix/share/man/man1/$name.gz
  if [ ! -f "$page_gz" ]; then
    fail "$page_gz is missing"
  elif ! gzip -dc "$page_gz" >"$tmp/$name" || ! cmp -s "$tmp/$name" "$source/docs/$name"; then
    fail "$page_gz does not hold docs/$name"
  fi
  end
done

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

# GDAL does not look under the prefix, and the install says so, naming the
# folder that GDAL_DRIVER_PATH must give.
if [ -e "$build/gdal/gdal_MicroDEM.so" ]; then
  begin "the plugin is installed, and the install says where and how GDAL finds it"
  plugin=$(find "$prefix/lib" -path '*/gdalplugins/gdal_MicroDEM.so' 2>/dev/null | head -n 1)
  if [ -z "$plugin" ]; then
    fail "no lib/*/gdalplugins/gdal_MicroDEM.so under $prefix"
  elif ! grep -qxF -- "-- The GDAL plugin is in ${plugin%/*}: GDAL loads it from there only when GDAL_DRIVER_PATH names that folder (the topoconv-gdal-plugin package installs it where GDAL looks)" "$tmp/install.log"; then
    fail "the install did not say where the plugin went: $(grep -i 'GDAL plugin' "$tmp/install.log")"
  fi
  end
else
  echo "note: the GDAL plugin is not built; its install was not checked"
fi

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

# Each page, its sections and its NAME line.
declare -A sections=(
  [topoconv.1]='NAME|SYNOPSIS|DESCRIPTION|SCRIPTED USE|FILES|EXIT STATUS|OPENING THE OUTPUT IN A GIS|EXAMPLES|SEE ALSO'
  [topoconv-make-dem.1]='NAME|SYNOPSIS|DESCRIPTION|OPTIONS|EXIT STATUS|EXAMPLE|SEE ALSO')
declare -A name_line=(
  [topoconv.1]='topoconv - convert a MicroDEM DEM file'
  [topoconv-make-dem.1]='topoconv-make-dem - write a MicroDEM DEM file')
for name in "${pages[@]}"; do
  page=$tmp/$name text=$tmp/$name.txt
  begin "groff renders $name without warnings"
  groff -man -Tutf8 -ww -z "$page" 2>"$tmp/groff.err"
  if [ -s "$tmp/groff.err" ]; then
    fail "groff warns about the page:"
    cat "$tmp/groff.err" >&2
  fi
  end

  groff -man -Tutf8 -P-cbou "$page" >"$text" 2>/dev/null
  if command -v man >/dev/null; then
    begin "man -l shows $name without warnings"
    MANPAGER=cat MANWIDTH=80 man --warnings -l "$page" >"$text" 2>"$tmp/man.err" ||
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
  begin "the rendered $name has its sections and NAME line"
  IFS='|' read -r -a wanted <<<"${sections[$name]}"
  for section in "${wanted[@]}"; do
    grep -q "^$section\$" "$text" || fail "the rendered page has no $section section"
  done
  grep -q -- "${name_line[$name]}" "$text" || fail "the rendered page has no NAME line"
  end
done

# The help and the page are written apart: an option added to one only
# would go unexplained.
begin "every option of topoconv-make-dem --help is in its manual page"
# The options are what starts a help line, before the column of their
# meanings; the page names them in the tag lines of OPTIONS.
options=$("$make_dem" --help 2>/dev/null | grep -E '^  -' | cut -c1-23 |
          grep -oE -- '--[a-z][a-z-]*' | sort -u)
[ "$(wc -w <<<"$options")" -ge 2 ] || fail "--help names no options: $options"
grep -E '^ {7}-' "$tmp/topoconv-make-dem.1.txt" >"$tmp/tags.txt"
for option in $options; do
  grep -qE -- "(^|[ ,])$option( |,|\$)" "$tmp/tags.txt" ||
    fail "the page does not describe $option"
done
end

summary
