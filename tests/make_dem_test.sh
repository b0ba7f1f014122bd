#!/usr/bin/env bash
# topoconv-make-dem refuses bad command lines and bad files with a message
# that says what is wrong, status 1 and no output file; a good command line
# makes a DEM that topoconv turns back into the raw grid.
# usage: make_dem_test.sh MAKE_DEM TOPOCONV
set -u
make_dem=$1 topoconv=$2

. "$(dirname "$0")/check.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp" || exit 1

# 2 rows x 3 columns, northern row first: 100 -1000 32512 / 7 0 -5.
printf '\x64\x00\x18\xfc\x00\x7f\x07\x00\x00\x00\xfb\xff' >raw.i16
mkdir dir

# Each case: the arguments (split on blanks) and a piece of the message.
while IFS='|' read -r args message; do
  [ -n "$args" ] || continue
  begin "topoconv-make-dem $args"
  [ "$args" = "(none)" ] && args=""
  rm -f out.dem
  # shellcheck disable=SC2086
  "$make_dem" $args >stdout 2>stderr
  status=$?
  [ "$status" -eq 1 ] || fail "exit status $status, not 1"
  [ -s stdout ] && fail "wrote to standard output"
  grep -qF -- "$message" stderr || fail "no '$message' in: $(cat stderr)"
  [ -z "$args" ] || [ "$(head -c 19 stderr)" = "topoconv-make-dem: " ] ||
    fail "message does not start with 'topoconv-make-dem: '"
  [ -e out.dem ] && fail "left out.dem behind"
  end
done <<'EOF'
(none)|usage: topoconv-make-dem [options] RAW ROWS COLUMNS OUT
--bogus raw.i16 2 3 out.dem|unknown option --bogus
-x raw.i16 2 3 out.dem|unknown option -x
raw.i16 2 3 out.dem --base-x|--base-x needs a value
raw.i16 2 out.dem|needs RAW ROWS COLUMNS OUT, got 3 arguments
raw.i16 2 3 out.dem extra|needs RAW ROWS COLUMNS OUT, got 5 arguments
raw.i16 0 3 out.dem|ROWS must be a whole number from 1 to 32767, not '0'
raw.i16 2 3x out.dem|COLUMNS must be a whole number from 1 to 32767, not '3x'
raw.i16 2 32768 out.dem|COLUMNS must be a whole number from 1 to 32767, not '32768'
--base-x 16777216 raw.i16 2 3 out.dem|--base-x must be a whole number from 0 to 16777215
--base-y -1 raw.i16 2 3 out.dem|--base-y must be a whole number from 0 to 16777215
--utm-zone 256 raw.i16 2 3 out.dem|--utm-zone must be a whole number from 0 to 255
--x-spacing 1.5 raw.i16 2 3 out.dem|--x-spacing must be a whole number from 0 to 255, not '1.5'
--max 40000 raw.i16 2 3 out.dem|--max must be a whole number from -32768 to 32767
--datum ABCDEF raw.i16 2 3 out.dem|--datum is at most 5 characters
--text a*b raw.i16 2 3 out.dem|--text must not be empty nor hold a '*'
missing.i16 2 3 out.dem|missing.i16: cannot open: No such file or directory
dir 2 3 out.dem|dir: cannot read: it is a directory
raw.i16 2 2 out.dem|raw.i16: holds 12 bytes, 2 x 2 samples need 8 bytes
raw.i16 3 3 out.dem|raw.i16: holds 12 bytes, 3 x 3 samples need 18 bytes
raw.i16 2 3 nodir/out.dem|nodir/out.dem: cannot create: No such file or directory
raw.i16 2 3 dir|dir: cannot create: it is a directory
EOF

# Help goes to standard output and is not an error.
begin "topoconv-make-dem --help"
"$make_dem" --help >stdout 2>stderr
status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
grep -q '^usage: topoconv-make-dem ' stdout || fail "no usage on standard output"
# The range is the counts', not the elevations'.
tr '\n' ' ' <stdout | grep -qF '(ROWS and COLUMNS each from 1 to 32767)' ||
  fail "the help does not give the range of ROWS and COLUMNS"
[ -s stderr ] && fail "wrote to standard error"
end

if [ -w /dev/full ]; then
  begin "topoconv-make-dem to /dev/full"
  "$make_dem" raw.i16 2 3 /dev/full 2>stderr
  status=$?
  [ "$status" -eq 1 ] || fail "exit status $status"
  grep -qF "topoconv-make-dem: /dev/full: cannot write: No space left on device" stderr ||
    fail "$(cat stderr)"
  end
else
  skip "topoconv-make-dem to /dev/full" "this machine has no writable /dev/full"
fi

# The control: the header options reach the DEM, and with scale 1 the
# converter gives back the raw grid's bytes (no value here is -1 or above
# 32512, the two that the output format changes).
begin "topoconv-make-dem's DEM converts back to the raw grid"
"$make_dem" --base-x 123456 --base-y 654321 --text "Test grid" raw.i16 2 3 good.dem 2>stderr
status=$?
[ "$status" -eq 0 ] || fail "topoconv-make-dem on a good command line: status $status: $(cat stderr)"
printf '1\ngood.dem\ngood.bsq\n' | "$topoconv" >run.out 2>run.err
status=$?
[ "$status" -eq 0 ] || fail "topoconv on topoconv-make-dem's DEM: status $status: $(cat run.err)"
grep -q 'Not a Microdem' run.out && fail "topoconv does not take topoconv-make-dem's header"
for want in "number_columns is:  3" "number_rows is:  2" "basex_ut is:  123456" \
            "basey_ut is:  654321"; do
  grep -qxF "$want" run.out || fail "topoconv's report lacks '$want'"
done
{ cat raw.i16; printf '69797032'; } >want.bsq
cmp -s good.bsq want.bsq || fail "the round trip changed the grid: $(od -An -tx1 good.bsq)"
end

summary
