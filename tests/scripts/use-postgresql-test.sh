#!/usr/bin/env bash
# scripts/use-postgresql.sh as README.md gives it, on a copy of the checkout: a first ./run.sh
# makes the demo; a move that fails half way leaves ./run.sh on SQLite, and running the script
# again completes it, on a cluster of its own on a free port (also after a move refused while
# ./run.sh serves, and one killed inside initdb); the next ./run.sh serves from
# PostgreSQL (the SQLite file is gone, so nothing else could answer): the login and a section
# read go through orgshift_s, the secrets are kept mode 0600, and orgdb make-admin as the README
# gives it works on PostgreSQL. Then back to SQLite by deleting var/, and the move again: the
# script changes nothing and says in one line how to start again, and that line completes it.
#   use-postgresql-test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root (the script acts as the postgres account)"; exit 77; }
source "$(dirname "$0")/sandbox.sh"
sandbox_create "$1" "$2"
set -m
sandbox_with_cluster
fail() { echo "FAILED: $*"; exit 1; }

move() {  # runs the script as the README gives it, on this test's cluster
  (cd "$SANDBOX" && scripts/use-postgresql.sh --cluster-dir "$cluster" --port "$pg_port")
}
settings="$SANDBOX/var/www/asp/orgshift/Server/SHIFTSRV.ini"

sandbox_start_run "$SANDBOX_WORK/run1.log"
# While ./run.sh serves, the move is refused in words and changes nothing: the service keeps
# serving the demo from SQLite.
kept=(var/odbc/odbc.ini var/odbc/odbcinst.ini var/www/asp/orgshift/Server/SHIFTSRV.ini
  var/www/asp/orgshift/Server/DROPSRV.ini var/admin-password)
mkdir "$SANDBOX_WORK/serving"
for f in "${kept[@]}"; do cp "$SANDBOX/$f" "$SANDBOX_WORK/serving/${f//\//_}"; done
pg_port=$(free_port)
refused=$(move 2>&1) && fail "the move passed while ./run.sh serves: $refused"
[[ "$refused" == "use-postgresql: ./run.sh of this checkout is running (pid "*"nothing was changed" ]] ||
  fail "the move beside a serving ./run.sh is not refused in words: $refused"
for f in "${kept[@]}"; do
  cmp -s "$SANDBOX/$f" "$SANDBOX_WORK/serving/${f//\//_}" || fail "the refused move changed $f"
done
[ -e "$SANDBOX/var/www/orgshift_s.ini" ] && grep -q DB_PASSWORD "$SANDBOX/var/www/orgshift_s.ini" &&
  fail "the refused move wrote the login"
[ -e "$SANDBOX/var/postgresql" ] && fail "the refused move made var/postgresql"
[ -e "$cluster" ] && fail "the refused move made the cluster"
login=$(cd "$SANDBOX" && curl -s -d USER_ID=admin --data-urlencode PASSWORD@var/admin-password \
  "http://127.0.0.1:$http/login")
[ "$login" = OK ] || fail "after the refused move the login answered: $login"
sandbox_stop_run
# Killed (the whole group, SIGKILL) inside initdb: the half-made cluster is not taken for one,
# and the next run (below) makes it again.
(cd "$SANDBOX" && exec scripts/use-postgresql.sh --cluster-dir "$cluster" --port "$pg_port" \
  >"$SANDBOX_WORK/killed.log" 2>&1) &
move_pid=$!
until [ -f "$cluster.initdb-partial/PG_VERSION" ]; do
  [[ "$(ps -o stat= -p "$move_pid" 2>/dev/null)" == [^Z]* ]] ||
    { cat "$SANDBOX_WORK/killed.log"; fail "the move ended before initdb began"; }
  sleep 0.05
done
kill -KILL -- "-$move_pid"
wait "$move_pid"
[ -e "$cluster/PG_VERSION" ] && fail "initdb finished before the kill; the case tests nothing"
grep -q '^LOCAL_DB_DSN=orgshift_demo' "$settings" || fail "the killed move changed SHIFTSRV.ini"
# A failure half way (the demo's load, after the role, the database, the ODBC files and the
# schema): the service's settings are untouched, and the next run completes the move.
fake="$SANDBOX_WORK/failing-build"
mkdir -p "$fake/bin"
printf '#!/bin/sh\n[ "$1" = demo ] && { echo "orgdb demo: failed on purpose" >&2; exit 1; }\nexec %q "$@"\n' \
  "$SANDBOX/build/bin/orgdb" > "$fake/bin/orgdb"
