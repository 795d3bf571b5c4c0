#!/usr/bin/env bash
# Runs COMMAND once the process PID has ended, however it ended: a test that CTest kills at its
# time limit (SIGKILL) runs none of its own clean-up, and whatever it started outside its
# process (a PostgreSQL cluster, which pg_ctl detaches) would keep running. Start it detached
# from the test (setsid -f, standard streams elsewhere: CTest waits for the test's output to
# close), so that a kill of the test or of its process group does not reach it.
#   after-exit.sh PID COMMAND...
# PID is taken with its start time, so a new process that gets the same number later is not
# taken for it; a process that has ended but is not yet reaped (a zombie) has ended.
set -u
pid=${1:?usage: after-exit.sh PID COMMAND...}
shift
(($#)) || { echo "usage: after-exit.sh PID COMMAND..." >&2; exit 2; }

# "STATE STARTTIME" of PID; empty once it is gone. The name in parentheses may hold spaces.
state_of() {
  local stat
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  printf '%s %s\n' "$1" "${20}"
}
first=$(state_of)
started=${first#* }
while :; do
  now=$(state_of)
  [ -n "$now" ] && [ "${now#* }" = "$started" ] && [ "${now%% *}" != Z ] || break
  sleep 0.5
done
cd /
exec "$@"
