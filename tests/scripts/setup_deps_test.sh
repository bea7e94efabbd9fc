#!/usr/bin/env bash
# Runs scripts/setup-deps.sh against fake id, dpkg-query, apt-get and sudo on a PATH
# of their own, as root, as a user with sudo, as one whom sudo refuses and as a user
# without, and checks what reached apt-get and what the user was told.
set -uo pipefail
scripts="$1/scripts"
script="$scripts/setup-deps.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}

# bin/ holds the fakes and the few real tools the scripts use; PATH has nothing else.
mkdir -p "$work/bin"
for tool in bash grep env dirname mktemp rm; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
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
# As chatty as the real one on a fresh machine, on both streams; FAKE_APT_FAILS=install
# makes "apt-get install" fail as it does for a package it cannot find.
cat >"$work/bin/apt-get" <<'FAKE'
#!/bin/bash
echo "apt-get $* frontend=${DEBIAN_FRONTEND:-unset} sudo=${FAKE_VIA_SUDO:-no}" >>"$FAKE_LOG"
for ((i = 0; i < 2400; i++)); do echo "Unpacking package-$i (1.0) ..."; done
echo "debconf: unable to initialize frontend: Dialog" >&2
if [ "$1" = "${FAKE_APT_FAILS:-}" ]; then
  echo "E: Unable to locate package no-such-package" >&2
  exit 100
fi
FAKE
# Like sudo, it starts the command with a clean environment; -v (the password check)
# fails with sudo's own refusal when FAKE_SUDO_REFUSES is set.
cat >"$work/sudo" <<'FAKE'
#!/bin/bash
echo "sudo $*" >>"$FAKE_LOG"
if [ "$1" = -v ]; then
  [ -z "${FAKE_SUDO_REFUSES:-}" ] && exit 0
  echo "Sorry, user $FAKE_UID may not run sudo on this host." >&2
  exit 1
fi
exec /usr/bin/env -i PATH="$PATH" FAKE_LOG="$FAKE_LOG" FAKE_VIA_SUDO=yes "$@"
FAKE
chmod +x "$work"/bin/* "$work/sudo"

# run NAME UID INSTALLED SUDO ARGS...: runs the script (SUDO: yes, no or refuses), leaves
# its status in $status, its stderr in $err and what the fakes saw in $log. $run_script
# is the script run, setup-deps.sh unless a case sets it.
run_script="$script"
run() {
  local name="$1" uid="$2" installed="$3" with_sudo="$4" refuses=""
  shift 4
  rm -rf "$work/bin/sudo" "$work/log" "$work/tmp"
  mkdir "$work/tmp"
  : >"$work/log"
  if [ "$with_sudo" != no ]; then ln -s "$work/sudo" "$work/bin/sudo"; fi
  if [ "$with_sudo" = refuses ]; then refuses=yes; fi
  err="$(env -i PATH="$work/bin" FAKE_UID="$uid" FAKE_INSTALLED="$installed" FAKE_LOG="$work/log" \
    FAKE_SUDO_REFUSES="$refuses" FAKE_APT_FAILS="${apt_fails:-}" TMPDIR="$work/tmp" DEBIAN_FRONTEND=readline \
    /bin/bash "$run_script" "$@" 2>&1 >"$work/stdout")"
  status=$?
  out="$(cat "$work/stdout")"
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
expect_log "apt-get update -q frontend=noninteractive sudo=no"
expect_log "apt-get install -y -q build-essential"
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

# Refused by sudo: the same way out as without it, and no apt-get.
run "user whom sudo refuses" 1000 "" refuses
expect_status 1
expect_no_log "apt-get"
grep -qF "as root (for example after 'su -'), run:" <<<"$err" || fail "$current: no line for root in: $err"
grep -qF "apt-get install -y build-essential" <<<"$err" || fail "$current: no command for root in: $err"

# The messages name the script the user ran, and ask to run that one again.
for caller in run.sh test.sh; do
  for with_sudo in no refuses; do
    run_script="$scripts/$caller"
    run "$caller, sudo: $with_sudo" 1000 "" "$with_sudo"
    run_script="$script"
    expect_status 1
    grep -q "^$caller: these packages are missing" <<<"$err" || fail "$current: not named after $caller: $err"
    grep -qF "then run $scripts/$caller again." <<<"$err" || fail "$current: does not ask to run $caller again: $err"
    ! grep -q "setup-deps" <<<"$err" || fail "$current: names setup-deps: $err"
  done
done

run "only the missing ones" 0 "cmake" no
expect_status 0
expect_log "pkg-config"
grep "install" <<<"$log" | grep -qw cmake && fail "$current: reinstalls cmake: $log"

# The count it announces, in the singular for one.
all_but_file="$(bash "$script" --list | tr ' ' '\n' | grep -vx file | tr '\n' ' ')"
run "one missing" 0 "$all_but_file" no
expect_status 0
grep -qx "setup-deps.sh: 1 package to install: file" <<<"$out" || fail "$current: announced as: $out"

# The package tools' output goes to a log: one line per step, the log gone on success.
run "quiet steps" 1000 "" yes
expect_status 0
[ -z "$err" ] || fail "$current: stderr: $err"
[ "$(grep -c '' <<<"$out")" -eq 3 ] || fail "$current: not one line per step: $(grep -c '' <<<"$out") lines"
grep -q "^setup-deps.sh: updating the package lists$" <<<"$out" || fail "$current: no update step in: $out"
grep -q "^setup-deps.sh: installing the packages$" <<<"$out" || fail "$current: no install step in: $out"
[ -z "$(ls -A "$work/tmp")" ] || fail "$current: leaves $(ls -A "$work/tmp")"

# A failed step: one line with apt-get's reason and the log, which holds all of its output.
apt_fails=install
run "failed install" 0 "" no
apt_fails=""
expect_status 1
[ "$(grep -c '' <<<"$err")" -eq 1 ] || fail "$current: not one line: $err"
grep -qF "installing the packages failed (E: Unable to locate package no-such-package); apt-get's output is in $work/tmp/" \
  <<<"$err" || fail "$current: no reason or log in: $err"
logfile="${err##* is in }"
grep -q "Unpacking package-2399" "$logfile" 2>/dev/null || fail "$current: the log lacks apt-get's output: $logfile"
grep -qF "debconf: unable to initialize" "$logfile" 2>/dev/null || fail "$current: the log lacks apt-get's stderr"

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
