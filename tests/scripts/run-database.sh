#!/usr/bin/env bash
# ./run.sh after the move to PostgreSQL when the database's port holds no working PostgreSQL
# server: nothing listening, a program that takes the connection and says nothing, one that
# answers something else (an SSH greeting, a web server's reply, a close without a word), and
# one that answers the start-up as PostgreSQL does but never ends the login, one that ends the
# login and then answers none of the driver's statements, a host name that does not resolve,
# and a DSN whose port is not the one its cluster runs on. Each time run.sh ends by itself
# within the login limit (ORG_DB_CONNECT_TIMEOUT, short here), starts no server, and says in one
# line which database it tried, what happened and the command that starts it (with the
# checkout's path: run.sh may be started from another folder); a login that does not end is
# ended by orgdb's limit, with orgdb's line and then run.sh's. A value of
# ORG_DB_CONNECT_TIMEOUT that is not taken is said once.
#   run-database.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/sandbox.sh"
[ -x "$2/bin/orgdb" ] || { echo "orgdb is not built"; exit 77; }
multiarch="$(gcc -print-multiarch 2>/dev/null || dpkg-architecture -qDEB_HOST_MULTIARCH)"
driver="/usr/lib/$multiarch/odbc/psqlodbcw.so"
[ -f "$driver" ] || { echo "the PostgreSQL ODBC driver is not installed"; exit 77; }
sandbox_create "$1" "$2"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
peer=""
cleanup() {
  [ -n "$peer" ] && kill "$peer" 2>/dev/null && wait "$peer" 2>/dev/null
  rm -rf "$SANDBOX_WORK"
}
trap cleanup EXIT

# What scripts/use-postgresql.sh leaves behind, pointing at PORT; no cluster is needed to be
# refused. Without a cluster folder of its own the demo is on Debian's cluster.
moved_to() {  # PORT own|debian [HOST]
  local var="$SANDBOX/var"
  mkdir -p "$var/odbc" "$var/postgresql" "$var/www/asp/orgshift/Server"
  printf '[PostgreSQL Unicode]\nDriver=%s\n' "$driver" > "$var/odbc/odbcinst.ini"
  printf '[orgshift]\nDriver=PostgreSQL Unicode\nServername=%s\nPort=%s\nDatabase=orgshift\nSSLmode=disable\npqopt=gssencmode=disable\n' \
    "${3:-127.0.0.1}" "$1" > "$var/odbc/odbc.ini"
  echo orgshift > "$var/postgresql/dsn"
  rm -f "$var/postgresql/cluster-dir"
  [ "$2" = own ] && echo "$SANDBOX_WORK/pgdata" > "$var/postgresql/cluster-dir"
  printf 'LOCAL_DB_DSN=orgshift\r\n' > "$var/www/asp/orgshift/Server/SHIFTSRV.ini"
  ( umask 077; printf 'DB_USER=orgshift\nDB_PASSWORD=secret\n' > "$var/www/orgshift_s.ini" )
}

start_peer() {  # MODE: sets peer and port
  local f="$SANDBOX_WORK/peer.port"
  rm -f "$f"
  /usr/bin/python3 "$here/hostile-database.py" "$1" "$f" &
  peer=$!
  until [ -s "$f" ]; do
    kill -0 "$peer" 2>/dev/null || { fail "the $1 peer did not start"; exit 1; }
    sleep 0.05
  done
  port=$(cat "$f")
}

stop_peer() {
  kill "$peer" && wait "$peer" 2>/dev/null
  peer=""
}

# Runs run.sh to its end, from another folder, with ORG_DB_CONNECT_TIMEOUT=LIMIT (2); sets
# STATUS and OUT. A run that waits without end is stopped long after any limit here, so that it
# fails as such instead of by the test's own timeout.
# A port that another program takes between the choice and run.sh's check is given up for others.
run_once() {  # [LIMIT]
  local try
  for try in 1 2 3 4 5; do
    OUT=$(cd "$SANDBOX_WORK" && ORG_DB_CONNECT_TIMEOUT="${1:-2}" ORGSHIFT_SKIP_BUILD=1 \
      ORGSHIFT_LISTEN="127.0.0.1:$(free_port)" FILEDROP_FTP_PORT="$(free_port)" \
      timeout -k 10 300 "$SANDBOX/run.sh" 2>&1)
    STATUS=$?
    [[ "$OUT" == *"is in use by another program"* ]] || return 0
  done
}

