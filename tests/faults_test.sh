#!/usr/bin/env bash
# Faults injected around the built program: a full device, a directory it may
# not write, file-size and address-space limits, signals while the output is
# written, two runs to one name, outputs that must be refused, an input that
# ends or goes away under it, and standard streams that are closed or broken.
# Each case checks the exit status, the message, and what is left at the
# output name: what it held before, or the complete and correct file.
# (A terminal that hangs up is a case of terminal_test.)
#
# usage: faults_test.sh TOPOCONV DEM_HEADER EXAMPLES_DIR [SANITIZED [SLOW_CALL]]
# (SLOW_CALL: the library that makes one system call wait, tests/slow_call.cpp)
set -u
# The faults sent below would leave core files.
ulimit -c 0

program=$1 dem_header=$2 examples=$3 sanitized=${4:-0} slow_call=${5:-}

work=$(mktemp -d)
trap 'umount "$work/mounted/target.bsq" "$work/few" 2>/dev/null; chmod -R u+w "$work"; rm -rf "$work"' EXIT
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
# A file the dropped uid may write, in a directory it may not: no temporary
# file can be made beside it.
printf 'old output' >"$readonly_dir/mine.bsq"
chmod 644 "$readonly_dir/mine.bsq"
[ "$(id -u)" != 0 ] || chown 65534:65534 "$readonly_dir/mine.bsq"
chmod 555 "$readonly_dir"
chmod 777 "$writable_dir"
# A file it may not write, in a directory it may.
printf 'old output' >"$writable_dir/theirs.bsq"
chmod 444 "$writable_dir/theirs.bsq"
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
  run "1\n$dem\n$readonly_dir/out.bsq\n$readonly_dir/old.bsq\n$writable_dir/theirs.bsq\n$writable_dir/out.bsq\n" "${as_user[@]}"
  expect_status 0
  expect_stderr "topoconv: $readonly_dir/out.bsq: cannot open: Permission denied
topoconv: $readonly_dir/old.bsq: cannot open: Permission denied
topoconv: $writable_dir/theirs.bsq: cannot open: Permission denied"
  expect_stdout_has "**Cannot open$readonly_dir/out.bsq**"
  expect_stdout_has "**Cannot open$readonly_dir/old.bsq**"
  expect_stdout_has "**Cannot open$writable_dir/theirs.bsq**"
  expect_stdout_has "Done"
  expect_absent "$readonly_dir/out.bsq"
  expect_content "$readonly_dir/old.bsq" "old output"
  expect_content "$writable_dir/theirs.bsq" "old output"
  expect_correct "$writable_dir/out.bsq"
  [ -z "$(find "$writable_dir" -name '.*.topoconv-*')" ] || fail "a temporary file is left"
  end

  begin "a file that may be written, in a directory that may not: written in place"
  run "1\n$dem\n$readonly_dir/mine.bsq\n" "${as_user[@]}"
  expect_status 0
  expect_stderr "topoconv: $readonly_dir/mine.bsq: no temporary file can be made beside it (Permission denied), so it is written in place"
  expect_correct "$readonly_dir/mine.bsq"
  end

  begin "written in place, a file-size limit: the unfinished file is emptied"
  run "1\n$dem\n$readonly_dir/mine.bsq\n" "${as_user[@]}" prlimit --fsize=100000
  expect_status 1
  expect_stderr "topoconv: $readonly_dir/mine.bsq: no temporary file can be made beside it (Permission denied), so it is written in place
topoconv: $readonly_dir/mine.bsq: cannot write: File too large; the unfinished file was emptied"
  [ -f "$readonly_dir/mine.bsq" ] && [ ! -s "$readonly_dir/mine.bsq" ] || fail "mine.bsq is not empty"
  end

  in_place=1

  # Written in place, nothing is touched before the input is read whole and
  # every other check has passed.
  mine=$readonly_dir/mine.bsq
  in_place_note="topoconv: $mine: no temporary file can be made beside it (Permission denied), so it is written in place"
  head -c 1000 "$dem" >"$work/short.dem"
  cp "$dem" "$work/badcheck.dem"
  check_at=$(( $(grep -abo '[*]' "$dem" | head -n 1 | cut -d: -f1) + 4 ))
  printf '\n' | dd of="$work/badcheck.dem" bs=1 seek="$check_at" conv=notrunc 2>/dev/null
  chmod 644 "$work/short.dem" "$work/badcheck.dem"
  # A header the dropped uid may not write: root's.
  printf 'old header' >"$readonly_dir/mine.hdr"
  chmod 444 "$readonly_dir/mine.hdr"
  while IFS='|' read -r what args message; do
    begin "written in place, $what: the older file is left as it was"
    printf 'old output' >"$mine"
    # shellcheck disable=SC2086
    timeout 60 "${as_user[@]}" "$program" $args </dev/null >"$work/stdout" 2>"$work/stderr"
    status=$?
    expect_status 1
    expect_stderr "$in_place_note
