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

# After scripts/use-postgresql.sh: true when the PostgreSQL server of the service's DSN answers a
# client's first message within ORG_DB_CONNECT_TIMEOUT seconds (20 by default: the limit orgdb
# and the service put on their logins). Otherwise says in one line which database it tried, what
# happened (nothing listens; no answer in time; an answer that is not PostgreSQL's) and the
# command that starts its cluster (after a reboot, a cluster of one's own is not started again
# by itself).
orgshift_demo_database_answers() {
  local dsn ini=var/odbc/odbc.ini host port database user start version seconds status=0 what
  dsn="$(head -n 1 var/postgresql/dsn 2>/dev/null)" || return 0
  grep -qi "^LOCAL_DB_DSN=$dsn"$'\r'"\?$" var/www/asp/orgshift/Server/SHIFTSRV.ini 2>/dev/null || return 0
  dsn_key() { awk -F= -v s="[$dsn]" -v k="$1" '/^\[/ { in_s = ($0 == s) } in_s && $1 == k { print $2 }' "$ini"; }
  host="$(dsn_key Servername)" port="$(dsn_key Port)" database="$(dsn_key Database)"
  [ -n "$host" ] && [ -n "$port" ] || return 0
  user="$(awk -F= '$1 == "DB_USER" { print $2 }' var/www/orgshift_s.ini 2>/dev/null)"
  seconds="${ORG_DB_CONNECT_TIMEOUT:-20}"
  [[ "$seconds" =~ ^[0-9]+$ ]] && [ "$seconds" -gt 0 ] || seconds=20
  /usr/bin/python3 scripts/postgresql-answers.py "$host" "$port" "$seconds" "${user:-orgshift}" \
    "${database:-orgshift}" || status=$?
  case "$status" in
    0) return 0 ;;
    3) what="does not answer (its cluster is not running: nothing listens on that port)" ;;
    4) what="did not answer within $seconds s (it took the connection and said nothing: a server"
       what+=" that hangs, or another program on that port; ORG_DB_CONNECT_TIMEOUT sets the limit)" ;;
    5) what="answered something that is not PostgreSQL (another program holds that port)" ;;
    *) what="could not be asked (postgresql-answers.py ended with status $status)" ;;
  esac
  if [ -s var/postgresql/cluster-dir ]; then
    start="scripts/use-postgresql.sh --cluster-dir $(cat var/postgresql/cluster-dir) --port $port"
  else
    version="$(ls /usr/lib/postgresql 2>/dev/null | sort -V | tail -n 1)"
    start="pg_ctlcluster ${version:-15} main start"
  fi
  echo "run.sh: the PostgreSQL database of the DSN $dsn on $host:$port $what; start it with: $start" >&2
  return 1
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
    line="$("$bin/orgdb" apply "${where[@]}")" || return 1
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
