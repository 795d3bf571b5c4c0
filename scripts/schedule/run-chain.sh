#!/usr/bin/env bash
# Runs one batch chain as the outside scheduler does: every program of the chain, one after
# another, in the current folder (the family's folder, where <family>_conf.ini lies).
#   run-chain.sh BIN_DIR PROGRAM...
# Each program checks the flag of the one before it, so after a failure the later steps log
# that and skip their work, and the error-log mailer at the end still runs. The exit status is
# that of the first program that failed (0 when all succeeded), so systemd and cron see the
# failure; the flag file and the family's daily log say which step failed and why.
set -u
bin=${1:?usage: run-chain.sh BIN_DIR PROGRAM...}
shift
status=0
for p in "$@"; do
  "$bin/$p"
  rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "run-chain: $p failed (exit status $rc) in $PWD" >&2
    [ "$status" -ne 0 ] || status=$rc
  fi
done
exit "$status"
