#!/usr/bin/env bash
# Runs CTest in BUILD with the given arguments, in lines of at most 100 columns:
# one line a test (its count, status, time and name, a long name cut in its
# middle), a failed test's own output as it is, each skipped test with the reason
# it gave, and a summary that counts the skipped ones apart from the passed.
# Usage: scripts/ctest.sh BUILD [ctest arguments...]; the status is CTest's.
set -uo pipefail
build="$1"
shift
width=100

# "NAME<TAB>REASON" for every test that was skipped, from the log of the last run:
# GoogleTest writes "file:line: Skipped", then the reason, then "[  SKIPPED ]".
skip_reasons() {
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3; reason = ""; taking = 0; next }
       / Skipped$/ && name != "" { taking = 1; next }
       /^\[  SKIPPED \]/ { if (taking) print name "\t" reason; taking = 0; next }
       taking { reason = reason (reason == "" ? "" : " ") $0 }' \
    "$build/Testing/Temporary/LastTest.log" 2>/dev/null
}

ctest --test-dir "$build" "$@" 2>&1 | awk -v width="$width" '
  function fit(text, room) {
    if (length(text) <= room) return text
    half = int((room - 3) / 2)
    return substr(text, 1, half) "..." substr(text, length(text) - (room - 3 - half) + 1)
  }
  /^ *Start +[0-9]+: / { next }
  # "12/511 Test  #5: name .....   Passed    0.08 sec", "***Skipped", "***Failed ..."
  match($0, /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /) {
    count = $1
    rest = substr($0, RLENGTH + 1)
    if (!match(rest, / \.\.\.+ */)) { print; next }
    name = substr(rest, 1, RSTART - 1)
    sub(/ +# GetParam\(\).*$/, "", name)  # the parameters, which the name already tells
    status = substr(rest, RSTART + RLENGTH)
    time = ""
    if (match(status, / +[0-9.]+ sec$/)) {
      time = sprintf("%.2fs", substr(status, RSTART, RLENGTH - 4) + 0)
      status = substr(status, 1, RSTART - 1)
    }
    sub(/^\*+/, "", status)
    line = sprintf("%9s %-8s %7s ", count, substr(status, 1, 8), time)
    print line fit(name, width - length(line))
    if (status ~ /^Skipped/) skipped++
    next
  }
  /^The following tests did not run:/ { skipping = 1; next }
  skipping && /^\t[0-9]+ - / { next }           # listed again below, with the reasons
  skipping && !/^\t/ { skipping = 0 }
  # "100% tests passed, 0 tests failed out of 511": the skipped ones counted as passed.
  /^[0-9]+% tests passed, / {
    total = $NF
    failed = $4
    printf "%d tests: %d passed, %d skipped, %d failed\n", total, total - failed - skipped, skipped, failed
    next
  }
  /^Total Test time/ { print; next }
  { print }
'
status=${PIPESTATUS[0]}

reasons="$(skip_reasons)"
if [ -n "$reasons" ]; then
  echo "Skipped, with the reason each gave:"
  while IFS=$'\t' read -r name reason; do
    line="  $name: $reason"
    if [ "${#line}" -gt "$width" ]; then
      # The reason whole on a line of its own.
      printf '  %s\n' "${name:0:$((width - 2))}"
      printf '    %s\n' "$reason" | fold -s -w "$width"
    else
      printf '%s\n' "$line"
    fi
  done <<<"$reasons"
fi
exit "$status"
