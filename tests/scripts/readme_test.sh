#!/usr/bin/env bash
# The README's shell commands, checked as a reader would run them.
#
#   readme_test.sh SOURCE                  the quick checks (CTest runs these)
#   readme_test.sh SOURCE --run WORKDIR    also every ```sh and ```console block, in the
#                                          README's order, in a fresh clone of SOURCE's
#                                          last commit under WORKDIR (an hour or so: it
#                                          builds everything several times)
set -uo pipefail
readme="$1/README.md"
failures=0

# --run as root: every block sees /usr/local as an overlay of its own (below).
if [ "${2:-}" = --run ] && [ "$(id -u)" -eq 0 ] && [ -z "${README_TEST_OVERLAY:-}" ]; then
  runs="${3:?--run needs a folder}"
  mkdir -p "$runs/usr-local" "$runs/overlay-work"
  exec env README_TEST_OVERLAY="$runs/usr-local" unshare --mount --propagation private bash -c '
    mount -t overlay overlay -o "lowerdir=/usr/local,upperdir=$1/usr-local,workdir=$1/overlay-work" /usr/local &&
    exec bash "$0" "${@:2}"' "${BASH_SOURCE[0]}" "$runs" "$@"
fi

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

# Each block that configures a build names a folder of its own, never build/, which
# scripts/run.sh and scripts/test.sh configure with their own settings: a block that
# shared one would build with what another left cached (-Werror, tests off).
folders="$(command_lines | grep -oE 'cmake -S [^ ]+ -B [^ ]+' | awk '{ print $5 }')"
while IFS= read -r folder; do
  [ -n "$folder" ] || continue
  [ "$folder" != build ] || fail "a README block configures build/, which the scripts configure"
  [ "$(grep -cx -- "$folder" <<<"$folders")" -eq 1 ] || fail "more than one README block configures $folder"
done <<<"$(sort -u <<<"$folders")"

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

# ---- every block, in order, in a fresh clone (--run) -------------------------
# Root runs them here (the README's sudo lines then run directly); two things would
# reach outside the clone and are kept inside it: /usr/local, where the system-wide
# install goes, is an overlay of the real one seen by these blocks alone (a mount
# namespace of their own), and the package's apt install and remove are shown, not
# done. The window
# that scripts/run.sh opens is closed once it is up (offscreen). A console block's
# lines are typed one by one, as a reader would: each must succeed by itself (a line
# that shows a status with "; echo $?" succeeds).
if [ "${2:-}" = --run ]; then
  runs="${3:?--run needs a folder}"
  mkdir -p "$runs"
  clone="$runs/clone"
  rm -rf "$clone"
  git clone -q "$1" "$clone" || fail "git clone $1 failed"
  shims="$runs/shims"
  mkdir -p "$shims" "$runs/home"
  printf '#!/bin/sh\nexec "$@"\n' >"$shims/sudo"
  printf '#!/bin/sh\necho "(apt $* : not done here)"\n' >"$shims/apt"
  chmod +x "$shims/sudo" "$shims/apt"
  block=0
  while IFS= read -r -d $'\0' script; do
    block=$((block + 1))
    printf '%s\n' "$script" >"$runs/block-$block.sh"
    echo "== block $block: $(grep -m1 -v -e '^#' -e '^set +e$' <<<"$script" | cut -c1-80)"
    if grep -q '^scripts/run.sh' <<<"$script"; then
      # The window replaces run.sh's process: seen up, it is closed.
      rest="$(grep -v '^scripts/run.sh' <<<"$script")"
      (cd "$clone" && QT_QPA_PLATFORM=offscreen PATH="$shims:$PATH" scripts/run.sh) >"$runs/block-$block.log" 2>&1 &
      pid=$!
      up=0
      while kill -0 "$pid" 2>/dev/null; do
        if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$clone/build/app/dotveil" ]; then
          sleep 3
          kill "$pid"
          up=1
          break
        fi
        sleep 1
      done
      wait "$pid"
      [ "$up" -eq 1 ] || fail "block $block: scripts/run.sh did not open the window: $(tail -5 "$runs/block-$block.log")"
      script="$rest"
    fi
    (cd "$clone" && env HOME="$runs/home" PATH="$shims:$PATH" \
      bash -eo pipefail -c "$script") >>"$runs/block-$block.log" 2>&1 ||
      fail "block $block failed: $(tail -5 "$runs/block-$block.log")"
  done < <(awk '/^```(sh|console)$/ { inside = 1; kind = $0; text = (kind == "```console" ? "set +e\n" : ""); next }
    /^```/ && inside { inside = 0; printf "%s%c", text, 0; next }
    inside && kind == "```sh" { text = text $0 "\n" }
    inside && kind == "```console" && /^\$ / {
      line = substr($0, 3)
      shown = line
      gsub(/\047/, "\047\\\047\047", shown)
      text = text line " || { echo \047failed: " shown "\047; exit 1; }\n"
    }' "$readme")
  # Files the installs left (the overlay's upper folder, whose removals are not files).
  left="$(find "${README_TEST_OVERLAY:-/nonexistent}" "$runs/home/.local" -type f 2>/dev/null | head -5)"
  [ -z "$left" ] || fail "the uninstall blocks leave installed files behind: $left"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "readme: every case passed"
