#!/usr/bin/env bash
# The Python package as a user gets it, then its tests: a throw-away virtual
# environment over Debian's python3 (numpy, PIL and pytest come from the
# system), `pip install --no-build-isolation ./python` into it, and pytest,
# which compares every result with the dotveil-cli of BUILD.
#
#   tests/python/run.sh BUILD     (scripts/test.sh runs it after ctest)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
[ $# -eq 1 ] || { echo "usage: $0 BUILD" >&2; exit 2; }
build="$(cd "$1" && pwd)"
cli="$build/cli/dotveil-cli"
[ -x "$cli" ] || { echo "$0: $cli is not built" >&2; exit 1; }

venv="$build/python-venv"
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
# The module's CMake build stays in BUILD, so a second run rebuilds only what changed.
DOTVEIL_PYTHON_BUILD_DIR="$build/python-module" \
  "$venv/bin/pip" install --no-build-isolation --no-index --quiet --disable-pip-version-check "$root/python"
# From BUILD, so that the package imported is the installed one, never the source folder.
cd "$build"
DOTVEIL_SOURCE_DIR="$root" DOTVEIL_CLI="$cli" "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python"
