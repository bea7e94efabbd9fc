#!/usr/bin/env bash
# The README's shell commands, checked as a reader would run them.
set -uo pipefail
readme="$1/README.md"
failures=0

fail() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}

# Every line of the README's ```sh and ```console blocks.
command_lines() {
  awk '/^```(sh|console)$/ { inside = 1; next } /^```/ { inside = 0 } inside' "$readme"
}

# A bare -j (make's "no limit") starts one compiler per target at once: a large build
# then runs dozens of compilers side by side. Every build line names its limit.
while IFS= read -r line; do
  if grep -Eq -- '(^|[[:space:]])(-j|--parallel)([[:space:]]*$|[[:space:]]+[^0-9"$[:space:]])' <<<"$line"; then
    fail "a build without a job limit: $line"
  fi
done < <(command_lines)

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "readme: every case passed"