line="run.sh: the PostgreSQL database of the DSN orgshift on 127.0.0.1:PORT"
own="start it with: $SANDBOX/scripts/use-postgresql.sh --cluster-dir $SANDBOX_WORK/pgdata --port PORT"
debian="start it with: pg_ctlcluster "
while read -r mode cluster what; do
  if [ "$mode" = none ]; then
    port=$(free_port)
  else
    start_peer "$mode"
  fi
  moved_to "$port" "$cluster"
  run_once
  [ "$mode" = none ] || stop_peer
  start=$([ "$cluster" = own ] && echo "${own//PORT/$port}" || echo "$debian")
  case "$STATUS" in
    1) ;;
    124|137) fail "$mode: run.sh did not end by itself" ;;
    *) fail "$mode: exit status $STATUS, not 1" ;;
  esac
  [ "$(printf '%s\n' "$OUT" | wc -l)" = 1 ] || fail "$mode: not one line"
  [[ "$OUT" == "${line//PORT/$port} $what"*"; $start"* ]] ||
    fail "$mode: the line does not say which database, what happened and how to start it"
  [[ "$OUT" == *"organisation service:"* || "$OUT" == *"demo:"* ]] && fail "$mode: run.sh went on"
  echo "$mode: $OUT"
done <<'CASES'
none own does not answer (its cluster is not running
silent own did not answer within 2 s (it took the connection and said nothing
banner own answered something that is not PostgreSQL
http debian answered something that is not PostgreSQL
close own answered something that is not PostgreSQL
CASES

# The start-up is answered and the login never ends (stall), or the login ends and the driver's
# first statements are never answered (pgready): orgdb's limit ends it; its line, then run.sh's.
for mode in stall pgready; do
  start_peer "$mode"
  moved_to "$port" own
  run_once
  stop_peer
  [ "$STATUS" = 1 ] || fail "$mode: exit status $STATUS, not 1"
  [[ "$OUT" == *"orgdb apply: cannot open the data source orgshift: "*"timeout expired"* ]] ||
    fail "$mode: orgdb does not say that the login ran out of time"
  [[ "$(printf '%s\n' "$OUT" | tail -n 1)" == "${line//PORT/$port} answered but did not finish the login within 2 s"*"restart"*"$SANDBOX_WORK/pgdata"* ]] ||
    fail "$mode: run.sh's line does not say what happened and how to restart the cluster"
  [[ "$OUT" == *"organisation service:"* ]] && fail "$mode: run.sh went on"
  echo "$mode: $OUT"
done

# A host name that does not resolve is said as such, not as a stopped cluster.
moved_to 5432 own db-server.invalid
run_once
[ "$STATUS" = 1 ] || fail "unresolved: exit status $STATUS, not 1"
[[ "$OUT" == "run.sh: the PostgreSQL database of the DSN orgshift on db-server.invalid:5432 cannot be reached: the host name db-server.invalid does not resolve; correct Servername in $SANDBOX/var/odbc/odbc.ini"* ]] ||
  fail "unresolved: the line does not say that the host name does not resolve"
echo "unresolved: $OUT"

# The cluster of one's own runs (a live process in its postmaster.pid) on another port than the
# DSN's: said so, with the command that makes the DSN follow it.
port=$(free_port)
moved_to "$port" own
mkdir -p "$SANDBOX_WORK/pgdata"
printf '%s\n%s\n0\n%s\n' "$$" "$SANDBOX_WORK/pgdata" 54329 > "$SANDBOX_WORK/pgdata/postmaster.pid"
run_once
rm -f "$SANDBOX_WORK/pgdata/postmaster.pid"
[ "$STATUS" = 1 ] || fail "other port: exit status $STATUS, not 1"
[[ "$OUT" == "${line//PORT/$port} does not answer (nothing listens on that port); its cluster in $SANDBOX_WORK/pgdata runs on port 54329: the DSN's Port differs; make the DSN follow it with: $SANDBOX/scripts/use-postgresql.sh --cluster-dir $SANDBOX_WORK/pgdata --port 54329" ]] ||
  fail "other port: the line does not name the cluster's port and the command"
echo "other port: $OUT"

# ORG_DB_CONNECT_TIMEOUT that is not taken: one line saying so (not one per program), then the
# check as with 20.
for value in abc 100000 " 5"; do
  port=$(free_port)
  moved_to "$port" own
  run_once "$value"
  [ "$(printf '%s\n' "$OUT" | grep -c "ORG_DB_CONNECT_TIMEOUT=$value is not taken (whole seconds, 0 to 86400; 0 for no limit): the login limit is 20 s")" = 1 ] ||
    fail "\"$value\": not said once that the value is not taken"
  [[ "$OUT" == *"${line//PORT/$port} does not answer"* ]] || fail "\"$value\": the check did not run"
  echo "\"$value\": $OUT"
done

exit $((failures > 0))
