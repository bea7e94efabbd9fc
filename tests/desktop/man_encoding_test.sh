#!/usr/bin/env bash
# Every manual page declares its encoding on its first line, so a reader that
# would otherwise guess (man-db guesses ISO-8859-1 for a page found by name)
# shows the Japanese texts instead of empty quotes.
set -uo pipefail
source_dir="$1"
if ! command -v preconv >/dev/null 2>&1; then
  echo "preconv (groff) is not installed"
  exit 77
fi
failures=0
for page in "$source_dir"/man/*.1; do
  name="$(basename "$page")"
  # -D latin1: the guess the page must not depend on; -d reports what decided.
  report="$(preconv -d -D latin1 "$page" 2>&1 >/dev/null)"
  if ! grep -qF "file encoding: 'UTF-8'" <<<"$report"; then
    echo "FAIL: $name declares no UTF-8 encoding: $report" >&2
    failures=$((failures + 1))
  fi
done
# The declaration is a comment to groff: the page still renders, Japanese and all.
if command -v man >/dev/null 2>&1; then
  rendered="$(env LC_ALL=C.UTF-8 MANPAGER=cat man -l "$source_dir/man/dotveil.1" 2>&1)"
  grep -qF "移動" <<<"$rendered" || { echo "FAIL: dotveil.1 renders without 移動: $rendered" >&2; failures=$((failures + 1)); }
  grep -q "^DOTVEIL(1)" <<<"$rendered" || { echo "FAIL: dotveil.1 renders without its title" >&2; failures=$((failures + 1)); }
  # In the POSIX locale a terminal has no Japanese: every page renders without a
  # warning, and the window's texts in English rather than as empty quotes.
  for page in "$source_dir"/man/*.1; do
    name="$(basename "$page")"
    warnings="$(env LC_ALL=C MANPAGER=cat man --warnings -l "$page" 2>&1 >/dev/null)"
    [ -z "$warnings" ] || { echo "FAIL: $name warns in the POSIX locale: $(head -3 <<<"$warnings")" >&2; failures=$((failures + 1)); }
    plain="$(env LC_ALL=C MANPAGER=cat man -l "$page" 2>/dev/null)"
    if grep -qF '""' <<<"$plain"; then
      echo "FAIL: $name shows empty quotes in the POSIX locale: $(grep -F '""' <<<"$plain" | head -3)" >&2
      failures=$((failures + 1))
    fi
  done
  plain="$(env LC_ALL=C MANPAGER=cat man -l "$source_dir/man/dotveil.1" 2>/dev/null)"
  grep -qF '"There is not enough memory."' <<<"$plain" ||
    { echo "FAIL: dotveil.1 in the POSIX locale lacks the English message" >&2; failures=$((failures + 1)); }
fi
[ "$failures" -eq 0 ] || exit 1
echo "man pages: every page declares UTF-8, and reads in the POSIX locale too"
