#!/usr/bin/env bash
# The built program with its answers piped in: the console text, the output
# bytes and the exit status of whole runs.
# usage: program_test.sh TOPOCONV MAKE_DEM SOURCE_DIR [RUNNER]
# RUNNER runs a cross-built program (wine for the Windows one); its console
# text ends its lines in CR LF, which is read here as LF.
set -u
topoconv=$(realpath "$1") make_dem=$(realpath "$2") src=$(realpath "$3")
runner=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/check.sh"
cd "$work"

# The programs, through the runner where there is one.
topoconv() { $runner "$topoconv" "$@"; }
make_dem() { $runner "$make_dem" "$@"; }

# The console text of the last run, CR LF read as LF under a runner.
as_lf() {
  if [ -n "$runner" ]; then sed -i 's/\r$//' out err; fi
}

# run ANSWERS: runs the program, leaving out, err and status.
run() {
  printf '%b' "$1" | topoconv >out 2>err
  status=$?
  as_lf
}

trailer() { printf '69797032'; }

# The example DEM, whole: the dialogue as it stands and the raw grid's bytes.
run '1.0\n'"$src"'/examples/jacksboro.dem\njb.bsq\n'
check "example: exit status" test "$status" -eq 0
check "example: console text" cmp -s out "$src/tests/golden/jacksboro.stdout"
check "example: nothing on standard error" test ! -s err
check "example: size is 2 x 344 x 403 + 8" test "$(stat -c %s jb.bsq)" -eq $((2 * 344 * 403 + 8))
{ cat "$src/examples/jacksboro.i16"; trailer; } >expected.bsq
check "example: samples are the grid's rows, north first" cmp -s jb.bsq expected.bsq

# The example DEM is what the tool makes of the raw grid.
make_dem --base-x 731700 --base-y 4036900 --utm-zone 16 \
  --x-spacing 74 --y-spacing 93 --text "Jacksboro Fault, Tennessee" \
  "$src/examples/jacksboro.i16" 344 403 remade.dem
check "example DEM is reproducible" cmp -s remade.dem "$src/examples/jacksboro.dem"

# Its samples start at an odd offset (163); one more byte of text puts them
# at an even one, which several threads map where the system lets them.
# Either way, on one thread and on several, the bytes are the same.
make_dem --base-x 731700 --base-y 4036900 --utm-zone 16 \
  --x-spacing 74 --y-spacing 93 --text "Jacksboro Fault, Tennessee." \
  "$src/examples/jacksboro.i16" 344 403 even.dem
check "even offset: the samples start at byte 164" \
  test $(( $(stat -c %s even.dem) - 2 * 344 * 403 )) -eq 164
for dem in "$src/examples/jacksboro.dem" even.dem; do
  for threads in 1 2 8; do
    printf '1\n%s\nthreads.bsq\n' "$dem" | TOPOCONV_THREADS=$threads topoconv >out 2>err
    status=$?
    as_lf
    check "$(basename "$dem") on $threads threads: the example's bytes" \
      test "$status" -eq 0 -a ! -s err
    check "$(basename "$dem") on $threads threads: same output" cmp -s threads.bsq expected.bsq
  done
done
rm -f threads.bsq

cp "$src/examples/jacksboro.dem" in.dem

# Failed names, then good ones.
mkdir adir
run '2\n\nmissing.dem\nadir\nin.dem\nadir\nout.bsq\n'
check "retries: exit status" test "$status" -eq 0
check "retries: four input prompts" test "$(grep -c '^Input the Microdem Dem file name.$' out)" -eq 4
check "retries: empty name" grep -qx '\*\*Cannot open\*\*' out
check "retries: missing name" grep -qx '\*\*Cannot openmissing.dem\*\*' out
check "retries: directory" test "$(grep -cx '\*\*Cannot openadir\*\*' out)" -eq 2
check "retries: no file made for a missing input" test ! -e missing.dem
check "retries: output written" test "$(stat -c %s out.bsq)" -eq $((2 * 344 * 403 + 8))
rm -f out.bsq

# End of input at each answer.
for answers in '' '1\n' '1\nin.dem\n'; do
  run "$answers"
  check "end of input after '$answers': exit 1" test "$status" -eq 1
  check "end of input after '$answers': message" grep -q '^topoconv: the input ended before the .* was given$' err
  check "end of input after '$answers': no Done" test "$(grep -c Done out)" -eq 0
  check "end of input after '$answers': no output" test ! -e out.bsq
done
run '1\nin.dem\nout.bsq'
check "a last line without newline is an answer" test "$status" -eq 0 -a -s out.bsq
rm -f out.bsq

# A truncated input stops after its header report; an older output stays.
head -c 200000 in.dem >cut.dem
echo old >out.bsq
run '1\ncut.dem\nout.bsq\n'
check "truncated: exit 1" test "$status" -eq 1
check "truncated: message" grep -qx "topoconv: cut.dem: the file ends early: a complete file needs $(stat -c %s in.dem) bytes, it has 200000" err
check "truncated: header report shown" grep -qx 'basey_ut is:  4036900' out
check "truncated: no output prompt" test "$(grep -c 'output Flat Binary' out)" -eq 0
check "truncated: older output unchanged" test "$(cat out.bsq)" = old
rm -f out.bsq

# The output may not be the input, under any name.
cp in.dem before.dem
run '1\nin.dem\n./in.dem\nout.bsq\n'
check "output = input: refused" grep -qx 'That is the input file, which would be destroyed.' out
check "output = input: input intact" cmp -s in.dem before.dem
check "output = input: run goes on" test "$status" -eq 0 -a -s out.bsq
rm -f out.bsq

# A 60-character name is used whole.
long=$(printf 'n%.0s' $(seq 56)).dem
cp in.dem "$long"
run "1\n$long\nout.bsq\n"
check "60-character name opens" test "$status" -eq 0 -a -s out.bsq
rm -f out.bsq

# Answers written on another system end their lines in CR LF.
run '1.0\r\nin.dem\r\nout.bsq\r\n'
check "CR LF answers: exit status" test "$status" -eq 0
check "CR LF answers: the output" cmp -s out.bsq expected.bsq
check "CR LF answers: no name with a CR" test -z "$(find . -name "*$(printf '\r')*")"
rm -f out.bsq

# A device whose bytes never end is no input; the run does not spin on it.
# Under the runner the program is Windows's, whose device is NUL (it ends
# at once, but is no file either).
device=/dev/zero
[ -z "$runner" ] || device=NUL
printf '1\n%s\nin.dem\nout.bsq\n' "$device" | timeout 20 $runner "$topoconv" >out 2>err
status=$?
as_lf
check "$device as input: refused, then the next name" test "$status" -eq 0 -a -s out.bsq
check "$device as input: the reason" grep -qx "topoconv: $device: cannot open: it is a device, not a file" err
check "$device as input: asked again" grep -qx "\*\*Cannot open$device\*\*" out
rm -f out.bsq

summary