$message"
    expect_content "$mine" "old output"
    end
  done <<EOF
the input cut short|$work/short.dem $mine|topoconv: $work/short.dem: the file ends early: a complete file needs $dem_size bytes, it has 1000
a wrong check byte|$work/badcheck.dem $mine|topoconv: $work/badcheck.dem: not a MicroDEM DEM file: its check byte is 0x0A, not 0x0D
a header that cannot be written|--hdr $dem $mine|topoconv: $readonly_dir/mine.hdr: cannot open: Permission denied
EOF

  begin "written in place, a signal while the input is read leaves the older file"
  printf 'old output' >"$mine"
  rm -f "$work/slow.fifo"
  mkfifo -m 644 "$work/slow.fifo"
  "${as_user[@]}" "$program" "$work/slow.fifo" "$mine" >"$work/stdout" 2>"$work/stderr" &
  pid=$!
  exec 4>"$work/slow.fifo"
  wait_for "$work/stderr" "written in place" || fail "the output was not opened"
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  exec 4>&-
  expect_status 143
  expect_stderr "$in_place_note
topoconv: $mine: a signal ended the run before it was written; the older file is unchanged"
  expect_content "$mine" "old output"
  end

  begin "written in place, standard input and error closed: no message lands in the file"
  printf 'old output' >"$mine"
  timeout 60 "${as_user[@]}" "$program" "$dem" "$mine" <&- >"$work/stdout" 2>&-
  status=$?
  expect_status 0
  expect_correct "$mine"
  end

  begin "another user's file in a sticky folder: written in place, found at once"
  sticky=$work/sticky
  mkdir "$sticky"
  chmod 1777 "$sticky"
  printf 'old output' >"$sticky/theirs.bsq"
  chmod 666 "$sticky/theirs.bsq"
  timeout 60 "${as_user[@]}" "$program" "$dem" "$sticky/theirs.bsq" </dev/null >"$work/stdout" 2>"$work/stderr"
  status=$?
  expect_status 0
  expect_stderr "topoconv: $sticky/theirs.bsq: it cannot be replaced (its folder is sticky and the file is another user's), so it is written in place"
  expect_correct "$sticky/theirs.bsq"
  expect_no_temporary "$sticky"
  end

  begin "output in a directory without write permission, then end of input"
  rm -f "$writable_dir/out.bsq"
  run "1\n$dem\n$readonly_dir/out.bsq\n" "${as_user[@]}"
  expect_status 1
  expect_stderr "topoconv: $readonly_dir/out.bsq: cannot open: Permission denied
topoconv: the input ended before the output file name was given"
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
expect_stderr "topoconv: $out: cannot write: File too large; the older file is unchanged"
expect_stdout_lacks "Done"
expect_content "$out" "old output"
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

