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

# ---- the install and uninstall steps, in the README's order ----------------
# They run on a stand-in project with the same install mechanics (cmake --install and
# its install_manifest.txt in the build folder): what matters is which user runs each
# line and which list each uninstall reads, not what is installed. The system-wide
# prefix is a folder of the test's; lines that begin with sudo run as root (this test's
# own user when it is root), the others as an ordinary user (nobody, when the test is
# root; else this test's user, and root's ownership of a manifest is not modelled).
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
src="$work/src"
home="$work/home"
system="$work/system"
mkdir -p "$src" "$home" "$system" "$work/bin"
cat >"$src/CMakeLists.txt" <<'STANDIN'
cmake_minimum_required(VERSION 3.25)
project(standin NONE)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "$ENV{STANDIN_SYSTEM_PREFIX}" CACHE PATH "" FORCE)
endif()
file(WRITE "${CMAKE_BINARY_DIR}/standin-tool" "#!/bin/sh\n")
install(PROGRAMS "${CMAKE_BINARY_DIR}/standin-tool" DESTINATION bin)
install(FILES CMakeLists.txt DESTINATION share/standin)
STANDIN
# sudo as root: the command itself, with the environment it was given.
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/sudo"

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R 65534:65534 "$src" "$home"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi

# Runs one README line in the source folder, as root or as the user.
run_line() {
  local line="$1" who=()
  case "$line" in
    sudo\ *) ;;
    *) who=("${as_user[@]}") ;;
  esac
  (cd "$src" && env -i PATH="$work/bin:/usr/local/bin:/usr/bin:/bin" HOME="$home" STANDIN_SYSTEM_PREFIX="$system" \
    "${who[@]}" bash -c "$line") >"$work/line.log" 2>&1 || fail "'$line' failed: $(cat "$work/line.log")"
}

steps="$(awk '/^<!-- install-steps/ { on = 1; next } /^<!-- \/install-steps -->/ { on = 0 }
  on && /^```sh$/ { inside = 1; next } on && /^```/ { inside = 0 } on && inside' "$readme")"
[ -n "$steps" ] || fail "no install steps between <!-- install-steps --> and <!-- /install-steps -->"
installed=0
while IFS= read -r line; do
  case "$line" in '' | '#'*) continue ;; esac
  if [ "$installed" -eq 0 ] && grep -q 'rm -f' <<<"$line"; then
    # Both installs are done: each put its files where it said.
    installed=1
    [ -f "$system/bin/standin-tool" ] || fail "the system-wide install put nothing under its prefix"
    [ -f "$home/.local/bin/standin-tool" ] || fail "the per-user install put nothing under ~/.local"
  fi
  run_line "$line"
done <<<"$steps"
[ "$installed" -eq 1 ] || fail "the install steps have no uninstall"
left="$(find "$system" "$home/.local" -type f 2>/dev/null)"
[ -z "$left" ] || fail "the uninstall steps leave installed files behind: $left"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "readme: every case passed"
