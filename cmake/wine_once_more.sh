#!/bin/sh
# Runs a Windows program under Wine: usage wine_once_more.sh PROGRAM [ARGS].
# The tests, and the build's listing of them, start every program through
# it, so that they pass wherever Wine is installed, as it is installed:
# - Wine says nothing of its own: its hints and fixme lines on standard
#   error would read as the program's;
# - the prefix is wine/ in the build tree that holds PROGRAM, made the first
#   time it is wanted, so that neither the user's prefix nor its settings
#   play a part, and nothing is left in the home folder;
# - file names are UTF-8 on the disk even where no locale is set, which
#   Wine would otherwise take for ASCII.
# Wine's own loader now and then fails an assertion as a program exits, its
# work done ("Inconsistency detected by ld.so"), and now and then a program
# loses Wine's server as it starts ("wine client error:0: recvmsg:
# Connection reset by peer"; once in some hundreds of starts here): such a
# run is made once more. Standard error comes once the program has ended.
export WINEDEBUG=-all LC_ALL=C.UTF-8
# No menu entries for the home folder, and no Mono or Gecko to look for.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"

build=$(cd "$(dirname "$1")" 2>/dev/null && pwd -P)
while [ -n "$build" ] && [ ! -f "$build/CMakeCache.txt" ]; do build=${build%/*}; done
if [ -n "$build" ]; then
  export WINEPREFIX="$build/wine"
  made="$WINEPREFIX/.made-for-tests"
  if [ ! -f "$made" ]; then
    # The build lists several test programs at once: one makes the prefix,
    # the others wait for it.
    { flock 9 &&
      { [ -f "$made" ] ||
        { wineboot --init && wineserver --wait && : >"$made"; } >"$build/wine-boot.log" 2>&1; }
    } 9>"$build/wine.lock" || {
      echo "wine_once_more.sh: could not make the Wine prefix $WINEPREFIX;" \
           "see $build/wine-boot.log" >&2
      exit 125
    }
  fi
fi

err=$(mktemp) || exit 1
trap 'rm -f "$err"' EXIT
for attempt in first again; do
  wine "$@" 2>"$err"
  status=$?
  [ "$status" -ne 0 ] && grep -q -e 'Inconsistency detected by ld.so' \
    -e '^wine client error:.*Connection reset by peer' "$err" || break
done
cat "$err" >&2
exit "$status"
