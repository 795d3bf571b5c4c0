#!/usr/bin/env bash
# A checkout moved to PostgreSQL into a database that folds more of the ids than the ASCII letters
# (LC_CTYPE C.UTF-8, as earlier moves made it, or an ICU default collation: "ＴＡＲＯ" and "ｔａｒｏ"
# are one user): ./run.sh refuses it in one line that names scripts/use-postgresql.sh; the script
# carries the data into a database with LC_CTYPE C and keeps the earlier one as orgshift_old. It is
# stopped at every step of that (failed, or SIGKILL to its process group after it; one way per
# run): after each, "orgshift" holds every row it held with the rights it had (a failed run gives
# them back at once, a killed one at the next run; killed while the copy is compared, no database
# has the name and the earlier one waits whole as orgshift_old), the earlier database is never
# dropped before the copy is in place, and a database "orgshift_c" of the user's is never touched;
# a superuser's write into "orgshift" after the stop is kept; the move run again ends in the same
# state; while a killed copy left it closed or without its name, ./run.sh says so and names the
# move (and says it is open while the record is written but the database not yet closed; killed
# after the copy took the name, the record left is stale and ./run.sh serves the copy). Across
# all parts: an ICU database is copied, and the database's own settings with it, and its owner
# and tablespace; a setting changed or a write committed by a client between the dump and the
# swap, any change a superuser makes just before the swap (a large object too), and a
# superuser's session at the swap, end in the served database or a refusal in words; SIGINT
# while the copy is compared exits 130; a pending prepared transaction, at the start or made just
# before the rename, is refused in words that name it and how to end it; a connection limit set
# during the copy stays; the record of a killed copy names its cluster, so that a run against
# another one refuses, and a record whose database the cluster lacks is kept.
# Then ./run.sh serves the carried data and admin logs in.
# Each run stops the move at every PARTS-th step from the PART-th of the copy on, so that the
# parts run side by side; the cases besides the steps are spread over the parts of both ways.
#   use-postgresql-ctype.sh SOURCE_DIR BUILD_DIR fail|interrupt|kill PART PARTS
set -uo pipefail
case "${3:-}" in
  fail) how=STEP_FAIL ;;
  interrupt) how=STEP_INT ;;
  kill) how=STEP_KILL ;;
  *) echo "usage: $0 SOURCE_DIR BUILD_DIR fail|interrupt|kill PART PARTS" >&2; exit 2 ;;
esac
part=${4:?} parts=${5:?}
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
ctype_of() { psql_db postgres -c "SELECT datctype || datlocprovider::text FROM pg_database WHERE datname = '$1'"; }
marked() { psql_db "$1" -c "SELECT sec_nm FROM t_section WHERE sec_cd = '0003'"; }
admin_name() { psql_db "$1" -c "SELECT name_kj FROM t_user WHERE user_id = 'admin'"; }
# The connection limit and the privileges granted on DATABASE.
rights() {
  psql_db postgres -c "SELECT datconnlimit || ':' || coalesce((SELECT string_agg(x, ',' ORDER BY x)
    FROM (SELECT CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE pg_get_userbyid(a.grantee) END || '='
      || a.privilege_type AS x FROM aclexplode(d.datacl) a) s), '') FROM pg_database d WHERE datname = '$1'"
}
# The settings of DATABASE itself and of each role in it, and its comment.
settings_of() {
  psql_db postgres -v db="$1" <<'SQL'
SELECT coalesce(pg_get_userbyid(nullif(s.setrole, 0)), '') || '|' || s.setconfig::text
  FROM pg_db_role_setting s JOIN pg_database d ON d.oid = s.setdatabase WHERE d.datname = :'db'
UNION ALL
SELECT 'comment|' || coalesce(shobj_description(oid, 'pg_database'), '') FROM pg_database WHERE datname = :'db'
ORDER BY 1;
SQL
}
runuser_bin=$(command -v runuser)

sandbox_start_run "$SANDBOX_WORK/run0.log"
sandbox_stop_run
first_move "$SANDBOX_WORK/move0.log" move "$SANDBOX_WORK/move0.log" || { cat "$SANDBOX_WORK/move0.log"; fail "the first move failed"; }
# The database as an earlier move left it: the same data, LC_CTYPE C.UTF-8 (kept as orgshift_ref
# to start each case from), with a row of its own.
psql_db orgshift -c "UPDATE t_section SET sec_nm = 'ぽすぐれ課' WHERE sec_cd = '0003'" ||
  fail "cannot mark the moved data"
