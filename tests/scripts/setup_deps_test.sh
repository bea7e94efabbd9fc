#!/usr/bin/env bash
# Runs scripts/setup-deps.sh against fake id, dpkg-query, apt-get and sudo on a PATH
# of their own, as root, as a user with sudo and as a user without, and checks what
# reached apt-get.
set -uo pipefail
script="$1/scripts/setup-deps.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}

# bin/ holds the fakes and the two real tools the script uses; PATH has nothing else.
mkdir -p "$work/bin"
ln -s "$(command -v grep)" "$work/bin/grep"
ln -s "$(command -v env)" "$work/bin/env"
cat >"$work/bin/id" <<'FAKE'
#!/bin/bash
echo "$FAKE_UID"
FAKE
cat >"$work/bin/dpkg-query" <<'FAKE'
#!/bin/bash
# Installed: every package named in $FAKE_INSTALLED (a space-separated list), or all with "all".
set -f
for p in $FAKE_INSTALLED; do
  if [ "$p" = all ] || [ "$p" = "${!#}" ]; then echo -n "install ok installed"; exit 0; fi
done
exit 1
FAKE
cat >"$work/bin/apt-get" <<'FAKE'
#!/bin/bash
echo "apt-get $* frontend=${DEBIAN_FRONTEND:-unset} sudo=${FAKE_VIA_SUDO:-no}" >>"$FAKE_LOG"
FAKE
# Like sudo, it starts the command with a clean environment.
cat >"$work/sudo" <<'FAKE'
#!/bin/bash
echo "sudo $*" >>"$FAKE_LOG"
exec /usr/bin/env -i PATH="$PATH" FAKE_LOG="$FAKE_LOG" FAKE_VIA_SUDO=yes "$@"
FAKE
chmod +x "$work"/bin/* "$work/sudo"

# run NAME UID INSTALLED WITH_SUDO ARGS...: runs the script, leaves its status in $status,
# its stderr in $err and what the fakes saw in $log.
run() {
  local name="$1" uid="$2" installed="$3" with_sudo="$4"
  shift 4
  rm -f "$work/bin/sudo" "$work/log"
  : >"$work/log"
  if [ "$with_sudo" = yes ]; then ln -s "$work/sudo" "$work/bin/sudo"; fi
  err="$(env -i PATH="$work/bin" FAKE_UID="$uid" FAKE_INSTALLED="$installed" FAKE_LOG="$work/log" \
    DEBIAN_FRONTEND=readline /bin/bash "$script" "$@" 2>&1 >/dev/null)"
  status=$?
  log="$(cat "$work/log")"
  current="$name"
}

expect_status() { [ "$status" -eq "$1" ] || fail "$current: status $status, expected $1 ($err)"; }
expect_log() { grep -qF -- "$1" <<<"$log" || fail "$current: no '$1' in: $log"; }
expect_no_log() { ! grep -qF -- "$1" <<<"$log" || fail "$current: unexpected '$1' in: $log"; }

run "all installed" 1000 all no
expect_status 0
[ -z "$log" ] || fail "$current: ran $log"

run "root" 0 "" no
expect_status 0
expect_log "apt-get update -qq frontend=noninteractive sudo=no"
expect_log "apt-get install -y -qq build-essential"
expect_no_log "sudo "

run "user with sudo" 1000 "" yes
expect_status 0
expect_log "sudo env DEBIAN_FRONTEND=noninteractive apt-get update"
expect_log "frontend=noninteractive sudo=yes"
expect_no_log "sudo=no"

run "user without sudo" 1000 "" no
expect_status 1
[ -z "$log" ] || fail "$current: ran $log"
grep -qF "apt-get install -y build-essential" <<<"$err" || fail "$current: no command for root in: $err"

run "only the missing ones" 0 "cmake" no
expect_status 0
expect_log "pkg-config"
grep "install" <<<"$log" | grep -qw cmake && fail "$current: reinstalls cmake: $log"

# The test tools only when asked.
run "default set" 0 "" no
expect_no_log "lintian"
expect_no_log "libgtest-dev"
expect_log "fonts-ipafont-gothic"
run "test set" 0 "" no --test
expect_log "lintian"
expect_log "libgtest-dev"
expect_log "fonts-ipafont-gothic"

run "unknown option" 0 "" no --tests
expect_status 2
[ -z "$log" ] || fail "$current: ran $log"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "setup-deps: every case passed"
