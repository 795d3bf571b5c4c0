#!/usr/bin/env bash
# Demo database: sourced by run.sh after the build (BUILD_DIR set, binaries in $BUILD_DIR/bin,
# current directory the checkout's root).
#
# Creates once, under var/ (ignored by git), the ODBC driver and DSN files with the DSN
# "orgshift_demo" (SQLite), the database with the schema, the demo organisation and its staging
# copy, and exports ODBCSYSINI/ODBCINI. The demo administrator ("admin") gets the password from
# ORG_DEMO_ADMIN_PASSWORD, or a generated one; either is kept in var/admin-password (mode 0600,
# no line end) for the examples of README.md, which read it with curl's "PASSWORD@FILE". A
# password follows the user dialog's rule (4 to 8 letters and digits), so an administrator can
# type it again there. Running it again reuses what is there.

# ORG_DB_CONNECT_TIMEOUT, read as the programs read it: whole seconds 0 to 86400 (0: no limit),
# 20 when unset. Any other value is said once here, and the programs get 20 (so that each of
# them does not say it again).
orgshift_demo_login_limit() {
  local value="${ORG_DB_CONNECT_TIMEOUT-}"
  if [ -z "$value" ]; then
    echo 20
  elif [[ "$value" =~ ^[0-9]{1,5}$ ]] && ((10#$value <= 86400)); then
    echo $((10#$value))
  else
    echo "run.sh: ORG_DB_CONNECT_TIMEOUT=$value is not taken (whole seconds, 0 to 86400; 0 for no" \
      "limit): the login limit is 20 s" >&2
    echo 20
  fi
}
ORGSHIFT_LOGIN_LIMIT="$(orgshift_demo_login_limit)"
[ -z "${ORG_DB_CONNECT_TIMEOUT-}" ] || export ORG_DB_CONNECT_TIMEOUT="$ORGSHIFT_LOGIN_LIMIT"

# After scripts/use-postgresql.sh, the PostgreSQL server of the service's DSN: sets DEMO_PG_*
# (the DSN, host and port, and the command that starts its cluster). False when the service
# serves from the demo's SQLite file.
orgshift_demo_postgresql() {
  local ini=var/odbc/odbc.ini version
  DEMO_PG_DSN="$(head -n 1 var/postgresql/dsn 2>/dev/null)" || return 1
  grep -qi "^LOCAL_DB_DSN=$DEMO_PG_DSN"$'\r'"\?$" var/www/asp/orgshift/Server/SHIFTSRV.ini 2>/dev/null || return 1
  dsn_key() { awk -F= -v s="[$DEMO_PG_DSN]" -v k="$1" '/^\[/ { in_s = ($0 == s) } in_s && $1 == k { print $2 }' "$ini"; }
  DEMO_PG_HOST="$(dsn_key Servername)" DEMO_PG_PORT="$(dsn_key Port)" DEMO_PG_DATABASE="$(dsn_key Database)"
  [ -n "$DEMO_PG_HOST" ] && [ -n "$DEMO_PG_PORT" ] || return 1
  DEMO_PG_CLUSTER="$(cat var/postgresql/cluster-dir 2>/dev/null || true)"
  # Named with the checkout's path: the line is read wherever run.sh was started from.
  if [ -n "$DEMO_PG_CLUSTER" ]; then
    DEMO_PG_START="$PWD/scripts/use-postgresql.sh --cluster-dir $DEMO_PG_CLUSTER --port $DEMO_PG_PORT"
  else
    version="$(ls /usr/lib/postgresql 2>/dev/null | sort -V | tail -n 1)"
    DEMO_PG_START="pg_ctlcluster ${version:-15} main start"
  fi
  DEMO_PG_WHERE="the PostgreSQL database of the DSN $DEMO_PG_DSN on $DEMO_PG_HOST:$DEMO_PG_PORT"
}

# The port the cluster of one's own (var/postgresql/cluster-dir) runs on, when it runs.
orgshift_demo_cluster_port() {
  local pid
  [ -n "$DEMO_PG_CLUSTER" ] && [ -r "$DEMO_PG_CLUSTER/postmaster.pid" ] || return 1
  pid="$(sed -n 1p "$DEMO_PG_CLUSTER/postmaster.pid")"
  [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 1
  sed -n 4p "$DEMO_PG_CLUSTER/postmaster.pid"
}

# Whether the DSN's server is this machine's (the only one whose cluster a command here starts).
orgshift_demo_local_host() {
  case "$DEMO_PG_HOST" in
    127.* | localhost | ::1 | "[::1]") return 0 ;;
  esac
  return 1
}

# After scripts/use-postgresql.sh: true when the PostgreSQL server of the service's DSN answers a
# client's first message within the login limit (ORGSHIFT_LOGIN_LIMIT: the limit orgdb and the
# service put on their logins). Otherwise says in one line which database it tried, what
# happened (the host name does not resolve; no route to it; nothing listens, with the port its
# cluster runs on when that differs; no answer in time; an answer that is not PostgreSQL's) and
# the command that starts (or moves) its cluster (after a reboot, a cluster of one's own is not
# started again by itself).
orgshift_demo_database_answers() {
  local user seconds="$ORGSHIFT_LOGIN_LIMIT" status=0 what start running
  orgshift_demo_postgresql || return 0
  start="$DEMO_PG_START"
  running="$(orgshift_demo_cluster_port || true)"
  user="$(awk -F= '$1 == "DB_USER" { print $2 }' var/www/orgshift_s.ini 2>/dev/null)"
  /usr/bin/python3 scripts/postgresql-answers.py "$DEMO_PG_HOST" "$DEMO_PG_PORT" "$seconds" \
    "${user:-orgshift}" "${DEMO_PG_DATABASE:-orgshift}" || status=$?
  case "$status" in
    0) return 0 ;;
    3) what="does not answer (its cluster is not running: nothing listens on that port)"
       if orgshift_demo_local_host && [ -n "$running" ] && [ "$running" != "$DEMO_PG_PORT" ]; then
         what="does not answer (nothing listens on that port); its cluster in $DEMO_PG_CLUSTER runs"
         what+=" on port $running: the DSN's Port differs"
         start="${DEMO_PG_START% --port *} --port $running"
         echo "run.sh: $DEMO_PG_WHERE $what; make the DSN follow it with: $start" >&2
         return 1
       fi ;;
    4) what="did not answer within $seconds s (it took the connection and said nothing: a server"
       what+=" that hangs, or another program on that port; ORG_DB_CONNECT_TIMEOUT sets the limit)" ;;
    5) what="answered something that is not PostgreSQL (another program holds that port)" ;;
    6) echo "run.sh: $DEMO_PG_WHERE cannot be reached: the host name $DEMO_PG_HOST does not resolve;" \
         "correct Servername in $PWD/var/odbc/odbc.ini, or move again with: $start" >&2
       return 1 ;;
    7) echo "run.sh: $DEMO_PG_WHERE cannot be reached: no route to the host $DEMO_PG_HOST (its" \
         "network is unreachable); check the network, or Servername in $PWD/var/odbc/odbc.ini" >&2
       return 1 ;;
    *) what="could not be asked (postgresql-answers.py ended with status $status)" ;;
  esac
  # The start command is only for this checkout's own cluster: not for another host, nor for a
  # port that something else holds while the cluster runs on its own.
  if ! orgshift_demo_local_host; then
    echo "run.sh: $DEMO_PG_WHERE ${what/its cluster is not running: /}; that server is not this" \
      "machine's: start the database on $DEMO_PG_HOST, or correct Servername and Port in" \
      "$PWD/var/odbc/odbc.ini" >&2
    return 1
  fi
  if [ -n "$running" ] && [ "$running" != "$DEMO_PG_PORT" ]; then
    echo "run.sh: $DEMO_PG_WHERE $what; its cluster in $DEMO_PG_CLUSTER runs on port $running," \
      "not on the DSN's port $DEMO_PG_PORT (another program holds that port); make the DSN" \
      "follow the cluster with: ${DEMO_PG_START% --port *} --port $running" >&2
    return 1
  fi
  # A cluster of this checkout that runs and hangs is restarted, not started.
  if [ "$status" = 4 ] && [ -n "$running" ]; then
    echo "run.sh: $DEMO_PG_WHERE $what; restart its cluster with: $(orgshift_demo_restart)" >&2
    return 1
  fi
  echo "run.sh: $DEMO_PG_WHERE $what; start it with: $start" >&2
  return 1
}

