#!/usr/bin/env bash
# The throwaway PostgreSQL cluster of a test run.
#   pg-cluster.sh run-start STATEDIR  a new cluster on a free port for the calling ctest run: the
#                                     port is written to STATEDIR/<ctest pid>.port, where the
#                                     tests of that run read it
#   pg-cluster.sh run-stop STATEDIR [RUN]  stop and remove the cluster of the calling ctest run
#                                     only (or of the ctest process RUN)
#   pg-cluster.sh start PORT DIR      initialise DIR once, start the cluster (or reuse the running one)
#   pg-cluster.sh stop PORT DIR       stop it (nothing to do when it is not running)
# The run-* forms are what CTest's pg_cluster fixture uses, so two test runs on one machine never
# share or stop each other's server; the PORT DIR forms serve the benchmark scripts.
# The cluster listens on 127.0.0.1 only; user postgres logs in over TCP with the password in
# ORGTEST_PG_PASSWORD (scram-sha-256). The socket lives in DIR (mode 0700) for this script.
set -euo pipefail

usage() {
  echo "usage: $0 run-start|run-stop STATEDIR, or $0 start|stop PORT DIR" >&2
  exit 2
}
cmd=${1:-}
case "$cmd" in
  run-start|run-stop)
    statedir=${2:-}
    [ -n "$statedir" ] || usage
    # The ctest process that runs this script names the run (every test of it is its child);
    # the watcher below names it itself.
    run=${3:-$PPID}
    ;;
  start|stop)
    port=${2:-}
    dir=${3:-}
    [[ "$port" =~ ^[0-9]+$ && -n "$dir" ]] || usage
    ;;
  *) usage ;;
esac
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
password=${ORGTEST_PG_PASSWORD:-orgtest}

# initdb refuses to run as root: as root the cluster belongs to the postgres account.
if [ "$(id -u)" -eq 0 ]; then
  owner=postgres
  as_owner() { runuser -u postgres -- "$@"; }
else
  owner=$(id -un)
  as_owner() { "$@"; }
fi

# One start or stop at a time per port. The server must not inherit the lock (9>&- below).
lock_port() {
  exec 9>"/tmp/orgtest-pg-$port.lock"
  flock -w 300 9
}

is_running() {
  [ -f "$dir/PG_VERSION" ] && as_owner "$PGBIN/pg_ctl" -D "$dir" status >/dev/null 2>&1
}

psql_local() {
  PGOPTIONS="-c client_min_messages=warning" \
    as_owner "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U postgres "$@"
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}

init_cluster() {
  rm -rf "$dir"
  mkdir -p "$dir"
  chown "$owner" "$dir"
  chmod 0700 "$dir"
  local pwfile
  pwfile=$(mktemp /tmp/orgtest-pgpw-XXXXXX)
  printf '%s\n' "$password" >"$pwfile"
  chown "$owner" "$pwfile"
  chmod 0600 "$pwfile"
  # Character classes of "C": citext folds the ASCII letters only, as user ids compare.
  if ! as_owner "$PGBIN/initdb" -D "$dir" -U postgres -E UTF8 --locale=C.UTF-8 --lc-ctype=C \
      --auth-local=trust --auth-host=scram-sha-256 --pwfile="$pwfile" >"/tmp/orgtest-pg-$port.initdb.log" 2>&1; then
    rm -f "$pwfile"
    cat "/tmp/orgtest-pg-$port.initdb.log" >&2
    exit 1
  fi
  rm -f "$pwfile"
  as_owner tee -a "$dir/postgresql.conf" >/dev/null <<CONF

# test cluster
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
unix_socket_permissions = 0700
password_encryption = scram-sha-256
max_connections = 300
fsync = off
synchronous_commit = off
full_page_writes = off
CONF
  as_owner tee "$dir/pg_hba.conf" >/dev/null <<HBA
# TYPE  DATABASE  USER  ADDRESS       METHOD
local   all       all                 trust
host    all       all   127.0.0.1/32  scram-sha-256
HBA
}

