#!/usr/bin/env bash
# Runs one batch chain as the outside scheduler does: every program of the chain, one after
# another, in the current folder (the family's folder, where <family>_conf.ini lies).
#   run-chain.sh BIN_DIR PROGRAM... [-- MAILER...]
# The whole chain holds the family's run lock (<FLAG_FILE_PATH>/<FLAG_FILE_NAME>.lock): its
# programs run under it, and a program of the family started alone meanwhile, or a second
# chain, finds it held and does nothing (exit status 75). When the lock is held already, this
# chain starts nothing and exits 75. Without BIN_DIR/batchlock, which tells the lock's file, or
# when that file's name holds a link or anything but a plain file, nothing is started (exit
# status 69).
# The chain stops at the first program that does not succeed: the programs after it are not
# started (a program stopped before it could mark the flag leaves its predecessor's success
# there, which a later program would take as its own). The programs after "--", the chain's
# error-log mailer, run in any case: they mail the day's error lines and change nothing. The
# exit status is that of the program that failed (0 when all succeeded), so systemd and cron
# see the failure; the flag file and the family's daily log say which step failed and why.
# Exit status 3 (the program did its work, but mails it had to send were not sent; its log
# lines name them) does not stop the chain; the chain then ends with 3 unless a later
# program fails.
set -u
usage="usage: run-chain.sh BIN_DIR PROGRAM... [-- MAILER...]"
bin=${1:?$usage}
shift
[ "$#" -gt 0 ] && [ "$1" != -- ] || { echo "$usage" >&2; exit 64; }
family=${1%%[0-9]*}
# Without the lock tool the chain could not hold the family's lock, and a program started by
# hand meanwhile would run between its steps: nothing is started.
if [ ! -x "$bin/batchlock" ]; then
  echo "run-chain: $bin/batchlock is missing, so the $family family's run lock cannot be held; nothing was started (build it: cmake --build build --target batchlock)" >&2
  exit 69
fi
# The lock of the family named by its configuration. Without a configuration that names a flag
# file the programs report that themselves (and each takes the lock as it can).
lock=$("$bin/batchlock" "$family" 2>/dev/null) || lock=
# Opening the lock through a link would create or lock a file elsewhere (the chains may run as
# root): a link, or anything but a plain file, at its name stops the chain before it starts.
if [ -n "$lock" ] && { [ -L "$lock" ] || { [ -e "$lock" ] && [ ! -f "$lock" ]; }; }; then
  echo "run-chain: $lock is not a plain file (a link or another kind of file), so the $family family's run lock cannot be held; nothing was started" >&2
  exit 69
fi
if [ -n "$lock" ] && { exec 9<>"$lock"; } 2>/dev/null; then
  if ! flock -n 9; then
    echo "run-chain: another run of the $family family holds $lock; nothing was started" >&2
    exit 75
  fi
  export BATCH_CHAIN_LOCK_FD=9
fi
status=0
failed=
always=
for p in "$@"; do
  if [ "$p" = -- ]; then
    always=1
    continue
  fi
  if [ -n "$failed" ] && [ -z "$always" ]; then
    echo "run-chain: $p not started (the chain stopped at $failed)" >&2
    continue
  fi
  "$bin/$p"
  rc=$?
  if [ "$rc" -eq 3 ]; then
    echo "run-chain: $p did its work, but not all of its mails were sent (see its daily log) in $PWD" >&2
    if [ -z "$failed" ] && [ "$status" -eq 0 ]; then status=3; fi
  elif [ "$rc" -ne 0 ]; then
    echo "run-chain: $p failed (exit status $rc) in $PWD" >&2
    if [ -z "$failed" ]; then
      failed=$p
      status=$rc
    fi
  fi
done
exit "$status"
