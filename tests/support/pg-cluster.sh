#!/usr/bin/env bash
# The throwaway PostgreSQL cluster of a test run.
#   pg-cluster.sh start PORT DIR   initialise DIR once, start the cluster (or reuse the running one)
#   pg-cluster.sh stop PORT DIR    stop it (nothing to do when it is not running)
# The cluster listens on 127.0.0.1 only; user postgres logs in over TCP with the password in
# ORGTEST_PG_PASSWORD (scram-sha-256). The socket lives in DIR (mode 0700) for this script.
set -euo pipefail

cmd=${1:-}
port=${2:-}
dir=${3:-}
if [[ -z "$cmd" || ! "$port" =~ ^[0-9]+$ || -z "$dir" ]]; then
  echo "usage: $0 start|stop PORT DIR" >&2
  exit 2
fi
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
exec 9>"/tmp/orgtest-pg-$port.lock"
flock -w 300 9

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
  if ! as_owner "$PGBIN/initdb" -D "$dir" -U postgres -E UTF8 --locale=C.UTF-8 \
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

case "$cmd" in
  start)
    if ! is_running; then
      if port_in_use; then
        echo "port $port is in use by something other than the cluster in $dir" >&2
        exit 1
      fi
      [ -f "$dir/PG_VERSION" ] || init_cluster
      if ! as_owner "$PGBIN/pg_ctl" -D "$dir" -l "$dir/server.log" -w -t 120 start >/dev/null 9>&-; then
        # A damaged folder (say, from a run killed during initdb): start over once.
        tail -n 20 "$dir/server.log" >&2 || true
        init_cluster
        as_owner "$PGBIN/pg_ctl" -D "$dir" -l "$dir/server.log" -w -t 120 start >/dev/null 9>&-
      fi
    fi
    # Idempotent set-up: the password, citext in every new database, no databases left over
    # from test processes that have ended.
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
    echo "PostgreSQL test cluster on 127.0.0.1:$port ($dir)"
    ;;
  stop)
    if is_running; then
      as_owner "$PGBIN/pg_ctl" -D "$dir" -m fast -w -t 60 stop >/dev/null
    fi
    echo "PostgreSQL test cluster on port $port stopped"
    ;;
  *)
    echo "usage: $0 start|stop PORT DIR" >&2
    exit 2
    ;;
esac