psql_db postgres -c "CREATE DATABASE orgshift_ref OWNER orgshift TEMPLATE template0 ENCODING 'UTF8'
  LOCALE 'C.UTF-8'" || fail "cannot create the C.UTF-8 database"
runuser -u postgres -- "$pgbin/pg_dump" -h "$cluster" -p "$pg_port" orgshift >"$SANDBOX_WORK/ref.sql" &&
  psql_db orgshift_ref --single-transaction <"$SANDBOX_WORK/ref.sql" >/dev/null ||
  fail "cannot copy into the C.UTF-8 database"
# A reader's grant, which a REVOKE during the move must not bring back.
psql_db postgres -c "CREATE ROLE reporting" && psql_db orgshift_ref -c "GRANT SELECT ON t_user TO reporting" ||
  fail "cannot grant the reader"
reference=$(table_counts orgshift_ref)
[ -n "$reference" ] || fail "the earlier database has no tables"
# A database of the user's under the name earlier versions gave their copy.
psql_db postgres -c "CREATE DATABASE orgshift_c" || fail "cannot create the user's orgshift_c"
users_copy=$(psql_db postgres -c "SELECT oid FROM pg_database WHERE datname = 'orgshift_c'")
reset() {  # [icu|placed]: the earlier database, with rights other than the defaults
  printf '%s\n' "SET client_min_messages = warning;" \
    "SELECT format('DROP DATABASE %I WITH (FORCE)', datname) FROM pg_database
      WHERE datname IN ('orgshift', 'orgshift_old') OR datname LIKE 'orgshift\_c\_%' \\gexec" |
    psql_db postgres || fail "cannot reset the database"
  if [ "${1:-}" = icu ]; then
    psql_db postgres -c "CREATE DATABASE orgshift OWNER orgshift TEMPLATE template0 ENCODING 'UTF8'
      LOCALE_PROVIDER icu ICU_LOCALE 'und' LOCALE 'C.UTF-8' LC_CTYPE 'C'" &&
      psql_db orgshift --single-transaction <"$SANDBOX_WORK/ref.sql" >/dev/null
  elif [ "${1:-}" = placed ]; then
    # As a DBA may have made it: owned by another role, in a tablespace of its own.
    # Its owner lets the service's login create the tables a newer schema adds.
    psql_db postgres -c "CREATE DATABASE orgshift OWNER postgres TEMPLATE orgshift_ref TABLESPACE orgts" &&
      psql_db orgshift -c "GRANT CREATE ON SCHEMA public TO orgshift"
  else
    psql_db postgres -c "CREATE DATABASE orgshift OWNER orgshift TEMPLATE orgshift_ref"
  fi || fail "cannot reset the database"
  psql_db postgres -c "REVOKE TEMPORARY ON DATABASE orgshift FROM PUBLIC" || fail "cannot reset the rights"
  earlier=$(ctype_of orgshift) earlier_rights=$(rights orgshift)
}
# Every row of the earlier database is in "orgshift"; once that is the copy (LC_CTYPE C, libc),
# the earlier one is kept whole as orgshift_old. RIGHTS (now): "orgshift" has its rights already.
holds_everything() {
  local ctype
  ctype=$(ctype_of orgshift)
  [ "$(table_counts orgshift)" = "$reference" ] || { echo "orgshift ($ctype) lacks rows"; return 1; }
  [ "$(marked orgshift)" = ぽすぐれ課 ] || { echo "orgshift ($ctype) lacks the marked row"; return 1; }
  [ -z "${1:-}" ] || [ "$(rights orgshift)" = "$earlier_rights" ] ||
    { echo "orgshift ($ctype) has the rights $(rights orgshift), not $earlier_rights"; return 1; }
  [ "$(psql_db postgres -c "SELECT oid FROM pg_database WHERE datname = 'orgshift_c'")" = "$users_copy" ] ||
    { echo "the user's database orgshift_c is gone"; return 1; }
  case "$ctype" in
    "$earlier") ;;
    Cc) [ "$(ctype_of orgshift_old)" = "$earlier" ] && [ "$(table_counts orgshift_old)" = "$reference" ] ||
         { echo "the earlier database is not kept whole as orgshift_old"; return 1; } ;;
    *) echo "orgshift has LC_CTYPE and provider '$ctype'"; return 1 ;;
  esac
}
completed() {
  [ "$(ctype_of orgshift)" = Cc ] || { echo "orgshift has LC_CTYPE and provider $(ctype_of orgshift)"; return 1; }
  [ -z "$(psql_db postgres -c "SELECT 1 FROM pg_database WHERE datname LIKE 'orgshift\_c\_%'")" ] ||
    { echo "a copy orgshift_c_... is left"; return 1; }
  [ ! -e "$SANDBOX/var/postgresql/closed" ] || { echo "the record of the closed database is left"; return 1; }
  [ "$(rights orgshift_old)" = "$earlier_rights" ] ||
    { echo "orgshift_old has the rights $(rights orgshift_old), not $earlier_rights"; return 1; }
  holds_everything now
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

# The steps of the copy: from asking how the database compares ids to the one after the swap is
# proven and the databases reopened (the steps after it are a rerun's, which use_postgresql_steps
# stops at each).
sandbox_move_with_steps "$SANDBOX_WORK/count.log" ||
  { cat "$SANDBOX_WORK/count.log"; fail "the move through the step wrappers failed"; }
why=$(completed) || fail "the move through the step wrappers: $why"
# A step's command line may span lines: each line is taken as the step that began last.
step_of() {  # PATTERN [ADD]: the number of the first step whose command line holds PATTERN
  awk -v add="${2:-0}" -v pattern="$1" '/^[0-9]+ / { n = $1 } index($0, pattern) { print n + add; exit }' \
    "$STEP_COUNTER.log"
}
first=$(step_of compare-ids)
last=$(step_of "orgshift_old CONNECTION LIMIT" 1)
compared=$(step_of "-v db=")
[ -n "$first" ] && [ -n "$last" ] && [ -n "$compared" ] && ((first < compared && compared < last)) &&
  grep -q pg_dump "$STEP_COUNTER.log" ||
  { cat "$STEP_COUNTER.log"; fail "the copy's steps are not where they should be"; }

# The cases besides the steps, spread by their number over the parts of both ways ("fail"
# first, then "kill"), so that no part carries many.
slot=$((part - 1))
[ "$how" = STEP_FAIL ] || slot=$((parts + part - 1))
mine() { (( $1 % (2 * parts) == slot )); }
if mine 0; then
  # A database whose default collation is ICU's folds full-width letters with LC_CTYPE C: the
  # move asks the database, as orgdb does, and copies it.
  reset icu
  move "$SANDBOX_WORK/icu.log" || { cat "$SANDBOX_WORK/icu.log"; fail "the move of the ICU database failed"; }
  why=$(completed) || { cat "$SANDBOX_WORK/icu.log"; fail "the ICU database: $why"; }
fi

if mine 1; then
  # The database's own settings (a quoted search_path among them, one of a role in it) and its
  # comment come with the copy; one changed by a superuser after they were copied stops the move
  # in words, and the move run again carries the change.
  reset
  psql_db postgres <<'SQL' || fail "cannot give the database its settings"
ALTER DATABASE orgshift SET lock_timeout = '7s';
ALTER DATABASE orgshift SET search_path = "$user", public, "x, y";
ALTER ROLE orgshift IN DATABASE orgshift SET work_mem = '7MB';
COMMENT ON DATABASE orgshift IS 'the office''s own';
SQL
  expected=$(settings_of orgshift)
  move "$SANDBOX_WORK/settings.log" || { cat "$SANDBOX_WORK/settings.log"; fail "the move with settings failed"; }
  why=$(completed) || fail "the move with settings: $why"
  [ "$(settings_of orgshift)" = "$expected" ] ||
    fail "the copy has the settings $(settings_of orgshift), not $expected"
  reset
  psql_db postgres -c "ALTER DATABASE orgshift SET lock_timeout = '7s'" || fail "cannot set lock_timeout"
  cat > "$SANDBOX_WORK/setting.sh" <<EOF2
$runuser_bin -u postgres -- $pgbin/psql -X -q -h $cluster -p $pg_port -d postgres \
  -c "ALTER DATABASE orgshift SET lock_timeout = '8s'"
EOF2
  sandbox_move_with_steps "$SANDBOX_WORK/set-during.log" STEP_AFTER_MATCH="-v copy=" \
    STEP_AFTER_CMD="sh $SANDBOX_WORK/setting.sh" &&
    { cat "$SANDBOX_WORK/set-during.log"; fail "the move took a copy without a setting changed meanwhile"; }
  grep -q "does not have its settings.*run this again" "$SANDBOX_WORK/set-during.log" ||
    { cat "$SANDBOX_WORK/set-during.log"; fail "the copy's missing setting is not said in words"; }
  why=$(holds_everything now) || fail "after the copy refused for a setting: $why"
  expected=$(settings_of orgshift)
  [[ "$expected" == *lock_timeout=8s* ]] || fail "the setting made during the copy is lost: $expected"
  move "$SANDBOX_WORK/set-again.log" || { cat "$SANDBOX_WORK/set-again.log"; fail "the move run again failed"; }
  why=$(completed) || fail "the move after the refused settings: $why"
  [ "$(settings_of orgshift)" = "$expected" ] || fail "the copy has the settings $(settings_of orgshift)"
fi

if mine 2; then
  # The database's owner and tablespace stay what a DBA chose: the service's login gains no
  # owner's rights by the move.
  mkdir "$SANDBOX_WORK/ts" && chown postgres "$SANDBOX_WORK/ts" &&
    psql_db postgres -c "CREATE TABLESPACE orgts LOCATION '$SANDBOX_WORK/ts'" || fail "cannot make the tablespace"
  reset placed
  move "$SANDBOX_WORK/placed.log" || { cat "$SANDBOX_WORK/placed.log"; fail "the move of a placed database failed"; }
  why=$(completed) || fail "the move of a placed database: $why"
  placed=$(psql_db postgres -c "SELECT pg_get_userbyid(datdba) || ' ' || spcname FROM pg_database d
    JOIN pg_tablespace t ON t.oid = d.dattablespace WHERE datname IN ('orgshift', 'orgshift_old')")
  [ "$placed" = $'postgres orgts\npostgres orgts' ] || fail "the copy is owned and placed as: $placed"
fi

# Whatever a superuser changes just before the swap, from inside the database or from another
# (its rows, its settings or comment, a privilege, an index, a large object), stops the move in
# words with "orgshift" unchanged and open, and the move run again carries the change.
# Each row is a case of its own (numbers 3 to 8).
#   CHANGE (run in DATABASE) | PROBE (in orgshift) | what the probe answers after the change
row=3
while IFS='|' read -r db change probe expected; do
  mine $((row++)) || continue
  reset
  printf '%s\n' "$runuser_bin -u postgres -- $pgbin/psql -X -q -h $cluster -p $pg_port -d $db -c \"$change\" >/dev/null" \
    >"$SANDBOX_WORK/change.sh"
  sandbox_move_with_steps "$SANDBOX_WORK/changed.log" STEP_AFTER_MATCH="pid %s" \
    STEP_AFTER_CMD="sh $SANDBOX_WORK/change.sh" &&
    { cat "$SANDBOX_WORK/changed.log"; fail "$change before the swap: the move ended well"; }
  grep -q "use-postgresql: the copy of the database .* does not .*unchanged and open again: run this again" \
    "$SANDBOX_WORK/changed.log" ||
    { cat "$SANDBOX_WORK/changed.log"; fail "$change before the swap: not said in words"; }
  why=$(holds_everything now) || fail "$change before the swap: $why"
  [ "$(psql_db orgshift -c "$probe")" = "$expected" ] || fail "$change before the swap is lost"
  move "$SANDBOX_WORK/changed-again.log" ||
    { cat "$SANDBOX_WORK/changed-again.log"; fail "$change: the move run again failed"; }
  why=$(completed) || fail "$change: the move run again: $why"
  [ "$(psql_db orgshift -c "$probe")" = "$expected" ] || fail "$change: the copy lacks it"
done <<'CASES'
orgshift|UPDATE t_user SET name_kj = 'swap' WHERE user_id = 'admin'|SELECT name_kj FROM t_user WHERE user_id = 'admin'|swap
postgres|ALTER DATABASE orgshift SET statement_timeout = '9s'|SHOW statement_timeout|9s
postgres|COMMENT ON DATABASE orgshift IS 'by the DBA'|SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = current_database()|by the DBA
orgshift|REVOKE SELECT ON t_user FROM reporting|SELECT has_table_privilege('reporting', 't_user', 'SELECT')|f
orgshift|CREATE INDEX t_user_by_name ON t_user (name_kj)|SELECT count(*) FROM pg_indexes WHERE indexname = 't_user_by_name'|1
orgshift|SELECT lo_from_bytea(0, '\\x6f7267')|SELECT count(*) FROM pg_largeobject_metadata|1
CASES

if mine 8; then
  # The record of a killed copy names its cluster. A run against another cluster refuses in words
  # naming the interrupted one and the command that finishes it, and makes no cluster; a record
  # (of the earlier form, two fields, too) whose database this cluster lacks is kept, and said.
  reset
  oid=$(psql_db postgres -c "SELECT oid FROM pg_database WHERE datname = 'orgshift'")
  psql_db postgres -c "ALTER DATABASE orgshift RENAME TO orgshift_old" \
    -c "ALTER DATABASE orgshift_old CONNECTION LIMIT 0" || fail "cannot leave the database as a kill does"
  record="$SANDBOX/var/postgresql/closed"
  printf '%s -1 %s own %s\n' "$oid" "$pg_port" "$cluster" >"$record"
  (cd "$SANDBOX" && scripts/use-postgresql.sh --cluster-dir "$SANDBOX_WORK/other" --port "$(free_port)") \
    >"$SANDBOX_WORK/other.log" 2>&1 && { cat "$SANDBOX_WORK/other.log"; fail "a move into another cluster ended well"; }
  grep -q "the cluster in $cluster (port $pg_port) was interrupted.*finish it first: scripts/use-postgresql.sh --cluster-dir $cluster --port $pg_port; then run this again; nothing was changed" \
    "$SANDBOX_WORK/other.log" && [ ! -e "$SANDBOX_WORK/other" ] && [ -s "$record" ] ||
    { cat "$SANDBOX_WORK/other.log"; fail "a move into another cluster is not refused as such"; }
  for lacking in "4000000000 -1" "4000000000 -1 $pg_port own $cluster"; do
    printf '%s\n' "$lacking" >"$record"
    move "$SANDBOX_WORK/lacking.log" && { cat "$SANDBOX_WORK/lacking.log"; fail "a move ended well on a record of another database"; }
    grep -q "closed (oid 4000000000) is not in the cluster on port $pg_port" "$SANDBOX_WORK/lacking.log" &&
      [ "$(cat "$record")" = "$lacking" ] ||
      { cat "$SANDBOX_WORK/lacking.log"; fail "a record of a database the cluster lacks ($lacking) is not kept and said"; }
  done
  # The record of the earlier form, of this cluster's database, is read as before: the move gives
  # the name and the limit back, and completes.
  printf '%s -1\n' "$oid" >"$record"
  move "$SANDBOX_WORK/back.log" || { cat "$SANDBOX_WORK/back.log"; fail "the move after a record of two fields failed"; }
  why=$(completed) || fail "the move after a record of two fields: $why"

  # A transaction prepared just before the rename: refused in the words of the start, naming it.
  psql_db postgres -c "ALTER SYSTEM SET max_prepared_transactions = 2" &&
    runuser -u postgres -- "$pgbin/pg_ctl" -D "$cluster" -l "$cluster/server.log" -w restart -m fast >/dev/null ||
    fail "cannot allow prepared transactions"
  reset
  rm -f "$SANDBOX_WORK/asked"
  sandbox_move_with_steps "$SANDBOX_WORK/late.log" STEP_AFTER_MATCH="xact_db=orgshift" \
    STEP_AFTER_CMD="if [ -e $SANDBOX_WORK/asked ]; then $runuser_bin -u postgres -- $pgbin/psql -X -q \
      -h $cluster -p $pg_port -d orgshift -c BEGIN -c 'LOCK TABLE t_user IN SHARE MODE' \
      -c \"PREPARE TRANSACTION 'late batch'\"; else touch $SANDBOX_WORK/asked; fi" &&
    { cat "$SANDBOX_WORK/late.log"; fail "the move ended well with a transaction prepared before the rename"; }
  said=$(cat "$SANDBOX_WORK/late.log")
  [[ "$said" == *"the copy is whole, but the database \"orgshift\" holds a prepared transaction"*"'late batch'"*"\"COMMIT PREPARED 'late batch'\""*"\"ROLLBACK PREPARED 'late batch'\""*"unchanged and open again" &&
    "$said" != *"being accessed"* ]] || fail "the transaction prepared before the rename is not said as such: $said"
  psql_db orgshift -c "ROLLBACK PREPARED 'late batch'" || fail "cannot roll the prepared transaction back"
  why=$(holds_everything now) || fail "after the move refused for a transaction prepared before the rename: $why"
fi

if mine 9; then
  # SIGINT while the copy is compared ends the move as at every other step: status 130, the
  # names swapped back, no word of the shell's own.
  reset
  sandbox_move_with_steps "$SANDBOX_WORK/int.log" STEP_INT="$compared"
  rc=$?
  [ "$rc" = 130 ] && ! grep -q "unexpected\|line [0-9]" "$SANDBOX_WORK/int.log" ||
    { cat "$SANDBOX_WORK/int.log"; fail "SIGINT while the settings are compared: status $rc"; }
  why=$(holds_everything now) || fail "after SIGINT while the settings are compared: $why"
fi

if mine 10; then
  # A superuser's write after the dump (the connection limit does not keep superusers out): the
  # contents differ, so the move refuses and "orgshift" keeps the write and its rights; the
  # move run again carries it over.
  reset
  sandbox_move_with_steps "$SANDBOX_WORK/written.log" STEP_AFTER_MATCH=--single-transaction \
    STEP_AFTER_CMD="$runuser_bin -u postgres -- $pgbin/psql -X -q -h $cluster -p $pg_port -d orgshift \
      -c \"UPDATE t_user SET name_kj = 'コピー中の書き込み' WHERE user_id = 'admin'\"" &&
    { cat "$SANDBOX_WORK/written.log"; fail "the move took a copy that lacks a write made meanwhile"; }
  grep -q "does not hold what it holds" "$SANDBOX_WORK/written.log" ||
    { cat "$SANDBOX_WORK/written.log"; fail "the refused copy is not said in words"; }
  why=$(holds_everything now) || fail "after the refused copy: $why"
  [ "$(admin_name orgshift)" = コピー中の書き込み ] || fail "the write made during the copy is lost"
  move "$SANDBOX_WORK/rewritten.log" || { cat "$SANDBOX_WORK/rewritten.log"; fail "the move run again failed"; }
  why=$(completed) || fail "the move after the refused copy: $why"
  [ "$(admin_name orgshift)" = コピー中の書き込み ] || fail "the copy lacks the write made during the first"
fi

if mine 11; then
  # A client of the service's login holds an open transaction while the move starts, commits it
  # after the dump and leaves: if the commit succeeds, the served database holds it (or the move
  # refuses, and "orgshift" does).
  reset
  mkfifo "$SANDBOX_WORK/client.in"
  (PGPASSWORD=$(cat "$SANDBOX/var/postgresql/password") exec "$pgbin/psql" -X -q -At -v ON_ERROR_STOP=1 \
    -h 127.0.0.1 -p "$pg_port" -U orgshift -d orgshift <"$SANDBOX_WORK/client.in" \
    >"$SANDBOX_WORK/client.out" 2>&1) &
  client=$!
  exec 7>"$SANDBOX_WORK/client.in"
  printf '%s\n' "BEGIN;" "UPDATE t_user SET name_kj = '接続中の書き込み' WHERE user_id = 'admin';" \
    "SELECT 'updated';" >&7
  until grep -q updated "$SANDBOX_WORK/client.out"; do
    [[ "$(ps -o stat= -p "$client")" == [^Z]* ]] || fail "the client ended: $(cat "$SANDBOX_WORK/client.out")"
    sleep 0.05
  done
  cat > "$SANDBOX_WORK/commit.sh" <<EOF2
printf '%s\n' "COMMIT;" "SELECT 'committed';" '\\q' > "$SANDBOX_WORK/client.in"
until grep -q committed "$SANDBOX_WORK/client.out"; do
  case "\$(ps -o stat= -p $client)" in ""|Z*) break ;; esac
  sleep 0.05
done
EOF2
  moved=1
  sandbox_move_with_steps "$SANDBOX_WORK/client-move.log" STEP_AFTER_MATCH=--single-transaction \
    STEP_AFTER_CMD="sh $SANDBOX_WORK/commit.sh" || moved=0
  exec 7>&-
  wait "$client"
  if grep -q committed "$SANDBOX_WORK/client.out"; then
    [ "$(admin_name orgshift)" = 接続中の書き込み ] ||
      fail "a write committed during the copy is not in the served database"
  fi
  if ((moved)); then
    why=$(completed) || fail "the move with a client connected: $why"
  else
    grep -q "does not hold what it holds" "$SANDBOX_WORK/client-move.log" ||
      { cat "$SANDBOX_WORK/client-move.log"; fail "the move with a client connected failed"; }
    why=$(holds_everything now) || fail "after the move refused with a client connected: $why"
  fi
fi

if mine 12; then
  # A superuser's session connected at the swap: the move stops in its own words, with the way on,
  # and "orgshift" is unchanged and open.
  reset
  cat > "$SANDBOX_WORK/hold.sh" <<EOF2
PGAPPNAME=holding $runuser_bin -u postgres -- $pgbin/psql -X -q -h $cluster -p $pg_port -d orgshift \
  <"$SANDBOX_WORK/hold.in" >/dev/null 2>&1 &
until [ -n "\$($runuser_bin -u postgres -- $pgbin/psql -X -At -h $cluster -p $pg_port -d postgres \
  -c "SELECT 1 FROM pg_stat_activity WHERE application_name = 'holding'")" ]; do sleep 0.05; done
EOF2
  mkfifo "$SANDBOX_WORK/hold.in"
  exec 8<>"$SANDBOX_WORK/hold.in"
  sandbox_move_with_steps "$SANDBOX_WORK/held.log" STEP_AFTER_MATCH=--single-transaction \
    STEP_AFTER_CMD="sh $SANDBOX_WORK/hold.sh" &&
    { cat "$SANDBOX_WORK/held.log"; fail "the move ended well with a session connected at the swap"; }
  echo '\q' >&8
  exec 8>&-
  grep -q "use-postgresql: the copy is whole, but sessions of a superuser.*run this again" \
    "$SANDBOX_WORK/held.log" && ! grep -q "being accessed" "$SANDBOX_WORK/held.log" ||
    { cat "$SANDBOX_WORK/held.log"; fail "the session at the swap is not said in the script's words"; }
  why=$(holds_everything now) || fail "after the move stopped by a session: $why"
  reset
fi

if mine 13; then
  # A transaction prepared for a two-phase commit and left pending: the move says what it is and
  # how to end it, and changes nothing.
  psql_db postgres -c "ALTER SYSTEM SET max_prepared_transactions = 2" &&
    runuser -u postgres -- "$pgbin/pg_ctl" -D "$cluster" -l "$cluster/server.log" -w restart -m fast >/dev/null ||
    fail "cannot allow prepared transactions"
  reset
  psql_db orgshift -c "BEGIN" -c "UPDATE t_user SET name_kj = 'prepared' WHERE user_id = 'admin'" \
    -c "PREPARE TRANSACTION 'office''s batch'" || fail "cannot prepare a transaction"
  move "$SANDBOX_WORK/prepared.log" && { cat "$SANDBOX_WORK/prepared.log"; fail "the move ended well with a prepared transaction"; }
  said=$(cat "$SANDBOX_WORK/prepared.log")
  [[ "$said" == *"prepared transaction"*"'office''s batch'"*"\"COMMIT PREPARED 'office''s batch'\""*"\"ROLLBACK PREPARED 'office''s batch'\""*"nothing was changed" &&
    "$said" != *pg_terminate_backend* ]] || fail "the prepared transaction is not said as such: $said"
  why=$(holds_everything now) || fail "after the move refused for a prepared transaction: $why"
  psql_db orgshift -c "ROLLBACK PREPARED 'office''s batch'" || fail "cannot roll the prepared transaction back"
fi

if mine 14; then
  # A connection limit a DBA sets while the copy is made stays, on the served database too: the
  # move gives back only the limit it set itself.
  reset
  sandbox_move_with_steps "$SANDBOX_WORK/limit.log" STEP_AFTER_MATCH=--single-transaction \
    STEP_AFTER_CMD="$runuser_bin -u postgres -- $pgbin/psql -X -q -h $cluster -p $pg_port -d postgres \
      -c \"ALTER DATABASE orgshift CONNECTION LIMIT 7\"" ||
    { cat "$SANDBOX_WORK/limit.log"; fail "the move with a limit set meanwhile failed"; }
  limits=$(psql_db postgres -c "SELECT datname || ' ' || datctype || ' ' || datconnlimit FROM pg_database
    WHERE datname IN ('orgshift', 'orgshift_old') ORDER BY 1")
  [ "$limits" = $'orgshift C 7\norgshift_old C.UTF-8 7' ] || fail "the limits after the move: $limits"
fi

for ((k = first + part - 1; k <= last; k += parts)); do
  label="$how=$k ($first to $last)"
  reset
  sandbox_move_with_steps "$SANDBOX_WORK/stopped.log" "$how=$k"
  # A failed run has given the rights back; a killed one leaves that to the next run.
  rights_now=""
  [ "$how" = STEP_FAIL ] && rights_now=now
  if [ "$how" = STEP_KILL ] && [ -z "$(psql_db postgres -c "SELECT 1 FROM pg_database WHERE datname = 'orgshift'")" ]; then
    # Killed while the copy was compared: no database has the name, the earlier one waits whole.
    [ "$(ctype_of orgshift_old)" = "$earlier" ] && [ "$(table_counts orgshift_old)" = "$reference" ] &&
      [ "$(marked orgshift_old)" = ぽすぐれ課 ] ||
      { cat "$SANDBOX_WORK/stopped.log"; fail "$label: the earlier database does not wait whole as orgshift_old"; }
    if [ -z "${said_absent:-}" ]; then
      said_absent=$(cd "$SANDBOX" && ORGSHIFT_SKIP_BUILD=1 ORGSHIFT_LISTEN="127.0.0.1:$(free_port)" \
        FILEDROP_FTP_PORT="$(free_port)" timeout -k 10 300 ./run.sh 2>&1) &&
        fail "$label: ./run.sh ended well without the database: $said_absent"
      grep -q "run.sh: a move of .* was interrupted while it copied the data and left no database named \"orgshift\".*give it its name back" \
        <<<"$said_absent" || fail "$label: ./run.sh does not say where the database is: $said_absent"
    fi
  else
    why=$(holds_everything $rights_now) ||
      { cat "$SANDBOX_WORK/stopped.log"; fail "$label: after the stopped move: $why"; }
  fi
  # Once, while a killed copy has left "orgshift" closed: ./run.sh says so and names the move.
  if [ "$how" = STEP_KILL ] && [ -z "${said_closed:-}" ] && [ -s "$SANDBOX/var/postgresql/closed" ] &&
    [ "$(psql_db postgres -c "SELECT datconnlimit FROM pg_database WHERE datname = 'orgshift'")" = 0 ]; then
    said_closed=$(cd "$SANDBOX" && ORGSHIFT_SKIP_BUILD=1 ORGSHIFT_LISTEN="127.0.0.1:$(free_port)" \
      FILEDROP_FTP_PORT="$(free_port)" timeout -k 10 300 ./run.sh 2>&1) &&
      fail "$label: ./run.sh ended well on the closed database: $said_closed"
    grep -q "run.sh: a move of .* was interrupted.*: $SANDBOX/scripts/use-postgresql.sh --cluster-dir $cluster --port $pg_port\$" <<<"$said_closed" ||
      fail "$label: ./run.sh does not say that the move was interrupted: $said_closed"
  fi
  # Once, while a kill has left the record but not yet closed the earlier "orgshift": ./run.sh
  # says it is open.
  if [ "$how" = STEP_KILL ] && [ -z "${said_open:-}" ] && [ -s "$SANDBOX/var/postgresql/closed" ] &&
    [ "$(ctype_of orgshift)" = "$earlier" ] &&
    [ "$(psql_db postgres -c "SELECT datconnlimit FROM pg_database WHERE datname = 'orgshift'")" = -1 ]; then
    said_open=$(cd "$SANDBOX" && ORGSHIFT_SKIP_BUILD=1 ORGSHIFT_LISTEN="127.0.0.1:$(free_port)" \
      FILEDROP_FTP_PORT="$(free_port)" timeout -k 10 300 ./run.sh 2>&1) &&
      fail "$label: ./run.sh ended well on the earlier database: $said_open"
    grep -q "run.sh: a move of .* was interrupted while it copied the data (the database is open: its connection limit is -1)" \
      <<<"$said_open" && ! grep -q "closed to logins" <<<"$said_open" ||
      fail "$label: ./run.sh does not say that the database is open: $said_open"
  fi
  # Once, while a kill right after the last transaction has left the record beside the proven
  # copy (named "orgshift", open again): the record is stale, and ./run.sh serves the copy.
  if [ "$how" = STEP_KILL ] && [ -z "${served_swapped:-}" ] && [ -s "$SANDBOX/var/postgresql/closed" ] &&
    [ "$(ctype_of orgshift)" = Cc ] &&
    [ "$(psql_db postgres -c "SELECT datconnlimit FROM pg_database WHERE datname = 'orgshift'")" = -1 ]; then
    served_swapped=1
    sandbox_start_run "$SANDBOX_WORK/swapped-run.log"
    sandbox_stop_run
    grep -q "using the PostgreSQL database of the DSN orgshift" "$SANDBOX_WORK/swapped-run.log" &&
      ! grep -q "interrupted" "$SANDBOX_WORK/swapped-run.log" ||
      fail "$label: ./run.sh takes the swapped copy for an interrupted move: $(cat "$SANDBOX_WORK/swapped-run.log")"
  fi
  # A superuser's write into whatever database is named "orgshift" now, if one is (the limit does
  # not keep superusers out), is never lost: the move run again carries it.
  written=""
  psql_db orgshift -c "UPDATE t_user SET name_kj = 'stopped at $k' WHERE user_id = 'admin'" 2>/dev/null &&
    written="stopped at $k"
  move "$SANDBOX_WORK/rerun.log" ||
    { cat "$SANDBOX_WORK/stopped.log" "$SANDBOX_WORK/rerun.log"; fail "$label: the move run again failed"; }
  why=$(completed) || fail "$label: after the move run again: $why"
  [ -z "$written" ] || [ "$(admin_name orgshift)" = "$written" ] ||
    fail "$label: a superuser's write into \"orgshift\" after the stop is lost"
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
