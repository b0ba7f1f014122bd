# The pass/fail bookkeeping of the shell tests, sourced by each of them.
#
#   begin NAME      starts a case; fail MESSAGE marks it failed, end closes it
#   skip NAME WHY   a case that cannot run here (also closes an open case)
#   check NAME CMD  a one-line case: it passes when CMD succeeds
#   summary         "N passed, N failed, N skipped"; non-zero on any failure
#
# A script may define before_case (run by begin) and after_failed_case (run
# by end when the case failed, e.g. to show what the program printed).
# A fail outside any case counts as a failure of its own. check_failed may be
# read to stop early once something has failed.

check_passed=0 check_failed=0 check_skipped=0
check_case='' check_case_ok=1

begin() {
  # A case left open would lose its failures.
  [ -z "$check_case" ] || unfinished_case
  check_case=$1 check_case_ok=1
  if declare -F before_case >/dev/null; then before_case; fi
}

fail() {
  if [ -n "$check_case" ]; then
    echo "FAIL: $check_case: $*"
    check_case_ok=0
  else
    echo "FAIL: $*"
    check_failed=$((check_failed + 1))
  fi
}

end() {
  if [ -z "$check_case" ]; then
    fail "end without begin"
    return
  fi
  if [ "$check_case_ok" = 1 ]; then
    echo "ok: $check_case"
    check_passed=$((check_passed + 1))
  else
    if declare -F after_failed_case >/dev/null; then after_failed_case; fi
    check_failed=$((check_failed + 1))
  fi
  check_case=''
}

skip() {
  echo "skip: $1: $2"
  check_skipped=$((check_skipped + 1))
  check_case=''
}

check() {
  local name=$1
  shift
  begin "$name"
  "$@" || fail "$*"
  end
}

unfinished_case() {
  local name=$check_case
  check_case=''
  fail "$name: the case was not ended"
}

summary() {
  [ -z "$check_case" ] || unfinished_case
  echo "$check_passed passed, $check_failed failed, $check_skipped skipped"
  [ "$check_failed" = 0 ]
}
