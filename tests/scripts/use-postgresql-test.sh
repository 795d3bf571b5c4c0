#!/usr/bin/env bash
# scripts/use-postgresql.sh as README.md gives it, on a copy of the checkout: a first ./run.sh
# makes the demo, the script moves it to a cluster of its own on a free port, and the next
# ./run.sh serves from PostgreSQL (the SQLite file is gone, so nothing else could answer):
# the login and a section read go through orgshift_s, and the secrets are kept mode 0600.
#   use-postgresql-test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root (the script acts as the postgres account)"; exit 77; }
source "$(dirname "$0")/sandbox.sh"
sandbox_create "$1" "$2"
set -m
pg_port=$(free_port)
cluster="$SANDBOX_WORK/pgdata"
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
cleanup() {
  [ -n "${RUN_PID:-}" ] && kill -TERM "$RUN_PID" 2>/dev/null && wait "$RUN_PID"
  if [ -f "$cluster/PG_VERSION" ]; then
    runuser -u postgres -- "$pgbin/pg_ctl" -D "$cluster" -m fast -w stop >/dev/null 2>&1
  fi
  rm -rf "$SANDBOX_WORK"
}
trap cleanup EXIT
chmod 0755 "$SANDBOX_WORK"   # the postgres account reaches its cluster folder inside
fail() { echo "FAILED: $*"; exit 1; }

start_run() {  # LOG: run.sh on free ports (others when one was taken meanwhile), sets http
  for _ in 1 2 3; do
    http=$(free_port) ftp=$(free_port)
    (cd "$SANDBOX" && ORGSHIFT_SKIP_BUILD=1 ORGSHIFT_LISTEN="127.0.0.1:$http" FILEDROP_FTP_PORT="$ftp" \
      exec ./run.sh >"$1" 2>&1) &
    RUN_PID=$!
    wait_listening "$RUN_PID" "$http" && return 0
    wait "$RUN_PID"
    RUN_PID=""
  done
  cat "$1"
  fail "./run.sh ended before it answered"
}
stop_run() {
  kill -TERM "$RUN_PID"
  wait "$RUN_PID"
  RUN_PID=""
}

start_run "$SANDBOX_WORK/run1.log"
stop_run
(cd "$SANDBOX" && scripts/use-postgresql.sh --cluster-dir "$cluster" --port "$pg_port") || {
  tail -n 20 "$cluster/server.log" 2>/dev/null
  fail "scripts/use-postgresql.sh failed"
}
for f in var/postgresql/password var/www/orgshift_s.ini; do
  [ "$(stat -c %a "$SANDBOX/$f")" = 600 ] || fail "$f is not mode 0600"
done
grep -q '^LOCAL_DB_DSN=orgshift' "$SANDBOX/var/www/asp/orgshift/Server/SHIFTSRV.ini" ||
  fail "SHIFTSRV.ini does not name the DSN orgshift"
# Running it again keeps the password and the data.
(cd "$SANDBOX" && scripts/use-postgresql.sh --cluster-dir "$cluster" --port "$pg_port" >/dev/null) ||
  fail "a second scripts/use-postgresql.sh failed"

rm -f "$SANDBOX"/var/demo/orgshift.db*
start_run "$SANDBOX_WORK/run2.log"
grep -q "using the demo database" "$SANDBOX_WORK/run2.log" && fail "run.sh still uses the demo database"
grep -q "PostgreSQL" "$SANDBOX_WORK/run2.log" || { cat "$SANDBOX_WORK/run2.log"; fail "run.sh does not say it uses PostgreSQL"; }
cd "$SANDBOX"
login=$(curl -s -c jar -d USER_ID=admin --data-urlencode PASSWORD@var/admin-password "http://127.0.0.1:$http/login")
[ "$login" = OK ] || fail "login answered: $login"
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
stop_run
echo "run.sh serves from PostgreSQL after scripts/use-postgresql.sh"