# grid_message COLUMNS ROWS: the line after "Program Aborted" when the grid
# of elevations cannot be had: an array of column pointers and columns + 1
# columns of 2-byte cells, each padded to whole cache lines and off a
# multiple of 4 KiB.
grid_message() {
  local stride=$(( ($2 + 31) / 32 * 32 ))
  [ $(( stride * 2 % 4096 )) != 0 ] || stride=$(( stride + 128 ))
  printf 'topoconv: out of memory for the grid of elevations (%s columns, %s rows): it needs %s bytes' \
    "$1" "$2" $(( ($1 + 1) * 8 + ($1 + 1) * stride * 2 ))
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

  begin "address-space limit, the grid (2 GiB) cannot be had"
  sparse_dem 32767 32767 "$work/huge.dem"
  run "1\n$work/huge.dem\n$out\n" prlimit --as=$limit
  expect_status 3
  expect_stderr "Program Aborted
$(grid_message 32767 32767)"
  expect_stdout_has "number_columns is:  32767"
  expect_stdout_lacks "elevrange"
  expect_absent "$out"
  end

  begin "address-space limit, the grid cannot be had on the command line"
  timeout 60 prlimit --as=$limit "$program" "$work/huge.dem" "$out" \
    </dev/null >"$work/stdout" 2>"$work/stderr"
  status=$?
  expect_status 3
  expect_stderr "$(grid_message 32767 32767)"
  expect_absent "$out"
  rm -f "$work/huge.dem"
  end

  begin "address-space limit, a grid of 128 MiB converts in one grid of memory"
  sparse_dem 8192 8192 "$work/large.dem"
  run "1\n$work/large.dem\n$out\n" prlimit --as=$limit
  expect_status 0
  [ "$(stat -c %s "$out" 2>/dev/null)" = $((2 * 8192 * 8192 + 8)) ] || fail "the output is not whole"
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
  expect_stderr "Program Aborted
$(grid_message 32767 32767)"
  expect_absent "$out"
  rm -f "$work/claims.fifo"
  end
fi

# --- Replacing the output ---------------------------------------------------

# Every way a name can lead to the output's file, each in a fresh folder:
# the file itself, a link to it, a chain of two links, a second hard link,
# and a name that holds nothing yet.
names=$work/names
output_names=(target.bsq link.bsq chain.bsq hard.bsq absent.bsq)
make_names() {
  rm -rf "$names"
  mkdir "$names"
  printf 'old output' >"$names/target.bsq"
  chmod 640 "$names/target.bsq"
  ln -s target.bsq "$names/link.bsq"
  ln -s link.bsq "$names/chain.bsq"
  ln "$names/target.bsq" "$names/hard.bsq"
}
# No name changed, the links still links, at most $1 temporary files.
expect_names_unchanged() {
  local f temporaries
  for f in target.bsq hard.bsq; do
    [ "$(cat "$names/$f")" = "old output" ] || fail "$f changed"
  done
  [ -L "$names/link.bsq" ] && [ -L "$names/chain.bsq" ] || fail "a link is gone"
  expect_absent "$names/absent.bsq"
  temporaries=$(find "$names" -name '.*.topoconv-*' | wc -l)
  [ "$temporaries" -le "$1" ] || fail "$temporaries temporary files left"
}
expect_no_temporary() {
  local left
  left=$(find "$1" -name '.*.topoconv-*')
  [ -z "$left" ] || fail "temporary file left: $left"
}

# The grid-size lines come right before the samples are written; a large
# grid keeps the program writing long after they show.
sparse_dem 16384 8192 "$work/wide.dem"
# start_writing NAME [PREFIX...]: a conversion of the wide DEM to NAME in
# the background ($pid), under PREFIX, returned once it is writing.
start_writing() {
  rm -f "$work/stdout" "$work/stderr"
  # A background job starts with SIGINT and SIGQUIT ignored; the program
  # would rightly keep them so.
  printf '1\n%s\n%s\n' "$work/wide.dem" "$1" |
    "${@:2}" env --default-signal=INT,QUIT "$program" >"$work/stdout" 2>"$work/stderr" &
  pid=$!
  local i
  for i in $(seq 3000); do
    [ "$(grep -c '^number_columns is:' "$work/stdout" 2>/dev/null)" -ge 2 ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.01
  done
  return 1
}

# Faults, sent, end the run as any signal does; the sanitizers take them
# over with handlers of their own.
faults="SEGV BUS FPE ILL"
[ "$sanitized" != 1 ] && [ "$sanitized" != ON ] || faults=
for name in "${output_names[@]}"; do
  begin "file-size limit, output $name"
  make_names
  run "1\n$dem\n$names/$name\n" prlimit --fsize=100000
  expect_status 1
  if [ "$name" = absent.bsq ]; then left="no file was made"; else left="the older file is unchanged"; fi
  expect_stderr "topoconv: $names/$name: cannot write: File too large; $left"
  expect_names_unchanged 0
  end

  for sig in INT TERM QUIT HUP USR1 ALRM KILL $faults; do
    begin "SIG$sig while writing, output $name"
    make_names
    if ! start_writing "$names/$name"; then
      wait "$pid"
      skip "SIG$sig while writing, output $name" "the output was finished before the signal came"
      continue
    fi
    kill -"$sig" "$pid"
    wait "$pid"
    status=$?
    expect_status $((128 + $(kill -l "$sig")))
    # Only SIGKILL cannot be caught: it may leave its temporary file.
    if [ "$sig" = KILL ]; then
      expect_names_unchanged 1
      expect_stderr ""
    else
      expect_names_unchanged 0
      if [ "$name" = absent.bsq ]; then left="no file was made"; else left="the older file is unchanged"; fi
      expect_stderr "topoconv: $names/$name: a signal ended the run while it was written; $left"
    fi
    end
  done
done

if [ "${in_place:-0}" = 1 ]; then
  begin "SIGTERM while writing in place: the unfinished file is emptied"
  mine=$readonly_dir/mine.bsq
  printf 'old output' >"$mine"
  if start_writing "$mine" "${as_user[@]}"; then
    kill -TERM "$pid"
    wait "$pid"
    status=$?
    expect_status 143
    expect_stderr "topoconv: $mine: no temporary file can be made beside it (Permission denied), so it is written in place
topoconv: $mine: a signal ended the run while it was written; the unfinished file was emptied"
    [ -f "$mine" ] && [ ! -s "$mine" ] || fail "$mine is not empty"
    end
  else
    wait "$pid"
    skip "SIGTERM while writing in place" "the output was finished before the signal came"
  fi
fi

# A file mounted over another is never renamed over.
mkdir "$work/mounted"
printf 'old output' >"$work/mounted/target.bsq"
printf 'old output' >"$work/bound.bsq"
if mount --bind "$work/bound.bsq" "$work/mounted/target.bsq" 2>/dev/null; then
  begin "a file that is a mount point: written in place, found at once"
  run "1\n$dem\n$work/mounted/target.bsq\n"
  expect_status 0
  expect_stderr "topoconv: $work/mounted/target.bsq: it cannot be replaced (it is a mount point), so it is written in place"
  expect_correct "$work/bound.bsq"
  expect_no_temporary "$work/mounted"
  end
  umount "$work/mounted/target.bsq"
else
  skip "a file that is a mount point" "no bind mount can be made here"
fi

# A small file system of its own, where one can be mounted.
small=$work/small
mkdir "$small"
if mount -t tmpfs -o size=64k tmpfs "$small" 2>/dev/null; then
  names=$small/names
  for name in "${output_names[@]}"; do
    begin "disk full, output $name"
    make_names
    run "1\n$dem\n$names/$name\n"
    expect_status 1
    if [ "$name" = absent.bsq ]; then left="no file was made"; else left="the older file is unchanged"; fi
    expect_stderr "topoconv: $names/$name: cannot write: No space left on device; $left"
    expect_names_unchanged 0
    end
  done
  names=$work/names
  umount "$small"
else
  skip "disk full" "no small file system can be mounted here"
fi

for name in "${output_names[@]}"; do
  begin "success, output $name"
  make_names
  run "1\n$dem\n$names/$name\n"
  expect_status 0
  expect_stderr ""
  case $name in
    link.bsq | chain.bsq) written=target.bsq ;;
    *) written=$name ;;
  esac
  expect_correct "$names/$written"
  [ -L "$names/link.bsq" ] && [ -L "$names/chain.bsq" ] || fail "a link is gone"
  if [ "$name" = absent.bsq ]; then
    [ "$(stat -c %a "$names/absent.bsq")" = "$(printf '%o' $((0666 & ~$(umask))))" ] ||
      fail "a new file has mode $(stat -c %a "$names/absent.bsq")"
  else
    [ "$(stat -c %a "$names/$written")" = 640 ] || fail "mode $(stat -c %a "$names/$written"), not 640"
  fi
  # A second hard link parts from the name written: it keeps the old bytes.
  [ "$name" != hard.bsq ] || [ "$(cat "$names/target.bsq")" = "old output" ] ||
    fail "the other hard link changed"
  expect_no_temporary "$names"
  end