start_cluster() {
  if ! is_running; then
    if port_in_use; then
      echo "port $port is in use by something other than the cluster in $dir" >&2
      return 1
    fi
    [ -f "$dir/PG_VERSION" ] || init_cluster
    if ! as_owner "$PGBIN/pg_ctl" -D "$dir" -l "$dir/server.log" -w -t 120 start >/dev/null 9>&-; then
      # A damaged folder (say, from a run killed during initdb): start over once.
      tail -n 20 "$dir/server.log" >&2 || true
      init_cluster
      as_owner "$PGBIN/pg_ctl" -D "$dir" -l "$dir/server.log" -w -t 120 start >/dev/null 9>&- ||
        return 1
    fi
  fi
  # Idempotent set-up: the password, citext in every new database, no databases left over
  # from test processes that have ended, and no schema templates (named by the schema they
  # hold: on a cluster that outlives its runs, older ones would pile up; the first test
  # process that needs one makes it again).
  psql_local -d postgres -c "ALTER USER postgres PASSWORD '${password//\'/\'\'}'"
  psql_local -d template1 -c "CREATE EXTENSION IF NOT EXISTS citext"
  stale=$(psql_local -d postgres -At -c \
    "SELECT datname FROM pg_database WHERE datname ~ '^orgtest_[0-9]+_[0-9]+\$'")
  for db in $stale; do
    pid=${db#orgtest_}
    pid=${pid%%_*}
    if ! kill -0 "$pid" 2>/dev/null; then
      psql_local -d postgres -c "DROP DATABASE IF EXISTS \"$db\" WITH (FORCE)" || true
    fi
  done
  templates=$(psql_local -d postgres -At -c \
    "SELECT datname FROM pg_database WHERE datname ~ '^orgtest_tpl_[0-9a-f]+(_new)?\$'")
  for db in $templates; do
    psql_local -d postgres -c "DROP DATABASE IF EXISTS \"$db\" WITH (FORCE)" || true
  done
  echo "PostgreSQL test cluster on 127.0.0.1:$port ($dir)"
}

stop_cluster() {
  if is_running; then
    as_owner "$PGBIN/pg_ctl" -D "$dir" -m fast -w -t 60 stop >/dev/null
  fi
  echo "PostgreSQL test cluster on port $port stopped"
}

# Stops and removes the cluster recorded in a run's state file, and the file.
end_run() {
  local file=$1
  port=$(cat "$file" 2>/dev/null || true)
  if [[ "$port" =~ ^[0-9]+$ ]]; then
    dir=/tmp/orgtest-pg-$port
    lock_port
    stop_cluster
    [ "${ORGTEST_KEEP_WORK:-0}" = 1 ] || rm -rf "$dir"
    rm -f "/tmp/orgtest-pg-$port.lock" "/tmp/orgtest-pg-$port.initdb.log"
    exec 9>&-
  fi
  rm -f "$file"
}

case "$cmd" in
  run-start)
    mkdir -p "$statedir"
    # Clusters of runs that ended without their stop (a killed ctest) go first.
    for f in "$statedir"/*.port; do
      [ -e "$f" ] || continue
      owner_pid=$(basename "$f" .port)
      if [ "$owner_pid" != "$run" ] && ! kill -0 "$owner_pid" 2>/dev/null; then
        end_run "$f"
      fi
    done
    [ ! -e "$statedir/$run.port" ] || end_run "$statedir/$run.port"
    for attempt in 1 2 3 4 5 6 7 8 9 10; do
      port=$(( 20000 + RANDOM % 30000 ))
      dir=/tmp/orgtest-pg-$port
      lock_port
      if ! port_in_use && ! is_running; then
        rm -rf "$dir"
        if start_cluster; then
          echo "$port" >"$statedir/$run.port"
          # A ctest run that is killed runs no clean-up fixture: once it is gone, this stops
          # its cluster (after a clean-up that ran, it finds nothing left to do).
          here=$(cd "$(dirname "$0")" && pwd)
          setsid -f "$here/after-exit.sh" "$run" bash "$here/$(basename "$0")" run-stop \
            "$(cd "$statedir" && pwd)" "$run" </dev/null >/dev/null 2>&1 9>&-
          exit 0
        fi
        stop_cluster >/dev/null 2>&1 || true
        rm -rf "$dir"
      fi
      exec 9>&-
    done
    echo "no free port found for the PostgreSQL test cluster" >&2
    exit 1
    ;;
  run-stop)
    end_run "$statedir/$run.port"
    ;;
  start)
    lock_port
    start_cluster
    ;;
  stop)
    lock_port
    stop_cluster
    ;;
esac
