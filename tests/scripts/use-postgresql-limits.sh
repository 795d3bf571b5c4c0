#!/usr/bin/env bash
# scripts/use-postgresql.sh and what other hands do to the cluster it uses:
# - a move that ends badly (fails, or is interrupted) after it started its cluster says, in its
#   last line, that the cluster still runs and names the command that stops it; the move leaves
#   it running, and that command stops it;
# - a connection limit of 0 that a DBA sets on "orgshift" while it is copied (the value the move
#   closes it with) is the DBA's: it stays, on the served copy too, and the move stops in words
#   naming the command that opens it; after a kill in that copy, the next run keeps it and says so;
#   the move's own 0 is given back after its rename fails, whatever the failure's words quote.
#   use-postgresql-limits.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root (the script acts as the postgres account)"; exit 77; }
source "$(dirname "$0")/sandbox.sh"
sandbox_create "$1" "$2"
set -m
sandbox_with_cluster
fail() { echo "FAILED: $*"; exit 1; }
sandbox_step_wrappers

move() {  # LOG
  (cd "$SANDBOX" && scripts/use-postgresql.sh --cluster-dir "$cluster" --port "$pg_port" >"$1" 2>&1)
}
psql_db() {  # DATABASE ARGS...
  local db=$1
  shift
  runuser -u postgres -- "$pgbin/psql" -X -q -At -v ON_ERROR_STOP=1 -h "$cluster" -p "$pg_port" -d "$db" "$@"
}
runs() { runuser -u postgres -- "$pgbin/pg_ctl" -D "$cluster" status >/dev/null 2>&1; }
step_of() {  # PATTERN: the number of the first step whose command line holds PATTERN
  awk -v pattern="$1" '/^[0-9]+ / { n = $1 } index($0, pattern) { print n; exit }' "$STEP_COUNTER.log"
}

sandbox_start_run "$SANDBOX_WORK/run0.log"
sandbox_stop_run
first_move "$SANDBOX_WORK/move0.log" move "$SANDBOX_WORK/move0.log" ||
  { cat "$SANDBOX_WORK/move0.log"; fail "the first move failed"; }

# The cluster stopped, a move starts it again: failed at the step after that start, or
# interrupted right after it.
runuser -u postgres -- "$pgbin/pg_ctl" -D "$cluster" -m fast -w stop >/dev/null || fail "cannot stop the cluster"
sandbox_move_with_steps "$SANDBOX_WORK/count.log" ||
  { cat "$SANDBOX_WORK/count.log"; fail "the move that starts the cluster failed"; }
started=$(step_of " start")
[ -n "$started" ] && grep -q "^$started .*pg_ctl" "$STEP_COUNTER.log" ||
  { cat "$STEP_COUNTER.log"; fail "no step starts the cluster"; }
asked=$(step_of "bin/orgdb")
[ -n "$asked" ] && ((asked > started)) || { cat "$STEP_COUNTER.log"; fail "no orgdb step after the start"; }
stop_cmd="runuser -u postgres -- $pgbin/pg_ctl -D $cluster stop -m fast"
for stop in "STEP_FAIL=$asked" "STEP_INT=$started"; do
  ! runs || runuser -u postgres -- "$pgbin/pg_ctl" -D "$cluster" -m fast -w stop >/dev/null ||
    fail "cannot stop the cluster"
  sandbox_move_with_steps "$SANDBOX_WORK/stopped.log" "$stop" &&
    { cat "$SANDBOX_WORK/stopped.log"; fail "$stop: the move ended well"; }
  [ "$(tail -n 1 "$SANDBOX_WORK/stopped.log")" = "use-postgresql: the move did not complete, and the cluster this run started ($cluster, port $pg_port) is still running; if nothing else uses it, stop it with: $stop_cmd" ] ||
    { cat "$SANDBOX_WORK/stopped.log"; fail "$stop: the last words do not name the cluster it started"; }
  runs || fail "$stop: the move stopped the cluster it started"
  $stop_cmd >/dev/null 2>&1 && ! runs || fail "$stop: the named command does not stop the cluster"
done
# A move that finds the cluster running says nothing of it when it fails.
move "$SANDBOX_WORK/again.log" || { cat "$SANDBOX_WORK/again.log"; fail "the move run again failed"; }
sandbox_move_with_steps "$SANDBOX_WORK/count-running.log" ||
  { cat "$SANDBOX_WORK/count-running.log"; fail "the move on the running cluster failed"; }
sandbox_move_with_steps "$SANDBOX_WORK/running.log" "STEP_FAIL=$(step_of "bin/orgdb")" &&
  { cat "$SANDBOX_WORK/running.log"; fail "the failed move on a running cluster ended well"; }
grep -q "still running" "$SANDBOX_WORK/running.log" &&
  { cat "$SANDBOX_WORK/running.log"; fail "a move that started no cluster says it did"; }

# A database that folds more of the ids (LC_CTYPE C.UTF-8, as an earlier move made it), kept as
# orgshift_ref to start each case from.
psql_db postgres -c "CREATE DATABASE orgshift_ref OWNER orgshift TEMPLATE template0 ENCODING 'UTF8'
  LOCALE 'C.UTF-8'" || fail "cannot create the C.UTF-8 database"