done

if [ "$(id -u)" = 0 ]; then
  begin "success, a replaced file keeps its owner and group"
  make_names
  chown 65534:65534 "$names/target.bsq"
  run "1\n$dem\n$names/link.bsq\n"
  expect_status 0
  expect_correct "$names/target.bsq"
  [ "$(stat -c %u:%g "$names/target.bsq")" = 65534:65534 ] ||
    fail "owner $(stat -c %u:%g "$names/target.bsq")"
  end
fi

# Attributes that cannot go over. In a user namespace that maps root alone,
# an ACL naming another user cannot be set; a user other than root may not
# set security.* attributes. Neither stops the run or is mentioned.
if [ "$(id -u)" = 0 ] && command -v setfacl >/dev/null && command -v getfattr >/dev/null &&
   unshare -U --map-root-user true 2>/dev/null; then
  begin "success where the ACL cannot go over: the group keeps only its own bits"
  make_names
  setfacl -m u:nobody:rw "$names/target.bsq"
  setfattr -n user.note -v kept "$names/target.bsq"
  run "1\n$dem\n$names/link.bsq\n" unshare -U --map-root-user
  expect_status 0
  expect_stderr ""
  expect_correct "$names/target.bsq"
  [ "$(stat -c %a "$names/target.bsq")" = 640 ] || fail "mode $(stat -c %a "$names/target.bsq"), not 640"
  [ -z "$(getfacl -ps "$names/target.bsq")" ] || fail "an ACL is left: $(getfacl -pc "$names/target.bsq")"
  [ "$(getfattr --absolute-names --only-values -n user.note "$names/target.bsq")" = kept ] || fail "user.note is gone"
  end
else
  skip "success where the ACL cannot go over" "not root, or no setfacl, getfattr or user namespace"
fi
if [ "${#as_user[@]}" != 0 ] && command -v getfattr >/dev/null; then
  make_names
  chown 65534:65534 "$names" "$names/target.bsq"
  setfattr -n user.note -v kept "$names/target.bsq"
  if setfattr -n security.topoconv -v x "$names/target.bsq" 2>/dev/null; then
    begin "success as another user: an attribute it may not set is left out"
    run "1\n$dem\n$names/target.bsq\n" "${as_user[@]}"
    expect_status 0
    expect_stderr ""
    expect_correct "$names/target.bsq"
    [ "$(stat -c %a "$names/target.bsq")" = 640 ] || fail "mode $(stat -c %a "$names/target.bsq"), not 640"
    [ "$(getfattr --absolute-names --only-values -n user.note "$names/target.bsq")" = kept ] || fail "user.note is gone"
    ! getfattr --absolute-names -n security.topoconv "$names/target.bsq" >/dev/null 2>&1 || fail "security.topoconv went over"
    end
  else
    skip "success as another user: an attribute it may not set" "the file system takes no security.* attribute"
  fi
else
  skip "success as another user: an attribute it may not set" "no uid can be dropped, or no getfattr"