# orgdb's login failed after the server's first answer: a login that did not end in time is
# said in run.sh's one line too (its server hangs, or a program that is not a whole server), and
# so is a login the server refused (it runs: starting it is not the way on).
orgshift_demo_login_failed() {
  local said="$1" again
  orgshift_demo_postgresql || return 0
  if [[ "$said" == *"refused the login"* ]]; then
    # A move killed while it copied closed the database on purpose: its own line says so.
    [ ! -s var/postgresql/closed ] || return 0
    again="$PWD/scripts/use-postgresql.sh"
    [ -z "$DEMO_PG_CLUSTER" ] || again="${DEMO_PG_START}"
    echo "run.sh: $DEMO_PG_WHERE runs but refused the login (its words are above): when the" \
      "password or the user is wrong, set the demo's login again with: $again; when there are" \
      "too many connections, end some or raise the server's or the role's connection limit" >&2
    return 0
  fi
  [[ "$said" == *"timeout expired"* ]] || return 0
  local running
  running="$(orgshift_demo_cluster_port || true)"
  if ! orgshift_demo_local_host || { [ -n "$running" ] && [ "$running" != "$DEMO_PG_PORT" ]; }; then
    echo "run.sh: $DEMO_PG_WHERE answered but did not finish the login within" \
      "$ORGSHIFT_LOGIN_LIMIT s (a server that hangs, or another program on that port; it is not" \
      "this checkout's cluster${running:+, which runs on port $running}): correct Servername and" \
      "Port in $PWD/var/odbc/odbc.ini, or see to that server" >&2
    return 0
  fi
  echo "run.sh: $DEMO_PG_WHERE answered but did not finish the login within $ORGSHIFT_LOGIN_LIMIT s" \
    "(a server that hangs; ORG_DB_CONNECT_TIMEOUT sets the limit); restart its cluster:" \
    "$(orgshift_demo_restart)" >&2
}

