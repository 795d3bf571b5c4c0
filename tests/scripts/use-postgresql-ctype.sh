#!/usr/bin/env bash
# A checkout moved to PostgreSQL into a database with LC_CTYPE C.UTF-8 (as earlier moves made it,
# where "ＴＡＲＯ" and "ｔａｒｏ" are one user): ./run.sh refuses it in one line that names
# scripts/use-postgresql.sh; the script carries the data into a database with LC_CTYPE C and keeps
# the earlier one as orgshift_old. It is stopped at every step of that (failed, or SIGINT or
# SIGKILL to its process group after it; one way per run): after each, "orgshift" holds every
# row it held, and the earlier database is never dropped before the copy is in place; the move
# run again ends in the same state. Then ./run.sh serves the carried data and admin logs in.
#   use-postgresql-ctype.sh SOURCE_DIR BUILD_DIR fail|interrupt|kill
set -uo pipefail
case "${3:-}" in
  fail) how=STEP_FAIL ;;
  interrupt) how=STEP_INT ;;
  kill) how=STEP_KILL ;;
  *) echo "usage: $0 SOURCE_DIR BUILD_DIR fail|interrupt|kill" >&2; exit 2 ;;
esac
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
# "table|rows" for every table of DATABASE.
table_counts() {  # DATABASE
  printf '%s\n' "SELECT format('SELECT %L || ''|'' || count(*) FROM %I.%I', schemaname || '.' || tablename,
      schemaname, tablename) FROM pg_tables
    WHERE schemaname NOT IN ('pg_catalog', 'information_schema') ORDER BY schemaname, tablename \\gexec" |
    psql_db "$1"
}
ctype_of() { psql_db postgres -c "SELECT datctype FROM pg_database WHERE datname = '$1'"; }
marked() { psql_db "$1" -c "SELECT sec_nm FROM t_section WHERE sec_cd = '0003'"; }

sandbox_start_run "$SANDBOX_WORK/run0.log"
sandbox_stop_run
pg_port=$(free_port)
move "$SANDBOX_WORK/move0.log" || { cat "$SANDBOX_WORK/move0.log"; fail "the first move failed"; }
# The database as an earlier move left it: the same data, LC_CTYPE C.UTF-8 (kept as orgshift_ref
# to start each case from), with a row of its own.
psql_db orgshift -c "UPDATE t_section SET sec_nm = 'ぽすぐれ課' WHERE sec_cd = '0003'" ||
  fail "cannot mark the moved data"
psql_db postgres -c "CREATE DATABASE orgshift_ref OWNER orgshift TEMPLATE template0 ENCODING 'UTF8'
  LOCALE 'C.UTF-8'" || fail "cannot create the C.UTF-8 database"
runuser -u postgres -- "$pgbin/pg_dump" -h "$cluster" -p "$pg_port" orgshift |
  psql_db orgshift_ref --single-transaction >/dev/null || fail "cannot copy into the C.UTF-8 database"
reference=$(table_counts orgshift_ref)
[ -n "$reference" ] || fail "the earlier database has no tables"
reset() {
  psql_db postgres -c "SET client_min_messages = warning" \
    -c "DROP DATABASE IF EXISTS orgshift WITH (FORCE)" -c "DROP DATABASE IF EXISTS orgshift_c WITH (FORCE)" \
    -c "DROP DATABASE IF EXISTS orgshift_old WITH (FORCE)" \
    -c "CREATE DATABASE orgshift OWNER orgshift TEMPLATE orgshift_ref" || fail "cannot reset the database"
}
# Every row of the earlier database is in "orgshift"; once that is the copy (LC_CTYPE C), the
# earlier one is kept as orgshift_old.
holds_everything() {
  local ctype
  ctype=$(ctype_of orgshift)
  [ "$(table_counts orgshift)" = "$reference" ] || { echo "orgshift (LC_CTYPE $ctype) lacks rows"; return 1; }
  [ "$(marked orgshift)" = ぽすぐれ課 ] || { echo "orgshift (LC_CTYPE $ctype) lacks the marked row"; return 1; }
  case "$ctype" in
    C.UTF-8) ;;
    C) [ "$(ctype_of orgshift_old)" = C.UTF-8 ] && [ "$(table_counts orgshift_old)" = "$reference" ] ||
         { echo "the earlier database is not kept whole as orgshift_old"; return 1; } ;;
    *) echo "orgshift has LC_CTYPE '$ctype'"; return 1 ;;
  esac
}
completed() {
  [ "$(ctype_of orgshift)" = C ] || { echo "orgshift has LC_CTYPE $(ctype_of orgshift)"; return 1; }
  [ -z "$(psql_db postgres -c "SELECT 1 FROM pg_database WHERE datname = 'orgshift_c'")" ] ||
    { echo "the copy orgshift_c is left"; return 1; }
  holds_everything
}

