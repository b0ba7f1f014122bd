#!/usr/bin/env bash
# Faults injected around the built program: a full device, a directory it may
# not write, file-size and address-space limits, an input that ends or goes
# away under it, and standard streams that are closed or broken. Each case
# checks the exit status, the message, and what is left at the output name:
# nothing, or the complete and correct file. (A terminal that hangs up is a
# case of terminal_test.)
#
# usage: faults_test.sh TOPOCONV DEM_HEADER EXAMPLES_DIR [SANITIZED]
set -u

program=$1 dem_header=$2 examples=$3 sanitized=${4:-0}

work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
# Everything the program needs is inside, readable by a dropped uid too.
chmod 755 "$work"
cp "$program" "$work/topoconv"
program=$work/topoconv
dem=$work/in.dem
cp "$examples/jacksboro.dem" "$dem"
chmod 644 "$dem"
expected=$work/expected.bsq
{ cat "$examples/jacksboro.i16"; printf 69797032; } >"$expected"
output_size=$(stat -c %s "$expected")
dem_size=$(stat -c %s "$dem")
out=$work/out.bsq

. "$(dirname "$0")/check.sh"
before_case() {
  rm -f "$out" "$work/stdout" "$work/stderr"
}
after_failed_case() {
  echo "    stdout (last lines):"; tail -n 5 "$work/stdout" 2>/dev/null | sed 's/^/      /'
  echo "    stderr:"; sed 's/^/      /' "$work/stderr" 2>/dev/null
}

# run ANSWERS [PREFIX...]: the program under PREFIX (a limit, another uid),
# answers on standard input; sets $status.
run() {
  local answers=$1
  shift
  printf "%b" "$answers" | timeout 60 "$@" "$program" >"$work/stdout" 2>"$work/stderr"
  status=$?
}

expect_status() {
  [ "$status" = "$1" ] || fail "exit status $status, expected $1"
}
expect_stderr() {
  local got
  got=$(cat "$work/stderr")
  [ "$got" = "$1" ] || fail "stderr '$got', expected '$1'"
}
expect_stdout_has() {
  grep -qF -- "$1" "$work/stdout" || fail "stdout lacks '$1'"
}
expect_stdout_lacks() {
  ! grep -qF -- "$1" "$work/stdout" || fail "stdout has '$1'"
}
expect_absent() {
  [ ! -e "$1" ] || fail "$1 exists ($(stat -c %s "$1") bytes)"
}
expect_correct() {
  cmp -s "$1" "$expected" || fail "$1 is not the complete output"
}
expect_content() {
  [ "$(cat "$1" 2>/dev/null)" = "$2" ] || fail "$1 changed"
}

