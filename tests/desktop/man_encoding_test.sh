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
fi
[ "$failures" -eq 0 ] || exit 1
echo "man pages: every page declares UTF-8"
