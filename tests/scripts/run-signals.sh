#!/usr/bin/env bash
# ./run.sh stops everything it started: for each of SIGTERM, SIGINT and SIGHUP, start run.sh on
# free ports, wait until both its servers answer, send the signal to run.sh alone and observe
# that it ends and that no process it started remains. (Ports already taken: run-second.sh.)
#   run-signals.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source "$(dirname "$0")/sandbox.sh"
sandbox_create "$1" "$2"
# Job control: every run.sh below runs in a process group of its own (which holds all it
# starts), and starts with the default reaction to SIGINT as from a terminal.
set -m
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
groups=()   # the process groups of the run.sh started here
cleanup() {
  for g in ${groups[@]+"${groups[@]}"}; do
    [ -n "$(group_members "$g")" ] && kill -KILL -- "-$g" 2>/dev/null
  done
  rm -rf "$SANDBOX_WORK"
}
trap cleanup EXIT

start_run() {  # HTTP_PORT FTP_PORT LOG: starts run.sh, sets RUN_PID
  (cd "$SANDBOX" && ORGSHIFT_SKIP_BUILD=1 ORGSHIFT_LISTEN="127.0.0.1:$1" FILEDROP_FTP_PORT="$2" \
    exec ./run.sh >"$3" 2>&1) &
  RUN_PID=$!
  groups+=("$RUN_PID")
}

wait_gone() {  # PGID: until no process of the group remains (at most a minute)
  for _ in $(seq 600); do
    [ -z "$(group_members "$1")" ] && return 0
    sleep 0.1
  done
  return 1
}

for sig in TERM INT HUP; do
  log="$SANDBOX_WORK/run-$sig.log"
  # Free ports, and others when one was taken between choosing and binding it.
  for attempt in 1 2 3; do
    http=$(free_port) ftp=$(free_port)
    start_run "$http" "$ftp" "$log"
    wait_listening "$RUN_PID" "$http" "$ftp" && break
    wait "$RUN_PID"
    if [ "$attempt" = 3 ]; then
      fail "SIG$sig: run.sh ended before both servers answered"; cat "$log"; continue 2
    fi
  done
  started=$(group_members "$RUN_PID" | wc -l)
  [ "$started" -ge 3 ] || fail "SIG$sig: expected run.sh, orgshift_s and the FTP server, saw $started processes"
  kill "-$sig" "$RUN_PID"
  wait "$RUN_PID"
  status=$?
  [ "$status" -ne 0 ] || fail "SIG$sig: run.sh exited with status 0"
  tail -n 1 "$log" | grep -q "^run.sh: stopped by .*SIG$sig" ||
    fail "SIG$sig: run.sh did not say why it stopped: $(tail -n 1 "$log")"
  if ! wait_gone "$RUN_PID"; then
    fail "SIG$sig: processes of run.sh remain:"; ps -o pid,args -g "$RUN_PID"
  fi
  mark="ORGSHIFT_LISTEN=127.0.0.1:$http"
  if sandbox_listens "$http" "$mark" || sandbox_listens "$ftp" "$mark"; then
    fail "SIG$sig: a process it started still listens"
  fi
  echo "SIG$sig: run.sh stopped (status $status), nothing it started remains"
done

exit $((failures > 0))
