#!/bin/sh
# Runs a Windows program under Wine. Wine's own loader now and then fails an
# assertion as a program exits, its work done ("Inconsistency detected by
# ld.so"): such a run is made once more. Standard error comes once the
# program has ended.
err=$(mktemp) || exit 1
trap 'rm -f "$err"' EXIT
for attempt in first again; do
  wine "$@" 2>"$err"
  status=$?
  [ "$status" -ne 0 ] && grep -q 'Inconsistency detected by ld.so' "$err" || break
done
cat "$err" >&2
exit "$status"
