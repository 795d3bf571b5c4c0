#!/usr/bin/env bash
# A second ./run.sh of a checkout while the first runs, and ports that another program holds:
# run.sh says so plainly (the first run's pid, or the port in use), exits 1 before it starts
# anything (no traceback, no start-up banner), and the first run keeps serving, untouched.
# var/run.pid is removed when the run ends, and one left by a run that was killed (naming a
# process that is no run.sh) does not stop the next.
#   run-second.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source "$(dirname "$0")/sandbox.sh"
sandbox_create "$1" "$2"
set -m
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
groups=()
holders=()
cleanup() {
  for g in ${groups[@]+"${groups[@]}"}; do
    [ -n "$(group_members "$g")" ] && kill -KILL -- "-$g" 2>/dev/null
  done
  for h in ${holders[@]+"${holders[@]}"}; do kill "$h" 2>/dev/null && wait "$h" 2>/dev/null; done
  rm -rf "$SANDBOX_WORK"
}
trap cleanup EXIT

start_run() {  # HTTP_PORT FTP_PORT LOG: starts run.sh in the background, sets RUN_PID
  (cd "$SANDBOX" && ORGSHIFT_SKIP_BUILD=1 ORGSHIFT_LISTEN="127.0.0.1:$1" FILEDROP_FTP_PORT="$2" \
    exec ./run.sh >"$3" 2>&1) &
  RUN_PID=$!
  groups+=("$RUN_PID")
}

# Runs run.sh to its end on the ports given; sets STATUS and OUT (what it printed).
run_refused() {  # HTTP_PORT FTP_PORT
  local log="$SANDBOX_WORK/refused.log"
  start_run "$1" "$2" "$log"
  wait "$RUN_PID"
  STATUS=$?
  OUT=$(cat "$log")
}

# A start that failed shows no traceback and no banner of a start, and leaves no process. One
# refused before anything started (early) has not even looked at the demo.
check_refused() {  # WHAT [early]
  [ "$STATUS" -eq 1 ] || fail "$1: exit status $STATUS, not 1"
  case "$OUT" in
    *Traceback*|*"organisation service:"*|*"stop:"*)
      fail "$1: a traceback or the start-up banner:"; echo "$OUT" ;;
  esac
  [[ "${2:-}" == early && "$OUT" == *"demo:"* ]] && { fail "$1: refused only after preparing:"; echo "$OUT"; }
  [ -z "$(group_members "$RUN_PID")" ] || fail "$1: processes of the refused run.sh remain"
}

# Another program that holds a free port until the clean-up ends it; sets TAKEN to the port.
# "listen": it listens there; "bind": it only has the port bound, so that connections are
# refused as on a free port, yet no server can bind it (the program's own start fails).
hold_a_port() {  # listen|bind
  local f="$SANDBOX_WORK/holder.${#holders[@]}"
  /usr/bin/python3 -c 'import signal, socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0))
if sys.argv[1] == "listen": s.listen()
print(s.getsockname()[1], flush=True); signal.pause()' "$1" > "$f" &
  holders+=("$!")
  until [ -s "$f" ]; do sleep 0.05; done
  TAKEN=$(cat "$f")
}

# The first run, on free ports (others when one was taken between choosing and binding it).
for attempt in 1 2 3; do
  http=$(free_port) ftp=$(free_port)
  start_run "$http" "$ftp" "$SANDBOX_WORK/first.log"
  first=$RUN_PID
  wait_listening "$first" "$http" "$ftp" && break
  wait "$first"
  [ "$attempt" = 3 ] && { cat "$SANDBOX_WORK/first.log"; fail "the first run.sh did not start"; exit 1; }
done
# Its processes once it waits for its servers (after its banner): no passing helper among them.
until grep -q '^stop:' "$SANDBOX_WORK/first.log" || ! kill -0 "$first" 2>/dev/null; do
  sleep 0.05
done
members=$(group_members "$first" | sort)
[ "$(cat "$SANDBOX/var/run.pid")" = "$first" ] || fail "var/run.pid does not name the first run"

# The same ports, then other free ones: refused, naming the first run's pid.
run_refused "$http" "$ftp"
check_refused "second run.sh" early
[[ "$OUT" == *"another ./run.sh of this checkout is running (pid $first) and holds 127.0.0.1:$http and FTP port $ftp"* ]] ||
  { fail "second run.sh: no plain message naming the first run and its ports:"; echo "$OUT"; }
run_refused "$(free_port)" "$(free_port)"
check_refused "second run.sh on other ports" early
[[ "$OUT" == *"another ./run.sh of this checkout is running (pid $first)"* ]] ||
  { fail "second run.sh on other ports: no message naming the first run:"; echo "$OUT"; }

# The first run is untouched: the same processes, both ports its own, its session works.
[ "$(group_members "$first" | sort)" = "$members" ] || fail "the first run's processes changed"
wait_listening "$first" "$http" "$ftp" || fail "the first run no longer listens on both ports"
login=$(cd "$SANDBOX" && curl -s -d USER_ID=admin --data-urlencode PASSWORD@var/admin-password \
  "http://127.0.0.1:$http/login")
[ "$login" = OK ] || fail "the first run's login answered: $login"
[ "$(cat "$SANDBOX/var/run.pid")" = "$first" ] || fail "var/run.pid no longer names the first run"
echo "second run.sh refused with the first run's pid; the first run serves on"

kill -TERM "$first"
wait "$first"
[ ! -e "$SANDBOX/var/run.pid" ] || fail "var/run.pid remains after the run ended"

# A port another program holds: named, and nothing is started. The service's port, then the
# FTP server's, each with the other port free. A port taken after the check (here: bound, not
# listening) fails the server's own start: its reason, without a traceback or the banner, and
# the server started before it is stopped.
while read -r how which expected; do
  hold_a_port "$how"
  if [ "$which" = service ]; then
    run_refused "$TAKEN" "$(free_port)"
  else
    run_refused "$(free_port)" "$TAKEN"
  fi
  expected=${expected//PORT/$TAKEN}
  check_refused "$how $which port" "$([ "$how" = listen ] && echo early)"
  [[ "$OUT" == *"$expected"* ]] || { fail "$how $which port: no plain message:"; echo "$OUT"; }
  echo "$how $which port: refused"
done <<'CASES'
listen service 127.0.0.1:PORT is in use by another program
listen ftp FTP port PORT is in use by another program
bind service the organisation service could not start on 127.0.0.1:PORT
bind ftp the FTP server could not start on port PORT: OSError: [Errno 98] Address already in use; choose another port with FILEDROP_FTP_
CASES

# A pid file left by a run that was killed, naming a live process that is no run.sh of this
# checkout (a holder from above), does not stop the next run.
echo "${holders[0]}" > "$SANDBOX/var/run.pid"
for attempt in 1 2 3; do
  http=$(free_port) ftp=$(free_port)
  start_run "$http" "$ftp" "$SANDBOX_WORK/after.log"
  wait_listening "$RUN_PID" "$http" "$ftp" && break
  wait "$RUN_PID"
  [ "$attempt" = 3 ] && { cat "$SANDBOX_WORK/after.log"; fail "a stale var/run.pid stopped run.sh"; }
done
kill -TERM "$RUN_PID"
wait "$RUN_PID"
echo "a stale var/run.pid does not stop run.sh"

exit $((failures > 0))