# Polls until FILE exists, or holds TEXT if given.
wait_for() {
  local i
  for i in $(seq 600); do
    if [ $# -eq 1 ]; then [ -e "$1" ] && return 0
    else grep -qF -- "$2" "$1" 2>/dev/null && return 0; fi
    sleep 0.05
  done
  return 1
}

# --- Output device full -------------------------------------------------

begin "output to /dev/full"
run "1\n$dem\n/dev/full\n"
expect_status 1
expect_stderr "topoconv: /dev/full: cannot write: No space left on device"
expect_stdout_lacks "Done"
end

# --- Output directory without write permission --------------------------

readonly_dir=$work/readonly writable_dir=$work/writable
mkdir "$readonly_dir" "$writable_dir"
printf 'old output' >"$readonly_dir/old.bsq"
chmod 444 "$readonly_dir/old.bsq"
chmod 555 "$readonly_dir"
chmod 777 "$writable_dir"
as_user=()
if [ "$(id -u)" = 0 ]; then
  for drop in "setpriv --reuid=65534 --regid=65534 --clear-groups --" \
              "runuser -u nobody --"; do
    # shellcheck disable=SC2086
    if $drop true 2>/dev/null; then read -r -a as_user <<<"$drop"; break; fi
  done
fi
if [ "$(id -u)" = 0 ] && [ "${#as_user[@]}" = 0 ]; then
  skip "output in a directory without write permission" \
       "running as root and no uid can be dropped (setpriv, runuser)"
elif "${as_user[@]}" sh -c ": >'$readonly_dir/probe'" 2>/dev/null; then
  rm -f "$readonly_dir/probe"
  skip "output in a directory without write permission" \
       "this user can write a directory of mode 555"
else
  begin "output in a directory without write permission, then a good name"
  run "1\n$dem\n$readonly_dir/out.bsq\n$readonly_dir/old.bsq\n$writable_dir/out.bsq\n" "${as_user[@]}"
  expect_status 0
  expect_stderr ""
  expect_stdout_has "**Cannot open$readonly_dir/out.bsq**"
  expect_stdout_has "**Cannot open$readonly_dir/old.bsq**"
  expect_stdout_has "Done"
  expect_absent "$readonly_dir/out.bsq"
  expect_content "$readonly_dir/old.bsq" "old output"
  expect_correct "$writable_dir/out.bsq"
  end

  begin "output in a directory without write permission, then end of input"
  rm -f "$writable_dir/out.bsq"
  run "1\n$dem\n$readonly_dir/out.bsq\n" "${as_user[@]}"
  expect_status 1
  expect_stderr "topoconv: the input ended before the output file name was given"
  expect_absent "$readonly_dir/out.bsq"
  end
fi

# --- File-size limit ------------------------------------------------------

begin "file-size limit one byte below the output's size"
printf 'old output' >"$out"
printf "1\n$dem\n$out\n" |
  timeout 60 prlimit --fsize=$((output_size - 1)) "$program" >"$work/stdout" 2>"$work/stderr"
status=$?
expect_status 1
expect_stderr "topoconv: $out: cannot write: File too large; the unfinished file was removed"
expect_stdout_lacks "Done"
expect_absent "$out"
end

begin "file-size limit equal to the output's size"
run "1\n$dem\n$out\n" prlimit --fsize="$output_size"
expect_status 0
expect_correct "$out"
end

# --- Address-space limit ----------------------------------------------------

# A DEM of the given counts whose samples are all 0, stored sparsely.
sparse_dem() {
  "$dem_header" "$1" "$2" "$3" &&
    truncate -s $(($(stat -c %s "$3") + 2 * $1 * $2)) "$3"
}

limit=$((200 * 1024 * 1024))
if [ "$sanitized" = 1 ] || [ "$sanitized" = ON ]; then
  skip "address-space limit" "AddressSanitizer reserves more address space than any limit leaves"
else
  begin "address-space limit, the example still converts"
  run "1\n$dem\n$out\n" prlimit --as=$limit
  expect_status 0
  expect_correct "$out"
  end

  begin "address-space limit, the first grid (2 GiB) cannot be had"
  sparse_dem 32767 32767 "$work/huge.dem"
  run "1\n$work/huge.dem\n$out\n" prlimit --as=$limit
  expect_status 3
  expect_stderr "Program Aborted"
  expect_stdout_has "number_columns is:  32767"
  expect_stdout_lacks "elevrange"
  expect_absent "$out"
  rm -f "$work/huge.dem"
  end

  begin "address-space limit, the second grid (128 MiB) cannot be had"
  sparse_dem 8192 8192 "$work/large.dem"
  run "1\n$work/large.dem\n$out\n" prlimit --as=$limit
  expect_status 3
  expect_stderr "Program Aborted"
  expect_stdout_has "elevrange is:  0"
  expect_stdout_lacks "Input the name of the output"
  expect_absent "$out"
  rm -f "$work/large.dem"
  end

  begin "address-space limit, a short file claiming 32767 x 32767 costs no memory"
  "$dem_header" 32767 32767 "$work/claims.dem"
  run "1\n$work/claims.dem\n$out\n" prlimit --as=$limit
  expect_status 1
  expect_stderr "topoconv: $work/claims.dem: the file ends early: a complete file needs $((7 + 133 + 2 * 32767 * 32767)) bytes, it has 140"
  expect_absent "$out"
  end

  begin "address-space limit, a pipe claiming 32767 x 32767"
  mkfifo "$work/claims.fifo"
  cat "$work/claims.dem" >"$work/claims.fifo" &
  run "1\n$work/claims.fifo\n$out\n" prlimit --as=$limit
  wait
  expect_status 3
  expect_stderr "Program Aborted"
  expect_absent "$out"
  rm -f "$work/claims.fifo"
  end
fi

# --- A signal while the output is being written ----------------------------

# The grid-size lines come right before the samples are written; a large
# grid keeps the program writing long after they show.
sparse_dem 16384 8192 "$work/wide.dem"
# (A background job starts with SIGINT ignored, so Ctrl-C is left to the
# terminal tests.)
for sig in TERM HUP; do
  begin "SIG$sig while the output is being written"
  printf '1\n%s\n%s\n' "$work/wide.dem" "$out" | "$program" >"$work/stdout" 2>"$work/stderr" &
  pid=$!
  for i in $(seq 3000); do
    [ "$(grep -c '^number_columns is:' "$work/stdout" 2>/dev/null)" -ge 2 ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  kill -"$sig" "$pid" 2>/dev/null
  wait "$pid"
  status=$?
  if [ "$status" = 0 ]; then
    skip "SIG$sig while writing" "the output was finished before the signal came"
    continue
  fi
  expect_status $((128 + $(kill -l "$sig")))
  expect_absent "$out"
  end
done
rm -f "$work/wide.dem"

# --- The input ends, or goes away, under the program ------------------------

fifo=$work/input.fifo
mkfifo "$fifo"

begin "input from a pipe, whole"
cat "$dem" >"$fifo" &
run "1\n$fifo\n$out\n"
wait
expect_status 0
expect_correct "$out"
end

for cut in $((dem_size / 2)) 60 $((dem_size - 1)); do
  begin "input from a pipe that ends after $cut of $dem_size bytes"
  head -c "$cut" "$dem" >"$fifo" &
  run "1\n$fifo\n$out\n"
  wait
  expect_status 1
  expect_stderr "topoconv: $fifo: the file ends early: a complete file needs $dem_size bytes, it has $cut"
  expect_stdout_lacks "elevrange"
  expect_absent "$out"
  end
done

# Answers fed one at a time through a pipe that the test holds open.
answers=$work/answers.fifo
mkfifo "$answers"
start_slow() {
  ( "$program" <"$answers" >"$work/stdout" 2>"$work/stderr"; echo $? >"$work/status" ) &
  exec 3>"$answers"
}
finish_slow() {
  exec 3>&-
  wait
  status=$(cat "$work/status")
}

begin "input removed after it was read, answers fed slowly"
cp "$dem" "$work/going.dem"
rm -f "$work/status"
start_slow
printf '1\n' >&3
sleep 0.2
printf '%s\n' "$work/going.dem" >&3
wait_for "$work/stdout" 'c:\outfile.bsq' || fail "no output prompt"
rm "$work/going.dem"
printf '%s\n' "$out" >&3
finish_slow
expect_status 0
expect_stdout_has "Done"
expect_correct "$out"
end

begin "input replaced by another file after it was read"
cp "$dem" "$work/replaced.dem"
start_slow
printf '1\n%s\n' "$work/replaced.dem" >&3
wait_for "$work/stdout" 'c:\outfile.bsq' || fail "no output prompt"
"$dem_header" 0 0 "$work/other.dem"
mv "$work/other.dem" "$work/replaced.dem"
printf '%s\n' "$out" >&3
finish_slow
expect_status 0
expect_correct "$out"
end

# --- Standard input ---------------------------------------------------------

begin "standard input closed"
timeout 60 "$program" <&- >"$work/stdout" 2>"$work/stderr"
status=$?
expect_status 1
expect_stderr "topoconv: the input ended before the scale factor was given"
end

begin "standard input empty"
timeout 60 "$program" </dev/null >"$work/stdout" 2>"$work/stderr"
status=$?
expect_status 1
expect_stderr "topoconv: the input ended before the scale factor was given"
end

# --- Standard output and standard error -------------------------------------

stdout_lost="topoconv: standard output: cannot write; the dialogue was not shown in full"

begin "standard output closed"
printf "1\n$dem\n$out\n" | timeout 60 "$program" >&- 2>"$work/stderr"
status=$?
expect_status 1
expect_stderr "$stdout_lost"
expect_correct "$out"
end

begin "standard output a full device"
printf "1\n$dem\n$out\n" | timeout 60 "$program" >/dev/full 2>"$work/stderr"
status=$?
expect_status 1
expect_stderr "$stdout_lost"
expect_correct "$out"
end

# broken_pipe TEXT BEFORE AFTER: standard output is a pipe whose reader
# leaves once it has read a line holding TEXT; the answers BEFORE are sent at
# once, the answers AFTER only when the reader has gone.
broken_pipe() {
  rm -f "$work/reader_gone" "$work/status"
  ( "$program" <"$answers" 2>"$work/stderr" | {
      while IFS= read -r line; do
        case $line in *"$1"*) break ;; esac
      done
      : >"$work/reader_gone"
    }
    echo "${PIPESTATUS[0]}" >"$work/status" ) &
  exec 3>"$answers"
  printf '%b' "$2" >&3
  wait_for "$work/reader_gone" || fail "the reader did not leave"
  printf '%b' "$3" >&3
  finish_slow
}

begin "standard output a pipe whose reader leaves after the first line"
broken_pipe "*****" "" "1\n$dem\n$out\n"
expect_status 1
expect_stderr "$stdout_lost"
expect_correct "$out"
end

begin "standard output a pipe whose reader leaves once the output file is named"
# The pipe breaks right after the output file has been created and before
# it is written.
printf 'old output' >"$out"
broken_pipe "outfile.bsq" "1\n$dem\n" "$out\n"
expect_status 1
expect_stderr "$stdout_lost"
expect_correct "$out"
end

begin "standard error closed, output to /dev/full"
printf "1\n$dem\n/dev/full\n" | timeout 60 "$program" >"$work/stdout" 2>&-
status=$?
expect_status 1
expect_stdout_lacks "Done"
end

begin "standard output and standard error closed"
# The files opened take the free descriptors 1 and 2; nothing written to
# the console may land in them.
printf "1\n$dem\n$out\n" | timeout 60 "$program" >&- 2>&-
status=$?
expect_status 1
expect_correct "$out"
end

summary
