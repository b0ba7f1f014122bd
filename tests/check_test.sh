#!/usr/bin/env bash
# check.sh itself: every shell test's verdict rests on it, so it is judged
# here without its own help. Each case is a script body, the status it must
# end with and its whole output (\n between lines).
# usage: check_test.sh
set -u
helper=$(realpath "$(dirname "$0")/check.sh")
bad=0

while IFS='|' read -r body want_status want_out; do
  [ -n "$body" ] || continue
  got_out=$(bash -uc ". '$helper'; $body" 2>&1)
  got_status=$?
  want_out=$(printf '%b' "$want_out")
  if [ "$got_status" != "$want_status" ] || [ "$got_out" != "$want_out" ]; then
    printf 'FAIL: %s\n  status %s, expected %s\n  output:\n%s\n  expected:\n%s\n' \
      "$body" "$got_status" "$want_status" "$got_out" "$want_out"
    bad=$((bad + 1))
  fi
done <<'EOF'
begin a; end; check b true; summary|0|ok: a\nok: b\n2 passed, 0 failed, 0 skipped
begin a; fail x; fail y; end; check b true; summary|1|FAIL: a: x\nFAIL: a: y\nok: b\n1 passed, 1 failed, 0 skipped
check b test 1 -eq 2; summary|1|FAIL: b: test 1 -eq 2\n0 passed, 1 failed, 0 skipped
skip c "no tool"; check b true; summary|0|skip: c: no tool\nok: b\n1 passed, 0 failed, 1 skipped
begin a; skip a late; summary|0|skip: a: late\n0 passed, 0 failed, 1 skipped
fail alone; summary|1|FAIL: alone\n0 passed, 1 failed, 0 skipped
end; summary|1|FAIL: end without begin\n0 passed, 1 failed, 0 skipped
begin a; summary|1|FAIL: a: the case was not ended\n0 passed, 1 failed, 0 skipped
begin a; begin b; end; summary|1|FAIL: a: the case was not ended\nok: b\n1 passed, 1 failed, 0 skipped
before_case() { echo setup; }; after_failed_case() { echo dump; }; begin a; end; begin b; fail x; end; summary|1|setup\nok: a\nsetup\nFAIL: b: x\ndump\n1 passed, 1 failed, 0 skipped
EOF

[ "$bad" -eq 0 ] || { echo "$bad of the helper's cases failed"; exit 1; }
echo "check.sh: every case gives its output and status"