chmod +x "$fake/bin/orgdb"
(cd "$SANDBOX" && BUILD_DIR="$fake" scripts/use-postgresql.sh --cluster-dir "$cluster" --port "$pg_port" \
  >"$SANDBOX_WORK/move0.log" 2>&1) && fail "the move with a failing demo load passed"
grep -q '^LOCAL_DB_DSN=orgshift_demo' "$settings" || fail "a failed move changed SHIFTSRV.ini"
move > "$SANDBOX_WORK/move1.log" 2>&1 || {
  cat "$SANDBOX_WORK/move0.log" "$SANDBOX_WORK/move1.log"
  tail -n 20 "$cluster/server.log" 2>/dev/null
  fail "scripts/use-postgresql.sh after a failed one failed"
}
for f in var/postgresql/password var/www/orgshift_s.ini; do
  [ "$(stat -c %a "$SANDBOX/$f")" = 600 ] || fail "$f is not mode 0600"
done
grep -q '^LOCAL_DB_DSN=orgshift' "$SANDBOX/var/www/asp/orgshift/Server/SHIFTSRV.ini" ||
  fail "SHIFTSRV.ini does not name the DSN orgshift"
# Running it again keeps the password and the data, and says so.
again=$(move) || fail "a second scripts/use-postgresql.sh failed"
[[ "$again" == *"keeps the data"* ]] || fail "a second move does not say it keeps the data: $again"

rm -f "$SANDBOX"/var/demo/orgshift.db*
sandbox_start_run "$SANDBOX_WORK/run2.log"
grep -q "using the PostgreSQL database of the DSN orgshift" "$SANDBOX_WORK/run2.log" ||
  { cat "$SANDBOX_WORK/run2.log"; fail "run.sh does not say it uses PostgreSQL"; }
cd "$SANDBOX"
login_ok() {
  local login
  login=$(curl -s -c jar -d USER_ID=admin --data-urlencode PASSWORD@var/admin-password "http://127.0.0.1:$http/login")
  [ "$login" = OK ] || fail "login answered: $login"
}
login_ok
# The README's orgdb make-admin block, unchanged, acts on the database the service serves from.
block=$(awk '/^### When no administrator is left/ { section = 1 }
  section && /^```sh$/ { inside = 1; next } inside && /^```/ { exit } inside' README.md)
[[ "$block" == *"orgdb make-admin"* ]] || fail "no orgdb make-admin block in README.md: $block"
made=$(env -i PATH="$PATH" HOME="$HOME" bash -c "$block" 2>&1) || fail "orgdb make-admin failed: $made"
[[ "$made" == *"admin is an administrator (ADMN) in the PostgreSQL database of the DSN orgshift"* ]] ||
  fail "orgdb make-admin did not name PostgreSQL: $made"
login_ok
sections=$(curl -s -b jar "http://127.0.0.1:$http/asp/orgshift/Server/SHIFTSRV.ASP?ReqNo=101&DBFlg=0" |
  iconv -f CP932 -t UTF-8)
case "$sections" in
  *ERROR:*|"") fail "request 101 answered: $sections" ;;
  *みどり市役所*) ;;
  *) fail "request 101 lacks the demo's root section: $sections" ;;
esac
# And the rows are PostgreSQL's: a section renamed there shows in the next reply.
runuser -u postgres -- "$pgbin/psql" -X -q -h "$cluster" -p "$pg_port" -d orgshift \
  -c "UPDATE t_section SET sec_nm = 'ぽすぐれ課' WHERE sec_cd = '0003'"
curl -s -b jar "http://127.0.0.1:$http/asp/orgshift/Server/SHIFTSRV.ASP?ReqNo=105&Group_cd=0003&DBFlg=0" |
  iconv -f CP932 -t UTF-8 | grep -q ぽすぐれ課 || fail "request 105 does not show PostgreSQL's row"