# ./run.sh refuses the earlier database in one line that names the script.
reset
rm -f "$SANDBOX"/var/demo/orgshift.db*
http=$(free_port)
(cd "$SANDBOX" && ORGSHIFT_SKIP_BUILD=1 ORGSHIFT_LISTEN="127.0.0.1:$http" FILEDROP_FTP_PORT="$(free_port)" \
  exec ./run.sh >"$SANDBOX_WORK/refused.log" 2>&1) &
RUN_PID=$!
wait_listening "$RUN_PID" "$http" && fail "./run.sh served the C.UTF-8 database"
wait "$RUN_PID" && fail "./run.sh ended well on the C.UTF-8 database: $(cat "$SANDBOX_WORK/refused.log")"
RUN_PID=""
grep -q "LC_CTYPE.*scripts/use-postgresql.sh" "$SANDBOX_WORK/refused.log" ||
  fail "./run.sh does not name the script: $(cat "$SANDBOX_WORK/refused.log")"

# The steps of the copy: from reading the database's LC_CTYPE to the swap of the names (the
# steps after it are a rerun's, which use_postgresql_steps stops at each).
sandbox_move_with_steps "$SANDBOX_WORK/count.log" ||
  { cat "$SANDBOX_WORK/count.log"; fail "the move through the step wrappers failed"; }
why=$(completed) || fail "the move through the step wrappers: $why"
first=$(awk '/datctype/ { print $1; exit }' "$STEP_COUNTER.log")
last=$(awk -v f="$first" '$1 > f && /\/mv / { print $1 - 1; exit }' "$STEP_COUNTER.log")
[ -n "$first" ] && [ -n "$last" ] && grep -q pg_dump "$STEP_COUNTER.log" ||
  { cat "$STEP_COUNTER.log"; fail "the copy's steps are not where they should be"; }

for ((k = first; k <= last; k++)); do
  label="$how=$k ($first to $last)"
  reset
  sandbox_move_with_steps "$SANDBOX_WORK/stopped.log" "$how=$k"
  why=$(holds_everything) || { cat "$SANDBOX_WORK/stopped.log"; fail "$label: after the stopped move: $why"; }
  move "$SANDBOX_WORK/rerun.log" ||
    { cat "$SANDBOX_WORK/stopped.log" "$SANDBOX_WORK/rerun.log"; fail "$label: the move run again failed"; }
  why=$(completed) || fail "$label: after the move run again: $why"
done

# The carried data serves: admin logs in, and the marked row is read through the service; a
# further move keeps it as it is.
again=$(move /dev/stdout) || fail "a move after the copy failed: $again"
[[ "$again" == *"keeps the data"* && "$again" != *"copying"* ]] || fail "a move after the copy: $again"
rm -f "$SANDBOX"/var/demo/orgshift.db*
sandbox_start_run "$SANDBOX_WORK/run1.log"
login=$(cd "$SANDBOX" && curl -s -c "$SANDBOX_WORK/jar" -d USER_ID=admin \
  --data-urlencode PASSWORD@var/admin-password "http://127.0.0.1:$http/login")
[ "$login" = OK ] || fail "the login answered: $login"
curl -s -b "$SANDBOX_WORK/jar" "http://127.0.0.1:$http/asp/orgshift/Server/SHIFTSRV.ASP?ReqNo=105&Group_cd=0003&DBFlg=0" |
  iconv -f CP932 -t UTF-8 | grep -q ぽすぐれ課 || fail "request 105 does not show the carried row"
sandbox_stop_run
echo "a database with LC_CTYPE C.UTF-8 is carried into one with C, whatever step the move is stopped at"