fi

begin "a signal while the input is read on the command line: nothing was written yet"
printf 'old output' >"$out"
rm -f "$work/slow.fifo"
mkfifo "$work/slow.fifo"
env --default-signal=INT "$program" "$work/slow.fifo" "$out" >"$work/stdout" 2>"$work/stderr" &
pid=$!
exec 4>"$work/slow.fifo"
for i in $(seq 600); do
  [ -n "$(find "$work" -maxdepth 1 -name '.out.bsq.topoconv-*')" ] && break
  sleep 0.05
done
kill -INT "$pid"
wait "$pid"
status=$?
exec 4>&-
expect_status 130
expect_stderr "topoconv: $out: a signal ended the run before it was written; the older file is unchanged"
expect_content "$out" "old output"
expect_no_temporary "$work"
end

begin "a folder renamed while the output is written: the temporary file goes all the same"
mkdir -p "$work/moving"
printf 'old output' >"$work/moving/out.bsq"
if start_writing "$work/moving/out.bsq"; then
  mv "$work/moving" "$work/moved"
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  expect_status 143
  expect_content "$work/moved/out.bsq" "old output"
  expect_no_temporary "$work/moved"
else
  fail "the run did not start writing"
fi
rm -rf "$work/moving" "$work/moved"
end

begin "a signal once the output is in place says that it is complete"
# The dialogue's last key wait, on a pipe that stays open.
printf 'old output' >"$out"
mkfifo "$work/last-wait.fifo"
"$program" <"$work/last-wait.fifo" >"$work/stdout" 2>"$work/stderr" &
pid=$!
exec 3>"$work/last-wait.fifo"
printf '1\n%s\n%s\n' "$dem" "$out" >&3
for i in $(seq 600); do
  [ "$(grep -c '^Press any key to continue$' "$work/stdout" 2>/dev/null)" = 1 ] && break
  sleep 0.05
done
kill -TERM "$pid"
wait "$pid"
status=$?
exec 3>&-
rm -f "$work/last-wait.fifo"
expect_status 143
expect_stderr "topoconv: $out: a signal ended the run after it was written; it is complete"
expect_correct "$out"
end

begin "SIGTERM at any moment with --hdr: the raster and its header are never split"
pair=$work/pair
mkdir -p "$pair"
split=0 runs=300
for i in $(seq "$runs"); do
  printf 'old output' >"$pair/out.bsq"
  printf 'old header' >"$pair/out.hdr"
  "$program" --hdr "$dem" "$pair/out.bsq" 2>/dev/null &
  pid=$!
  sleep "0.00$((RANDOM % 8))"
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  old_raster=0 old_header=0
  printf 'old output' | cmp -s - "$pair/out.bsq" && old_raster=1
  printf 'old header' | cmp -s - "$pair/out.hdr" && old_header=1
  [ "$old_raster" = "$old_header" ] || split=$((split + 1))
  [ "$old_raster" = 1 ] || cmp -s "$pair/out.bsq" "$expected" || fail "run $i left a raster that is neither"
done
[ "$split" = 0 ] || fail "$split of $runs runs left a new raster beside an old header, or the reverse"
expect_no_temporary "$pair"
end

begin "two runs to one name, the first paused while writing"
make_names
if start_writing "$names/target.bsq"; then
  first=$pid
  kill -STOP "$first"
  printf '1\n%s\n%s\n' "$dem" "$names/target.bsq" |
    timeout 60 "$program" >"$work/second.stdout" 2>"$work/second.stderr"
  second=$?
  [ "$second" = 0 ] || fail "the second run's exit status is $second"
  [ ! -s "$work/second.stderr" ] || fail "the second run said: $(cat "$work/second.stderr")"
  grep -q '^Done$' "$work/second.stdout" || fail "the second run did not say Done"
  expect_correct "$names/target.bsq"
  kill -CONT "$first"
  wait "$first"
  status=$?
  expect_status 0
  expect_stderr ""
  expect_stdout_has "Done"
  wide_size=$((2 * 16384 * 8192 + 8))
  [ "$(stat -c %s "$names/target.bsq")" = "$wide_size" ] || fail "not the first run's whole output"
  { head -c $((wide_size - 8)) /dev/zero; printf 69797032; } | cmp -s - "$names/target.bsq" ||
    fail "the file mixes the two outputs"
  expect_no_temporary "$names"
else
  fail "the first run did not start writing"
fi
end
# --- Putting the pair in place ----------------------------------------------

