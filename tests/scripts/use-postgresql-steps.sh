#!/usr/bin/env bash
# scripts/use-postgresql.sh stopped at every step: a first move counts its steps (every rename
# of a file, every orgdb run, every psql or createdb through runuser); then, from the checkout as
# the first ./run.sh left it, the move fails at each step in turn, or is interrupted by SIGINT
# (to its whole process group, as a terminal sends it) right after each step in turn. After
# each such run the service's settings name one database it can log in to; the move run again
# completes, after which ./run.sh starts on PostgreSQL, admin logs in with var/admin-password and
# request 101 lists the demo organisation. One run takes one way of stopping and every PARTS-th
# step from PART on, so that the parts run side by side.
#   use-postgresql-steps.sh SOURCE_DIR BUILD_DIR fail|interrupt PART PARTS
set -uo pipefail
case "${3:-}" in
  fail) how=STEP_FAIL ;;
  interrupt) how=STEP_INT ;;
  *) echo "usage: $0 SOURCE_DIR BUILD_DIR fail|interrupt PART PARTS" >&2; exit 2 ;;
esac
part=${4:?} parts=${5:?}
[ "$(id -u)" -eq 0 ] || { echo "needs root (the script acts as the postgres account)"; exit 77; }
source "$(dirname "$0")/sandbox.sh"
sandbox_create "$1" "$2"
set -m
sandbox_with_cluster
fail() { echo "FAILED: $*"; exit 1; }

sandbox_step_wrappers

page="$SANDBOX/var/www/asp/orgshift/Server"
pg_port=""
move() {  # LOG
  (cd "$SANDBOX" && scripts/use-postgresql.sh --cluster-dir "$cluster" --port "$pg_port" >"$1" 2>&1)
}
key() {  # FILE KEY: the value of KEY in a key=value file
  sed -n "s/^$2=//Ip" "$1" 2>/dev/null | tr -d '\r' | tail -n 1
}
# The service's settings name one database it can log in to: both web classes the demo's
# SQLite DSN, or both the DSN orgshift with the login that the database accepts.
settings_coherent() {
  local a b
  a=$(key "$page/SHIFTSRV.ini" LOCAL_DB_DSN)
  b=$(key "$page/DROPSRV.ini" LOCAL_DB_DSN)
  [ "$a" = "$b" ] || { echo "SHIFTSRV.ini names $a, DROPSRV.ini $b"; return 1; }
  [ "$a" = orgshift_demo ] && return 0
  [ "$a" = orgshift ] || { echo "the web classes name $a"; return 1; }
  local user pw
  user=$(key "$SANDBOX/var/www/orgshift_s.ini" DB_USER)
  pw=$(key "$SANDBOX/var/www/orgshift_s.ini" DB_PASSWORD)
  [ "$user" = orgshift ] && [ -n "$pw" ] || { echo "DSN orgshift without its login"; return 1; }
  PGPASSWORD="$pw" "$pgbin/psql" -X -q -At -h 127.0.0.1 -p "$pg_port" -U orgshift -d orgshift \
    -c "SELECT COUNT(*) FROM t_user" >/dev/null 2>&1 || { echo "the login is refused"; return 1; }
}
# ./run.sh serves the demo from PostgreSQL: admin logs in, 101 lists the demo's root section.
serves_demo() {  # LOG
  rm -f "$SANDBOX"/var/demo/orgshift.db*
  sandbox_start_run "$1"
  grep -q "using the PostgreSQL database of the DSN orgshift" "$1" ||
    { cat "$1"; fail "$label: run.sh does not say it uses PostgreSQL"; }
  local login sections
  login=$(cd "$SANDBOX" && curl -s -c "$SANDBOX_WORK/jar" -d USER_ID=admin \
    --data-urlencode PASSWORD@var/admin-password "http://127.0.0.1:$http/login")
  [ "$login" = OK ] || fail "$label: the login answered: $login"
  sections=$(curl -s -b "$SANDBOX_WORK/jar" \
    "http://127.0.0.1:$http/asp/orgshift/Server/SHIFTSRV.ASP?ReqNo=101&DBFlg=0" | iconv -f CP932 -t UTF-8)
  [[ "$sections" == *みどり市役所* ]] || fail "$label: request 101 answered: $sections"
  sandbox_stop_run
}

sandbox_start_run "$SANDBOX_WORK/run0.log"
sandbox_stop_run
cp -a "$SANDBOX/var" "$SANDBOX_WORK/var.before"
psql_pg() {
  runuser -u postgres -- "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -h "$cluster" -p "$pg_port" -d postgres "$@"
}
# Back to the checkout before the move: var/ as the first ./run.sh left it, no database, no
# role (the cluster stays, running).
reset() {
  rm -rf "$SANDBOX/var"
  cp -a "$SANDBOX_WORK/var.before" "$SANDBOX/var"
  psql_pg -c "DROP DATABASE IF EXISTS orgshift WITH (FORCE)" -c "DROP ROLE IF EXISTS orgshift" ||
    fail "cannot drop the moved database"
}

# The first move makes and starts the cluster; the one after it, from the start again, counts
# the steps of a move onto a running cluster.
first_move "$SANDBOX_WORK/move0.log" move "$SANDBOX_WORK/move0.log" || { cat "$SANDBOX_WORK/move0.log"; fail "the first move failed"; }
reset
label="counting"
sandbox_move_with_steps "$SANDBOX_WORK/count.log" ||
  { cat "$SANDBOX_WORK/count.log"; fail "the move through the step wrappers failed"; }
count=$(cat "$STEP_COUNTER")
[ "$count" -ge 15 ] || fail "only $count steps counted"
serves_demo "$SANDBOX_WORK/count-run.log"

for ((k = part; k <= count; k += parts)); do
  label="$how=$k of $count"
  reset
  # A step whose failure the script can pass over (a read it repeats) may let it finish.
  sandbox_move_with_steps "$SANDBOX_WORK/stopped.log" "$how=$k"
  why=$(settings_coherent) || fail "$label: after the stopped move: $why"
  move "$SANDBOX_WORK/rerun.log" ||
    { cat "$SANDBOX_WORK/stopped.log" "$SANDBOX_WORK/rerun.log"; fail "$label: the move run again failed"; }
  why=$(settings_coherent) || fail "$label: after the move run again: $why"
  serves_demo "$SANDBOX_WORK/run-$how-$k.log"
done
echo "a move stopped ($how) at step $part of its $count steps, and every $parts-th after, is completed by the next run"