sandbox_stop_run
# After a reboot the cluster is down: ./run.sh says in one line which database did not answer
# and the command that starts it, and that command does (saying so).
runuser -u postgres -- "$pgbin/pg_ctl" -D "$cluster" -m fast -w stop >/dev/null
down=$(ORGSHIFT_SKIP_BUILD=1 ORGSHIFT_LISTEN="127.0.0.1:$(free_port)" FILEDROP_FTP_PORT="$(free_port)" ./run.sh 2>&1) &&
  fail "run.sh started without its database: $down"
[ "$(printf '%s\n' "$down" | wc -l)" = 1 ] || fail "the stopped database is not told in one line: $down"
[[ "$down" == "run.sh: the PostgreSQL database of the DSN orgshift on 127.0.0.1:$pg_port does not answer"* ]] ||
  fail "run.sh does not name the stopped database: $down"
start=${down#*start it with: }
[ "$start" = "$SANDBOX/scripts/use-postgresql.sh --cluster-dir $cluster --port $pg_port" ] ||
  fail "run.sh does not name the command that starts the cluster: $down"
started=$(bash -c "$start") || fail "the command run.sh named failed: $start"
[[ "$started" == *"use-postgresql: started the cluster in $cluster (port $pg_port)"* ]] ||
  fail "the script does not say it started the cluster: $started"
# A relative --cluster-dir is taken from the caller's folder; another port for the running
# cluster is refused in one line that names the port it runs on; --port alone is refused.
rel=$(cd "$(dirname "$cluster")" && "$SANDBOX/scripts/use-postgresql.sh" --cluster-dir "$(basename "$cluster")" \
  --port "$pg_port" 2>&1) || fail "a relative --cluster-dir failed: $rel"
[[ "$rel" == *"keeps the data"* ]] || fail "a relative --cluster-dir did not reach the cluster: $rel"
other=$( (cd "$SANDBOX" && scripts/use-postgresql.sh --cluster-dir "$cluster" --port "$(free_port)") 2>&1) &&
  fail "another port for the running cluster passed: $other"
[[ "$other" == "use-postgresql: the cluster in $cluster runs on port $pg_port, not "* ]] ||
  fail "another port for the running cluster is not told: $other"
alone=$( (cd "$SANDBOX" && scripts/use-postgresql.sh --port "$pg_port") 2>&1) && fail "--port alone passed"
[[ "$alone" == "use-postgresql: --port needs --cluster-dir"* ]] || fail "--port alone is not refused: $alone"

# Back to SQLite as the README says (a new demo with a new password), and the move again: the
# database still holds the first move's data, which the new var/ cannot log in to. Nothing
# changes, and one line says how to start again.
rm -rf "$SANDBOX/var"
sandbox_start_run "$SANDBOX_WORK/run3.log"
sandbox_stop_run
cp "$SANDBOX/var/odbc/odbc.ini" "$SANDBOX_WORK/odbc.ini.before"
refused=$(move 2>&1) && fail "the move onto the earlier move's data passed: $refused"
[ "$(printf '%s\n' "$refused" | wc -l)" = 1 ] || fail "the refusal is not one line: $refused"
grep -q '^LOCAL_DB_DSN=orgshift_demo' "$settings" || fail "the refused move changed SHIFTSRV.ini"
cmp -s "$SANDBOX/var/odbc/odbc.ini" "$SANDBOX_WORK/odbc.ini.before" || fail "the refused move changed odbc.ini"
[ -e var/postgresql/password ] && fail "the refused move kept a new password"
restart=${refused#*run this again: }
[ "$restart" != "$refused" ] || fail "the refusal names no command: $refused"
bash -c "$restart" >/dev/null || fail "the command of the refusal failed: $restart"
grep -q '^LOCAL_DB_DSN=orgshift' "$settings" || fail "the command of the refusal did not complete the move"
rm -f "$SANDBOX"/var/demo/orgshift.db*
sandbox_start_run "$SANDBOX_WORK/run4.log"
login_ok
sandbox_stop_run
echo "run.sh serves from PostgreSQL after scripts/use-postgresql.sh, after a failed move and after a move back"