# The pair a clean run makes, for the cases below to compare with.
pair=$work/pair
mkdir -p "$pair"
rm -f "$pair"/*
"$program" -q --hdr "$dem" "$pair/ref.bsq" || fail "the reference pair was not made"
ref_header=$(cat "$pair/ref.hdr")
# old_pair: y.bsq and y.hdr hold older bytes.
old_pair() {
  rm -f "$pair"/y.* "$pair"/.y.* "$pair/mark"
  printf 'old output' >"$pair/y.bsq"
  printf 'old header' >"$pair/y.hdr"
}
expect_new_pair() {
  expect_correct "$pair/y.bsq"
  [ "$(cat "$pair/y.hdr")" = "$ref_header" ] || fail "y.hdr is not the new header"
}
expect_old_pair() {
  expect_content "$pair/y.bsq" "old output"
  expect_content "$pair/y.hdr" "old header"
}
# slow_run CALL NTH: a --hdr run to y.bsq in the background ($pid) whose
# NTH call of CALL waits; returned once it waits.
slow_run() {
  SLOW_CALL=$1 SLOW_CALL_NTH=$2 SLOW_CALL_MARK=$pair/mark SLOW_CALL_MS=300 \
    LD_PRELOAD=$slow_call env --default-signal=INT,QUIT \
    "$program" -q --hdr "$dem" "$pair/y.bsq" </dev/null >"$work/stdout" 2>"$work/stderr" &
  pid=$!
  wait_for "$pair/mark"
}

if [ -z "$slow_call" ] || [ "$sanitized" = 1 ] || [ "$sanitized" = ON ]; then
  skip "signals at the moment of putting in place and of making the temporary files" \
       "no preloaded wait (the sanitizers' runtime must come first)"
else
  # A fault sent waits for the step under way, as the ending signals do.
  # CALL NTH PAIR WHEN-AND-LEFT per line: the first renameat puts the raster
  # in place, the second the header; the first fchown gives the raster's
  # temporary file its owner, the second the header's.
  for sig in SEGV BUS FPE ILL TERM HUP INT; do
    while read -r call nth pair_left said; do
      begin "SIG$sig while $call $nth of 2 waits: the $pair_left pair, and said so"
      old_pair
      slow_run "$call" "$nth" || fail "$call did not wait"
      kill -"$sig" "$pid"
      wait "$pid"
      status=$?
      expect_status $((128 + $(kill -l "$sig")))
      "expect_${pair_left}_pair"
      expect_stderr "topoconv: $pair/y.bsq: a signal ended the run ${said//HDR/$pair/y.hdr}"
      expect_no_temporary "$pair"
      end
    done <<'EOF'
renameat 1 new after it was written; it and HDR are complete
renameat 2 new after it was written; it and HDR are complete
fchown 1 old before it was written; the older file is unchanged
fchown 2 old before it was written; the older file is unchanged
EOF
  done
fi

# A shortage may be gone at the next run: the older file is never written
# in place for one, and its other names keep what they held.
if [ "$sanitized" = 1 ] || [ "$sanitized" = ON ]; then
  skip "too few descriptors for a temporary file" \
       "the sanitizers' runtime needs descriptors of its own, and ends the run without them"
else
  begin "too few descriptors for a temporary file: refused, never written in place"
  refused_at=
  for n in 4 5 6 7 8 9 10; do
    old_pair
    ln "$pair/y.bsq" "$pair/other.bsq"
    timeout 60 prlimit --nofile="$n" "$program" -q "$dem" "$pair/y.bsq" </dev/null >"$work/stdout" 2>"$work/stderr"
    status=$?
    expect_content "$pair/other.bsq" "old output"
    if [ "$status" = 0 ]; then
      expect_correct "$pair/y.bsq"
    else
      expect_content "$pair/y.bsq" "old output"
    fi
    ! grep -q 'in place' "$work/stderr" || fail "with $n descriptors: $(cat "$work/stderr")"
    if [ -z "$refused_at" ] && [ "$status" = 1 ] &&
       grep -qxF "topoconv: $pair/y.bsq: cannot open: no temporary file can be made beside it (Too many open files)" "$work/stderr"; then
      refused_at=$n
    fi
    rm -f "$pair/other.bsq"
    expect_no_temporary "$pair"
  done
  [ -n "$refused_at" ] || fail "no limit of descriptors was refused for the temporary file"
  end
fi

few=$work/few
mkdir "$few"
if mount -t tmpfs -o size=1m,nr_inodes=8 tmpfs "$few" 2>/dev/null; then
  begin "no inode left for a temporary file: refused, never written in place"
  printf 'old output' >"$few/y.bsq"
  ln "$few/y.bsq" "$few/other.bsq"
  i=0
  while { : >"$few/filler$i"; } 2>/dev/null; do i=$((i + 1)); done
  timeout 60 "$program" -q "$dem" "$few/y.bsq" </dev/null >"$work/stdout" 2>"$work/stderr"
  status=$?
  expect_status 1
  expect_stderr "topoconv: $few/y.bsq: cannot open: no temporary file can be made beside it (No space left on device)"
  expect_content "$few/y.bsq" "old output"
  expect_content "$few/other.bsq" "old output"
  end
  umount "$few"
else
  skip "no inode left for a temporary file" "no small file system can be mounted here"
fi

if [ -n "$slow_call" ] && [ "$sanitized" != 1 ] && [ "$sanitized" != ON ]; then
  sparse_dem 64 32 "$work/small.dem"
  # pair_of_one_run NAME: NAME.bsq has the size NAME.hdr gives, so the two
  # are one run's.
  pair_of_one_run() {
    local samples lines
    samples=$(sed -n 's/^samples = //p' "$1.hdr") lines=$(sed -n 's/^lines = //p' "$1.hdr")
    [ "$(stat -c %s "$1.bsq")" = $((2 * samples * lines + 8)) ]
  }
  begin "a second run to one name while the first puts its pair in place: never mixed"
  old_pair
  slow_run renameat 2 || fail "the rename did not wait"
  timeout 60 "$program" -q --hdr "$work/small.dem" "$pair/y.bsq" </dev/null >"$work/second.stdout" 2>"$work/second.stderr"
  second=$?
  wait "$pid"
  status=$?
  expect_status 0
  [ "$second" = 0 ] || fail "the second run's exit status is $second: $(cat "$work/second.stderr")"
  pair_of_one_run "$pair/y" || fail "y.bsq and y.hdr are two runs' ($(stat -c %s "$pair/y.bsq") bytes beside $(grep -E '^(samples|lines)' "$pair/y.hdr" | tr '\n' ' '))"
  expect_no_temporary "$pair"
  end

  begin "another run puts its file at the name while it is opened: replaced, never in place"
  old_pair
  SLOW_CALL=lstat SLOW_CALL_MARK=$pair/mark SLOW_CALL_MS=300 LD_PRELOAD=$slow_call \
    "$program" -q --hdr "$work/small.dem" "$pair/y.bsq" >"$work/stdout" 2>"$work/stderr" &
  pid=$!
  wait_for "$pair/mark" || fail "lstat did not wait"
  "$program" -q --hdr "$dem" "$pair/y.bsq" || fail "the other run failed"
  wait "$pid"
  status=$?
  expect_status 0
  expect_stderr ""
  pair_of_one_run "$pair/y" || fail "y.bsq and y.hdr are two runs'"
  # The other run's raster, now under the name, was replaced, not written.
  [ "$(stat -c %s "$pair/y.bsq")" = $((2 * 64 * 32 + 8)) ] || fail "y.bsq is not the slowed run's"
  expect_no_temporary "$pair"
  end
  rm -f "$work/small.dem"
else
  skip "two runs to one name at the moments that mix them" \
       "no preloaded wait (the sanitizers' runtime must come first)"
fi

begin "SIGKILL leaves its temporary files; the next run removes them, never a live run's"
killed=$work/killed
rm -rf "$killed"
mkdir "$killed"
printf 'old output' >"$killed/k.bsq"
temporaries() { find "$killed" -name '.k.*.topoconv-*' | sort; }
# Another output's leftover, not this one's to take.
: >"$killed/.other.bsq.topoconv-abcdef"
"$program" -q --hdr "$work/wide.dem" "$killed/k.bsq" 2>/dev/null &
pid=$!
for i in $(seq 600); do
  [ "$(temporaries | wc -l)" = 2 ] && break
  sleep 0.01
done
kill -KILL "$pid"
wait "$pid" 2>/dev/null
leftovers=$(temporaries)
[ "$(echo "$leftovers" | wc -w)" = 2 ] || fail "the killed run left '$leftovers', not two temporary files"
# Names are taken again, and inodes: the killed run's files are marked by
# a time of last write long past.
# One in a later slot, as a run killed beside others leaves it.
: >"$killed/.k.bsq.topoconv-00000f"
touch -d 2000-01-01 $leftovers "$killed/.k.bsq.topoconv-00000f"
not_left_over() { find "$killed" -name '.k.*.topoconv-*' -newermt 2001-01-01; }
left_over_now() { find "$killed" -name '.k.*' ! -newermt 2001-01-01; }
# Two live runs: one waits as it makes its first temporary file (open,
# locked), the other as it puts its pair in place (both files closed).
if [ -n "$slow_call" ] && [ "$sanitized" != 1 ] && [ "$sanitized" != ON ]; then
  for call in fchown renameat; do
    SLOW_CALL=$call SLOW_CALL_MARK=$killed/$call.mark SLOW_CALL_MS=2000 LD_PRELOAD=$slow_call \
      "$program" -q --hdr "$dem" "$killed/k.bsq" 2>"$work/$call.stderr" &
    eval "live_$call=\$!"
    wait_for "$killed/$call.mark" || fail "the run slowed in $call did not wait"
  done
  live_files=$(not_left_over)
  [ "$(echo "$live_files" | wc -w)" = 3 ] || fail "the live runs hold '$live_files'"
fi
timeout 60 "$program" -q --hdr "$dem" "$killed/k.bsq" </dev/null >"$work/stdout" 2>"$work/stderr"
status=$?
expect_status 0
expect_stderr ""
expect_correct "$killed/k.bsq"
[ -z "$(left_over_now)" ] || fail "the killed run's files are left: $(left_over_now)"
[ -e "$killed/.other.bsq.topoconv-abcdef" ] || fail "another output's leftover was removed"
if [ -n "${live_fchown:-}" ]; then
  for call in fchown renameat; do
    eval "wait \$live_$call"
    status=$?
    expect_status 0
    [ ! -s "$work/$call.stderr" ] || fail "the run slowed in $call said: $(cat "$work/$call.stderr")"
  done
  expect_correct "$killed/k.bsq"
fi
[ -z "$(temporaries)" ] || fail "temporary files are left: $(temporaries)"
rm -rf "$killed"
end

rm -f "$work/wide.dem"

# --- Outputs that are refused -----------------------------------------------

refused() {  # refused NAME LINE: the name is refused with LINE, then out.bsq is taken
  expect_status 0
  expect_stdout_has "**Cannot open$1**"
  expect_stdout_has "$2"
  expect_correct "$out"
}

begin "output: the input under another name"
ln -s "$dem" "$work/input-link.dem"
run "1\n$dem\n$work/input-link.dem\n$work/./in.dem\n$out\n"
refused "$work/input-link.dem" "That is the input file, which would be destroyed."
expect_stdout_has "**Cannot open$work/./in.dem**"
cmp -s "$dem" "$examples/jacksboro.dem" || fail "the input changed"
rm -f "$work/input-link.dem"
end

begin "output: standard output, a file"
printf "1\n$dem\n/dev/stdout\n$out\n" | timeout 60 "$program" >"$work/stdout" 2>"$work/stderr"
status=$?
refused /dev/stdout "That is the program's standard output, where the dialogue goes."
grep -qF "topoconv: /dev/stdout: cannot open: that is the program's standard output" "$work/stderr" ||
  fail "no reason on standard error"
end

begin "output: standard input, a file"
printf "1\n$dem\n/proc/self/fd/0\n$out\n" >"$work/answers.txt"
cp "$work/answers.txt" "$work/answers.before"
timeout 60 "$program" <"$work/answers.txt" >"$work/stdout" 2>"$work/stderr"
status=$?
refused /proc/self/fd/0 "That is the program's standard input, where the answers come from."
cmp -s "$work/answers.txt" "$work/answers.before" || fail "the answers were overwritten"
end

begin "output: standard input, a pipe"
run "1\n$dem\n/dev/stdin\n$out\n"
refused /dev/stdin "That is the program's standard input, where the answers come from."
end

begin "output: standard error, a file"
printf "1\n$dem\n/dev/stderr\n$out\n" | timeout 60 "$program" >"$work/stdout" 2>"$work/stderr"
status=$?
refused /dev/stderr "That is the program's standard error, where its messages go."
end

begin "output: /dev/null is still a place to write"
run "1\n$dem\n/dev/null\n"
expect_status 0
expect_stderr ""
[ -c /dev/null ] || fail "/dev/null is gone"
end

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

# The samples are the file's own pages, mapped, until the output is written:
# a file removed or replaced meanwhile may be the same bytes, but its time
# of change cannot tell, and the run ends on the safe side.
for change in removed replaced; do
  begin "input $change while the output is asked for: the run ends, the older output stays"
  cp "$dem" "$work/going.dem"
  printf 'old output' >"$out"
  rm -f "$work/status"
  start_slow
  printf '1\n' >&3
  sleep 0.2
  printf '%s\n' "$work/going.dem" >&3
  wait_for "$work/stdout" 'c:\outfile.bsq' || fail "no output prompt"
  if [ "$change" = removed ]; then
    rm "$work/going.dem"
  else
    "$dem_header" 0 0 "$work/other.dem"
    mv "$work/other.dem" "$work/going.dem"
  fi
  printf '%s\n' "$out" >&3
  finish_slow
  expect_status 1
  expect_stderr "topoconv: $work/going.dem: cannot read: the file changed while it was converted"
  expect_content "$out" "old output"
  rm -f "$work/going.dem"
  end
done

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

# A dialogue that could not be shown in full is reported, but the output
# file is complete, and that is what the exit status tells.

stdout_lost="topoconv: standard output: cannot write; the dialogue was not shown in full"

begin "standard output closed"
printf "1\n$dem\n$out\n" | timeout 60 "$program" >&- 2>"$work/stderr"
status=$?
expect_status 0
expect_stderr "$stdout_lost"
expect_correct "$out"
end

begin "standard output a full device"
printf "1\n$dem\n$out\n" | timeout 60 "$program" >/dev/full 2>"$work/stderr"
status=$?
expect_status 0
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
expect_status 0
expect_stderr "$stdout_lost"
expect_correct "$out"
end

begin "standard output a pipe whose reader leaves once the output file is named"
# The pipe breaks right after the output file has been created and before
# it is written.
printf 'old output' >"$out"
broken_pipe "outfile.bsq" "1\n$dem\n" "$out\n"
expect_status 0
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
expect_status 0
expect_correct "$out"
end

summary