# A move into a database with LC_CTYPE C that was killed while it copied may leave "orgshift"
# closed (connection limit 0) and its record in var/postgresql/closed: the login is refused with
# "too many connections", and the move run again reopens the database and completes. Killed while
# it compared the copy, it leaves no database under that name (the earlier one waits whole as
# "orgshift_old", so that nobody writes into the unproven copy), which the move run again gives
# back. The limit is read from the server (as the service's login, from the database
# "postgres"), so that the line says which; when it cannot be read, the line says so.
orgshift_demo_move_interrupted() {
  [ -s var/postgresql/closed ] && orgshift_demo_postgresql || return 0
  local again="$PWD/scripts/use-postgresql.sh" user password limit state what
  [ -z "$DEMO_PG_CLUSTER" ] || again+=" --cluster-dir $DEMO_PG_CLUSTER --port $DEMO_PG_PORT"
  user="$(sed -n 's/^DB_USER=\(.*\)\r\?$/\1/Ip' var/www/orgshift_s.ini 2>/dev/null | tail -n 1 | tr -d '\r')"
  password="$(sed -n 's/^DB_PASSWORD=\(.*\)\r\?$/\1/Ip' var/www/orgshift_s.ini 2>/dev/null | tail -n 1 | tr -d '\r')"
  limit="$(printf '%s\n' "SELECT coalesce((SELECT datconnlimit::text FROM pg_database WHERE datname = :'db'), 'none');" |
    PGPASSWORD="$password" PGCONNECT_TIMEOUT="$ORGSHIFT_LOGIN_LIMIT" psql -X -At -w \
      -h "$DEMO_PG_HOST" -p "$DEMO_PG_PORT" -U "$user" -d postgres -v db="${DEMO_PG_DATABASE:-orgshift}" \
      2>/dev/null || true)"
  case "$limit" in
    0) state="and left the database closed to logins (connection limit 0)" what="reopen and complete" ;;
    none) state="and left no database named \"${DEMO_PG_DATABASE:-orgshift}\" (the earlier one waits whole as" \
          state+=" \"orgshift_old\")" what="give it its name back and complete" ;;
    -1 | [1-9]*) state="(the database is open: its connection limit is $limit)" what="complete" ;;
    *) state="and may have left the database closed to logins (connection limit 0; the limit could not" \
       state+=" be read)" what="reopen and complete" ;;
  esac
  echo "run.sh: a move of $DEMO_PG_WHERE was interrupted while it copied the data $state; nothing is" \
    "lost: run the move again, as root, to $what it: $again" >&2
}

orgshift_demo_restart() {
  local pgbin
  if [ -n "$DEMO_PG_CLUSTER" ]; then
    pgbin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
    echo "runuser -u postgres -- ${pgbin:-/usr/lib/postgresql/15/bin}/pg_ctl -D $DEMO_PG_CLUSTER restart -m fast"
  else
    echo "${DEMO_PG_START% start} restart"
  fi
}