runuser -u postgres -- "$pgbin/pg_dump" -h "$cluster" -p "$pg_port" orgshift |
  psql_db orgshift_ref --single-transaction >/dev/null || fail "cannot copy into the C.UTF-8 database"
reset() {
  printf '%s\n' "SET client_min_messages = warning;" \
    "SELECT format('DROP DATABASE %I WITH (FORCE)', datname) FROM pg_database
      WHERE datname IN ('orgshift', 'orgshift_old') OR datname LIKE 'orgshift\_c\_%' \\gexec" \
    "CREATE DATABASE orgshift OWNER orgshift TEMPLATE orgshift_ref;" |
    psql_db postgres || fail "cannot reset the database"
}
limits() {
  psql_db postgres -c "SELECT string_agg(datname || ' ' || datconnlimit, ', ' ORDER BY datname)
    FROM pg_database WHERE datname IN ('orgshift', 'orgshift_old')"
}
printf '%s\n' "$(command -v runuser) -u postgres -- $pgbin/psql -X -q -h $cluster -p $pg_port -d postgres \
  -c 'ALTER DATABASE orgshift CONNECTION LIMIT 0'" >"$SANDBOX_WORK/close.sh"

# A DBA closes the database while it is dumped: the move stops once the copy stands, both keep
# the DBA's 0, and the words name the command that opens it; opened, the move run again completes.
reset
sandbox_move_with_steps "$SANDBOX_WORK/closed.log" STEP_AFTER_MATCH=pg_dump \
  STEP_AFTER_CMD="sh $SANDBOX_WORK/close.sh" &&
  { cat "$SANDBOX_WORK/closed.log"; fail "the move ended well in a database a DBA closed"; }
[ "$(limits)" = "orgshift 0, orgshift_old 0" ] ||
  { cat "$SANDBOX_WORK/closed.log"; fail "a DBA's limit 0 set during the copy became: $(limits)"; }
grep -q 'the connection limit 0 that other hands set on it while it was copied stays (it had -1 before the move), and the service cannot log in to it; once it may be opened: .*ALTER DATABASE orgshift CONNECTION LIMIT -1"; then run this again' \
  "$SANDBOX_WORK/closed.log" || { cat "$SANDBOX_WORK/closed.log"; fail "the DBA's limit 0 kept is not said"; }
[ ! -e "$SANDBOX/var/postgresql/closed" ] || fail "the record of the closed database is left"
psql_db postgres -c "ALTER DATABASE orgshift CONNECTION LIMIT -1" || fail "cannot open the database"
move "$SANDBOX_WORK/opened.log" || { cat "$SANDBOX_WORK/opened.log"; fail "the move after the DBA opened it failed"; }

# The same, killed right after the dump: the next run keeps the DBA's 0 and says so.
reset
dumped=$(step_of pg_dump) renaming=$(step_of "RENAME TO orgshift_old")
[ -n "$renaming" ] || { cat "$STEP_COUNTER.log"; fail "no step renames the earlier database"; }
sandbox_move_with_steps "$SANDBOX_WORK/killed.log" STEP_AFTER_MATCH=pg_dump \
  STEP_AFTER_CMD="sh $SANDBOX_WORK/close.sh" "STEP_KILL=$dumped"
[ -s "$SANDBOX/var/postgresql/closed" ] || { cat "$SANDBOX_WORK/killed.log"; fail "the kill left no record"; }
move "$SANDBOX_WORK/after-kill.log" && { cat "$SANDBOX_WORK/after-kill.log"; fail "the move after the kill ended well"; }
grep -q 'the database "orgshift" keeps the connection limit 0 that other hands set on it while the move ran (it had -1 before), and the service cannot log in to it; once it may be opened: .*ALTER DATABASE orgshift CONNECTION LIMIT -1"; then run this again' \
  "$SANDBOX_WORK/after-kill.log" || { cat "$SANDBOX_WORK/after-kill.log"; fail "the DBA's limit kept after a kill is not said"; }
[ "$(limits)" = "orgshift 0" ] ||
  { cat "$SANDBOX_WORK/after-kill.log"; fail "a DBA's limit 0 set before a kill became: $(limits)"; }
[ ! -e "$SANDBOX/var/postgresql/closed" ] || fail "the record of the closed database is left after the kill"

# The rename itself fails, in words that quote its own statement: nobody else touched the
# database, so the move's own 0 is given back and nothing is kept for other hands.
reset
sandbox_move_with_steps "$SANDBOX_WORK/unrenamed.log" "STEP_FAIL=$renaming" &&
  { cat "$SANDBOX_WORK/unrenamed.log"; fail "the move ended well with its rename failed"; }
grep -q 'the copy is whole, but the database "orgshift" could not be renamed' "$SANDBOX_WORK/unrenamed.log" &&
  ! grep -q "that other hands set" "$SANDBOX_WORK/unrenamed.log" ||
  { cat "$SANDBOX_WORK/unrenamed.log"; fail "the failed rename is not said as such"; }
[ "$(limits)" = "orgshift -1" ] ||
  { cat "$SANDBOX_WORK/unrenamed.log"; fail "after the failed rename the limits are: $(limits)"; }
[ ! -e "$SANDBOX/var/postgresql/closed" ] || fail "the record of the closed database is left after the failed rename"
echo "a failed move names the cluster it started and how to stop it; a DBA's limit 0 set during the copy stays"
