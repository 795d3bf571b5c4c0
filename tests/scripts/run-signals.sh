#!/usr/bin/env bash
# ./run.sh stops everything it started: for each of SIGTERM, SIGINT and SIGHUP, start run.sh on
# free ports, wait until both its servers answer, send the signal to run.sh alone and observe
# that it ends and that no process it started remains. Then: an FTP port already taken stops
# run.sh with an error, and nothing it started remains.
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
  [ -n "${holder:-}" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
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
  if ! wait_gone "$RUN_PID"; then
    fail "SIG$sig: processes of run.sh remain:"; ps -o pid,args -g "$RUN_PID"
  fi
  if port_answers "$http" || port_answers "$ftp"; then fail "SIG$sig: a port still answers"; fi
  echo "SIG$sig: run.sh stopped (status $status), nothing it started remains"
done

# The FTP port is taken: run.sh stops with an error and leaves nothing behind.
http=$(free_port)
# A holder that listens on a port until the clean-up kills it (it waits for no state itself).
/usr/bin/python3 -c 'import signal, socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(); print(s.getsockname()[1], flush=True)
signal.pause()' > "$SANDBOX_WORK/taken" &
holder=$!
until [ -s "$SANDBOX_WORK/taken" ]; do sleep 0.1; done
taken=$(cat "$SANDBOX_WORK/taken")
log="$SANDBOX_WORK/run-taken.log"
start_run "$http" "$taken" "$log"
wait "$RUN_PID"
status=$?
[ "$status" -ne 0 ] || fail "taken FTP port: run.sh exited with status 0"
grep -q "FTP server could not start" "$log" || { fail "taken FTP port: no error message"; cat "$log"; }
wait_gone "$RUN_PID" || fail "taken FTP port: processes of run.sh remain"
port_answers "$http" && fail "taken FTP port: the organisation service was started"
echo "taken FTP port: run.sh stopped with status $status"

exit $((failures > 0))