orgshift_demo_setup() {
  local root bin var odbc_dir demo_dir db marker multiarch driver
  root="$(pwd)"
  bin="${BUILD_DIR:?BUILD_DIR is not set}/bin"
  var="$root/var"
  odbc_dir="$var/odbc"
  demo_dir="$var/demo"
  db="$demo_dir/orgshift.db"
  marker="$demo_dir/.created"

  mkdir -p "$odbc_dir" "$demo_dir"
  chmod 0700 "$demo_dir"

  if [ ! -f "$odbc_dir/odbcinst.ini" ] || [ ! -f "$odbc_dir/odbc.ini" ]; then
    multiarch="$(gcc -print-multiarch 2>/dev/null || true)"
    [ -n "$multiarch" ] || multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
    driver="/usr/lib/$multiarch/odbc/libsqlite3odbc.so"
    if [ ! -f "$driver" ]; then
      echo "demo: the SQLite ODBC driver is missing ($driver); install libsqliteodbc" >&2
      return 1
    fi
    printf '[SQLite3]\nDescription=SQLite3 ODBC driver\nDriver=%s\n' "$driver" \
      > "$odbc_dir/odbcinst.ini"
    printf '[orgshift_demo]\nDescription=orgshift demo database\nDriver=SQLite3\nDatabase=%s\nTimeout=5000\n' \
      "$db" > "$odbc_dir/odbc.ini"
  fi
  export ODBCSYSINI="$odbc_dir"
  export ODBCINI="$odbc_dir/odbc.ini"

  # A database exists already: bring its schema up to date (new tables; existing tables and rows
  # are left alone) where the service serves from, as its settings name it: the demo database,
  # or PostgreSQL after scripts/use-postgresql.sh. orgdb finds it the way orgdb make-admin does.
  if [ -f "$marker" ] || [ -f "$var/postgresql/dsn" ]; then
    local where=(--root "$var/www") line
    [ -f "$var/www/asp/orgshift/Server/SHIFTSRV.ini" ] || where=(--dsn orgshift_demo)
    orgshift_demo_database_answers || return 1
    local said status=0
    said="$(mktemp)"
    line="$("$bin/orgdb" apply "${where[@]}" 2>"$said")" || status=$?
    cat "$said" >&2
    ((status == 0)) || orgshift_demo_login_failed "$(cat "$said")"
    ((status == 0)) || orgshift_demo_move_interrupted
    rm -f "$said"
    ((status == 0)) || return 1
    echo "demo: using ${line#schema applied to }"
    return 0
  fi

  # A database without the marker is the remains of an interrupted creation: start afresh.
  rm -f "$db" "$db-journal" "$db-wal" "$db-shm"
  local password generated=0
  password="${ORG_DEMO_ADMIN_PASSWORD:-}"
  if [ -z "$password" ]; then
    # Eight letters and digits, the longest the user dialog accepts.
    while [ "${#password}" -lt 8 ]; do
      password+="$(head -c 64 /dev/urandom | LC_ALL=C tr -dc 'A-Za-z0-9')"
    done
    password="${password:0:8}"
    generated=1
  elif ! [[ "$password" =~ ^[A-Za-z0-9]{4,8}$ ]]; then
    echo "demo: ORG_DEMO_ADMIN_PASSWORD must be 4 to 8 letters and digits (the user dialog's rule)" >&2
    return 1
  fi
  (
    set -e
    umask 077
    if command -v sqlite3 >/dev/null; then
      sqlite3 "$db" 'PRAGMA journal_mode=WAL;' >/dev/null
    fi
    "$bin/orgdb" apply --dsn orgshift_demo
    ORG_DEMO_ADMIN_PASSWORD="$password" "$bin/orgdb" demo --dsn orgshift_demo
    "$bin/orgdb" copy-to-work --dsn orgshift_demo
  ) || { echo "demo: creating the demo database failed" >&2; return 1; }
  chmod 0600 "$db"
  ( umask 077; printf '%s' "$password" > "$var/admin-password" )
  chmod 0600 "$var/admin-password"
  : > "$marker"
  if [ "$generated" = 1 ]; then
    echo "demo: the demo administrator is \"admin\"; its generated password is in var/admin-password"
  fi
  echo "demo: created the demo database $db"
}

orgshift_demo_setup
