#!/usr/bin/env bash
# Moves ./run.sh's organisation service from the demo SQLite database to PostgreSQL:
#   scripts/use-postgresql.sh                              Debian's cluster 15/main (port 5432)
#   scripts/use-postgresql.sh --cluster-dir DIR --port N   a cluster of its own in DIR on port N
# Run it as root after a first ./run.sh (which builds orgdb and writes var/). It
#   - installs postgresql and odbc-postgresql when missing, creates and starts the cluster;
#   - creates the login role "orgshift" with a generated password, kept in
#     var/postgresql/password (mode 0600), and the UTF-8 database "orgshift" (code-point order);
#   - adds the driver "PostgreSQL Unicode" to var/odbc/odbcinst.ini and the DSN "orgshift" to
#     var/odbc/odbc.ini, applies the schema with orgdb and loads the demo organisation once
#     (the demo administrator keeps the password in var/admin-password);
#   - names the DSN in var/www/asp/orgshift/Server/SHIFTSRV.ini and DROPSRV.ini and the login
#     in var/www/orgshift_s.ini (DB_USER, DB_PASSWORD; mode 0600).
# The next ./run.sh serves from it. Everything that can fail is checked before anything of the
# checkout changes, and the service's settings change last, so a failure or an interruption at
# any step leaves ./run.sh on SQLite (or, once the settings are written, on PostgreSQL), and
# running the script again completes the move. Every file is replaced whole (written beside it,
# then renamed), the login is written before the DSN that needs it, and the mark of the demo
# data this checkout loaded is stored with that data, in the same transaction. The two web
# classes' settings switch together, by one rename of their folder. Running it again
# after a move keeps the password and the data; a database that folds more of the ids than the
# ASCII letters (an earlier move's with LC_CTYPE C.UTF-8, or one with an ICU default collation) is
# copied into one with C, and the earlier one kept as "orgshift_old". A
# database "orgshift" that holds this system's data from elsewhere (an earlier move whose var/
# was deleted) is left alone: the script says in one line how to start again.
set -euo pipefail
caller="$PWD"  # a relative --cluster-dir is taken from where the script was started
cd "$(dirname "$0")/.."
root="$PWD"

args=("$@")
cluster_dir="" port=""
while (($#)); do
  case "$1" in
    --cluster-dir) cluster_dir="${2:?}"; shift 2 ;;
    --port) port="${2:?}"; shift 2 ;;
    *) echo "usage: $0 [--cluster-dir DIR --port PORT]" >&2; exit 2 ;;
  esac
done
if [ -n "$cluster_dir" ] && ! [[ "$port" =~ ^[0-9]+$ ]]; then
  echo "use-postgresql: --cluster-dir needs --port (a port number)" >&2
  exit 2
fi
if [ -z "$cluster_dir" ] && [ -n "$port" ]; then
  echo "use-postgresql: --port needs --cluster-dir DIR (without both the script uses Debian's" \
    "cluster on its own port); give both, or neither" >&2
  exit 2
fi
[ -z "$cluster_dir" ] || [[ "$cluster_dir" = /* ]] || cluster_dir="$caller/$cluster_dir"
fail() { echo "use-postgresql: $*" >&2; exit 1; }
# The last words of a run that ends (fails, or is interrupted) after it started a cluster: the
# cluster keeps running, as the user may already use it, and the line names the command that stops
# it. A run that closed the database for its copy gives it back first (on_exit, below).
started="" stop_cmd="" copy_open=""
last_words() {
  local rc=$?
  [ -z "$copy_open" ] || on_exit "$rc"
  if ((rc != 0)) && [ -n "$started" ]; then
    echo "use-postgresql: the move did not complete, and the cluster this run started ($started)" \
      "is still running; if nothing else uses it, stop it with: $stop_cmd" >&2
  fi
  return 0
}

[ "$(id -u)" -eq 0 ] || fail "run it as root (it installs packages and acts as the postgres account)"
bin="${BUILD_DIR:-$root/build}/bin"
var="$root/var"
page="$var/www/asp/orgshift/Server"
[ -x "$bin/orgdb" ] && [ -f "$page/SHIFTSRV.ini" ] && [ -f "$page/DROPSRV.ini" ] &&
  [ -f "$var/admin-password" ] && [ -f "$var/odbc/odbcinst.ini" ] && [ -f "$var/odbc/odbc.ini" ] ||
  fail "run ./run.sh once first (it builds orgdb and creates var/), then stop it and run this again"

# A ./run.sh of this checkout that serves would keep serving with the login it read at its start
# while its settings switch to PostgreSQL: it would serve nothing. Its lock (var/run.lock) is held
# for the whole move, so that no run.sh starts either until the move is done; a server this starts
# does not inherit it ({move_lock_fd}>&-).
exec {move_lock_fd}>>"$var/run.lock"
if ! flock -n "$move_lock_fd"; then
  pid="$(head -n 1 "$var/run.pid" 2>/dev/null || true)"
  [[ "$pid" =~ ^[0-9]+$ ]] || pid=""
  # Starting this checkout's own cluster, stopped, on the port its DSN names changes no setting:
  # that needs no stop of ./run.sh, which serves again once the database is back.
  dsn_port="$(awk -F= -v dsn="$(head -n 1 "$var/postgresql/dsn" 2>/dev/null || echo orgshift)" '/^\[/ { in_s = ($0 == "[" dsn "]") } in_s && $1 == "Port" { print $2 }' \
    "$var/odbc/odbc.ini" 2>/dev/null || true)"
  if [ -n "$pid" ] && [ -n "$cluster_dir" ] && [ -f "$cluster_dir/PG_VERSION" ] &&
    [ "$(cat "$var/postgresql/cluster-dir" 2>/dev/null || true)" = "$cluster_dir" ] &&
    [ "$dsn_port" = "$port" ]; then
    pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
    if runuser -u postgres -- "$pgbin/pg_ctl" -D "$cluster_dir" status >/dev/null 2>&1; then
      echo "use-postgresql: the cluster in $cluster_dir runs already; nothing was changed"
      exit 0
    fi
    log="$cluster_dir/server.log"
    runuser -u postgres -- "$pgbin/pg_ctl" -D "$cluster_dir" -l "$log" -w \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$cluster_dir" \
      start >/dev/null 2>&1 {move_lock_fd}>&- ||
      fail "the cluster in $cluster_dir did not start on port $port; its log $log says:" \
        "$(grep -E 'FATAL|ERROR' "$log" 2>/dev/null | tail -n 1 || true)"
    echo "use-postgresql: started the cluster in $cluster_dir (port $port); ./run.sh (pid $pid)" \
      "serves from it again without a restart; nothing else was changed"
    exit 0
  fi
  [ -n "$pid" ] || fail "another ./run.sh or move of this checkout is running: let it end or stop" \
    "it first, then run this again; nothing was changed"
  fail "./run.sh of this checkout is running (pid $pid): stop it first (Ctrl-C in its terminal," \
    "or kill -TERM $pid), then run this again; nothing was changed"
fi

# A move killed while it copied leaves its record (var/postgresql/closed): the oid of the database
# it closed, the limit it had, and the cluster it is in (its port, "own" for a --cluster-dir or
# "debian" for Debian's cluster, and its data directory). Only a run against that cluster can give
# the database back; one against another would find no such database there, and leave the earlier
# one closed or unnamed while it moves. A record of two fields (an earlier version's) names no
# cluster and is taken as this run's.
closed_elsewhere() {
  local c_oid c_limit c_port c_how c_dir finish
  [ -s "$var/postgresql/closed" ] || return 0
  read -r c_oid c_limit c_port c_how c_dir <"$var/postgresql/closed" || true
  [[ "$c_port" =~ ^[0-9]+$ && "$c_how" =~ ^(own|debian)$ && -n "$c_dir" ]] || return 0
  if [ "$c_how" = own ]; then
    [ "$c_dir" = "$cluster_dir" ] && [ "$c_port" = "$port" ] && return 0
  elif [ -z "$cluster_dir" ]; then
    # Debian's cluster: its port and data directory are known once it is found.
    [ -z "${here_dir:-}" ] || { [ "$c_dir" = "$here_dir" ] && [ "$c_port" = "$port" ]; } && return 0
  fi
  finish="scripts/use-postgresql.sh"
  [ "$c_how" = debian ] || finish+=" --cluster-dir $c_dir --port $c_port"
  fail "a move into the cluster in $c_dir (port $c_port) was interrupted while it copied the data:" \
    "the database \"orgshift\" there waits, closed to logins or as \"orgshift_old\", for that move to" \
    "give it back; finish it first: $finish; then run this again; nothing was changed"
}
closed_elsewhere

missing=()
for p in postgresql odbc-postgresql; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
    {move_lock_fd}>&-
fi

# The cluster, and psql as its superuser over the local socket.
if [ -n "$cluster_dir" ]; then
  pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  socket_dir="$cluster_dir"
  if [ ! -f "$cluster_dir/PG_VERSION" ]; then
    # initdb builds the cluster beside DIR and one rename puts it in place once it is whole: a
    # run stopped inside initdb leaves only that folder, which the next run (and only it: the
    # name is this script's) removes and builds again. A DIR of the user's is never emptied.
    if [ -e "$cluster_dir" ]; then
      [ -d "$cluster_dir" ] && [ -z "$(ls -A "$cluster_dir")" ] ||
        fail "$cluster_dir is neither a cluster nor an empty folder: name a new folder with --cluster-dir"
      rmdir "$cluster_dir"
    fi
    building="${cluster_dir%/}.initdb-partial"
    rm -rf "$building"
    mkdir -p "$building"
    chown postgres "$building"
    chmod 0700 "$building"
    runuser -u postgres -- "$pgbin/initdb" -D "$building" -U postgres -E UTF8 --locale=C.UTF-8 \
      --auth-local=peer --auth-host=scram-sha-256 >/dev/null
    mv -T "$building" "$cluster_dir"
  fi
  if runuser -u postgres -- "$pgbin/pg_ctl" -D "$cluster_dir" status >/dev/null 2>&1; then
    # A running cluster keeps the port it started on (line 4 of its postmaster.pid).
    running_port=$(sed -n 4p "$cluster_dir/postmaster.pid" 2>/dev/null || true)
    [ -z "$running_port" ] || [ "$running_port" = "$port" ] ||
      fail "the cluster in $cluster_dir runs on port $running_port, not $port: give --port" \
        "$running_port, or stop it first (runuser -u postgres -- $pgbin/pg_ctl -D $cluster_dir stop)"
  else
    log="$cluster_dir/server.log"
    # Said from the start on: an interruption during the start is taken once that command ends.
    started="$cluster_dir, port $port"
    stop_cmd="runuser -u postgres -- $pgbin/pg_ctl -D $cluster_dir stop -m fast"
    trap 'last_words' EXIT
    trap 'exit 130' INT TERM HUP
    if ! runuser -u postgres -- "$pgbin/pg_ctl" -D "$cluster_dir" -l "$log" -w \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$cluster_dir" \
      start >/dev/null 2>&1 {move_lock_fd}>&-; then
      runuser -u postgres -- "$pgbin/pg_ctl" -D "$cluster_dir" status >/dev/null 2>&1 || started=""
      why=$(grep -E 'FATAL|ERROR' "$log" 2>/dev/null | tail -n 1 || true)
      hint=""
      case "$why" in
        *"Address already in use"*|*"could not bind"*|*"could not create any TCP/IP"*)
          hint="; port $port is in use by another program (or not yet free after a stop): wait a"
          hint+=" minute, or give another --port" ;;
      esac
      fail "the cluster in $cluster_dir did not start on port $port; its log $log says:" \
        "${why:-nothing}$hint"
    fi
    echo "use-postgresql: started the cluster in $cluster_dir (port $port)"
  fi
else
  socket_dir=/var/run/postgresql
  version=$(ls /usr/lib/postgresql | sort -V | tail -n 1)
  pg_lsclusters -h | awk -v v="$version" '$1 == v && $2 == "main"' | grep -q . ||
    pg_createcluster "$version" main >/dev/null {move_lock_fd}>&-
  port=$(pg_lsclusters -h | awk -v v="$version" '$1 == v && $2 == "main" { print $3 }')
  here_dir=$(pg_lsclusters -h | awk -v v="$version" '$1 == v && $2 == "main" { print $6 }')
  if ! pg_lsclusters -h | awk -v v="$version" '$1 == v && $2 == "main" { print $4 }' | grep -q online; then
    started="$version/main, port $port" stop_cmd="pg_ctlcluster $version main stop"
    trap 'last_words' EXIT
    trap 'exit 130' INT TERM HUP
    pg_ctlcluster "$version" main start {move_lock_fd}>&- ||
      { pg_lsclusters -h | awk -v v="$version" '$1 == v && $2 == "main" { print $4 }' | grep -q online ||
          started=""
        exit 1; }
    echo "use-postgresql: started the cluster $version/main (port $port)"
  fi
fi
psql_admin() {
  runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -h "$socket_dir" -p "$port" -d postgres "$@"
}
psql_orgshift() {  # as the superuser, in the database orgshift
  runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -h "$socket_dir" -p "$port" -d orgshift "$@"
}
# A cluster that runs but does not answer (a server that hangs) is said as such within the
# login limit (ORG_DB_CONNECT_TIMEOUT), instead of a wait without end in the steps below.
limit="${ORG_DB_CONNECT_TIMEOUT:-20}"
[[ "$limit" =~ ^[0-9]{1,5}$ ]] && ((10#$limit <= 86400)) || limit=20
answer=$(PGCONNECT_TIMEOUT=$((10#$limit)) psql_admin -c 'SELECT 1' 2>&1 >/dev/null || true)
if [[ "$answer" == *"timeout expired"* ]]; then
  restart="pg_ctlcluster ${version:-} main restart"
  [ -z "$cluster_dir" ] || restart="runuser -u postgres -- $pgbin/pg_ctl -D $cluster_dir restart -m fast"
  fail "the cluster ${cluster_dir:-${version:-}/main} runs but does not answer on port $port within" \
    "$((10#$limit)) s (a server that hangs); see its log, then restart it: $restart"
fi

# What can fail is checked before anything changes: the driver, and what the database holds.
multiarch="$(gcc -print-multiarch 2>/dev/null || dpkg-architecture -qDEB_HOST_MULTIARCH)"
driver="/usr/lib/$multiarch/odbc/psqlodbcw.so"
[ -f "$driver" ] || fail "the PostgreSQL ODBC driver $driver is missing (package odbc-postgresql)"
pgvar="$var/postgresql"
# The connection limit a copy (below) took from "orgshift", given back: at the copy's failure or
# interruption, and here for a run that was killed. The record names the database by its oid and
# the limit it had. Only the move's own limit is replaced: a limit set since by other hands stays
# as it is, a 0 too. The move's own 0 is told from another's by the catalog row's version (its
# xmin), kept beside the record in var/postgresql/closed-own ("OID closed@XMIN SIG" after the move
# closed it, "OID renamed@XMIN SIG" after its rename, "OID other" once other hands set the limit
# first); a record without it (an earlier version's, or a kill right after the close) takes any 0
# as the move's own. While the copy is compared, the earlier database waits as "orgshift_old" and no
# database has the name "orgshift" (so nobody writes into a copy that may yet be dropped): it gets
# its name back first, and the next run copies it again.
# A newer version whose owner, tablespace and rights changed was another's change of those, which
# carried the move's 0 along: the limit is still the move's own. The row's signature of them:
row_sig="md5(concat_ws('|', d.datdba, d.dattablespace, d.datallowconn, d.datacl::text))"
own_sql() {  # OID: an SQL condition on the pg_database row d, true while its limit is the move's own
  local o_oid token sig
  o_oid="" token="" sig=""
  [ -s "$pgvar/closed-own" ] && read -r o_oid token sig _ <"$pgvar/closed-own" || true
  [ "$o_oid" = "$1" ] || token=""
  [[ "$sig" =~ ^[0-9a-f]{32}$ ]] || sig=""
  case "$token" in
    closed@[0-9]*) # renamed by the move, which checked this version in the rename's transaction
      echo "(d.xmin::text = '${token#closed@}' OR d.datname = 'orgshift_old' OR $row_sig <> '$sig')" ;;
    renamed@[0-9]*) echo "(d.xmin::text = '${token#renamed@}' OR $row_sig <> '$sig')" ;;
    other) echo "false" ;;
    *) echo "true" ;;
  esac
}
reopen_database() {
  local oid limit state name
  [ -s "$pgvar/closed" ] || return 0
  read -r oid limit _ <"$pgvar/closed" || true
  # A record that is not whole was written before anything was closed.
  [[ "$oid" =~ ^[0-9]+$ && "$limit" =~ ^-?[0-9]+$ ]] || { rm -f "$pgvar/closed" "$pgvar/closed-own"; return 0; }
  # Whether the limit is the move's own is read before the rename back (which makes a new version).
  state=$(printf '%s\n' "DO \$\$ DECLARE own boolean; closed int; BEGIN
      SELECT $(own_sql "$oid"), d.datconnlimit INTO own, closed FROM pg_database d WHERE d.oid = $oid;
      IF NOT FOUND THEN RETURN; END IF;
      IF NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'orgshift')
        AND (SELECT oid FROM pg_database WHERE datname = 'orgshift_old') = $oid THEN
        PERFORM pg_terminate_backend(pid, 10000) FROM pg_stat_activity
          WHERE datname = 'orgshift_old' AND pid <> pg_backend_pid();
        ALTER DATABASE orgshift_old RENAME TO orgshift;
      END IF;
      IF closed = 0 AND own THEN
        EXECUTE format('ALTER DATABASE %I CONNECTION LIMIT $limit', (SELECT datname FROM pg_database WHERE oid = $oid));
      ELSIF closed = 0 AND $limit <> 0 THEN
        PERFORM set_config('orgshift.limit_kept', '1', false);
      END IF;
    END \$\$;" \
    "SELECT 'state|' || CASE
      WHEN NOT EXISTS (SELECT 1 FROM pg_database WHERE oid = $oid) THEN 'missing'
      WHEN NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'orgshift') THEN 'unnamed'
      WHEN current_setting('orgshift.limit_kept', true) = '1' THEN 'kept'
      WHEN $limit <> 0 AND (SELECT datconnlimit FROM pg_database WHERE oid = $oid) = 0 THEN 'closed'
      ELSE 'back' END || '|' || coalesce((SELECT datname FROM pg_database WHERE oid = $oid), '');" |
    psql_admin -At 2>/dev/null) || state=""
  state=${state#state|}
  name=${state#*|} state=${state%%|*}
  # The record goes only once the database it names is back: a database named "orgshift" (itself,
  # or the copy that took the name once the move stood), with its limit, or another's.
  case "$state" in
    back) rm -f "$pgvar/closed" "$pgvar/closed-own" ;;
    kept)
      rm -f "$pgvar/closed" "$pgvar/closed-own"
      echo "use-postgresql: the database \"$name\" keeps the connection limit 0 that other hands set" \
        "on it while the move ran (it had $limit before), and the service cannot log in to it; once it" \
        "may be opened: runuser -u postgres -- psql -h $socket_dir -p $port -d postgres -c" \
        "\"ALTER DATABASE $name CONNECTION LIMIT $limit\"; then run this again:" \
        "scripts/use-postgresql.sh${args[*]:+ ${args[*]}}" >&2
      return 1 ;;
    missing)
      echo "use-postgresql: the database an interrupted move closed (oid $oid) is not in the cluster" \
        "on port $port: run this again against the cluster of that move (with its --cluster-dir and" \
        "--port); if that database was dropped since, remove var/postgresql/closed, then run this" \
        "again" >&2
      return 1 ;;
    *)
      echo "use-postgresql: could not give the database \"orgshift\" its name and connection limit" \
        "back (oid and limit: $oid $limit); the next run of this script does" >&2
      return 1 ;;
  esac
}
closed_elsewhere
reopen_database || exit 1
db_exists=$(psql_admin -At -c "SELECT 1 FROM pg_database WHERE datname = 'orgshift'")
# Each table is read only once it is known to exist (a move interrupted before the schema's
# commit leaves a database without tables): PostgreSQL refuses a query naming a missing one.
read_orgshift() {  # TABLE QUERY: the query's answer, "" when the table does not exist
  local present
  present=$(psql_orgshift -At -c "SELECT 1 WHERE to_regclass('$1') IS NOT NULL") &&
    if [ "$present" = 1 ]; then psql_orgshift -At -c "$2"; fi ||
    fail "cannot read the database \"orgshift\" on port $port"
}
holds_data="" loaded_by=""
if [ "$db_exists" = 1 ]; then
  holds_data=$(read_orgshift t_user "SELECT 1 WHERE EXISTS (SELECT 1 FROM t_user)")
  loaded_by=$(read_orgshift orgdb_demo "SELECT loaded_by FROM orgdb_demo")
fi
# Data this checkout loaded is kept: the demo's load stores this checkout's mark with the data
# (.demo-loaded: an earlier version's marker). Data from elsewhere would come with
# administrators whose passwords this checkout does not know.
mark=""
[ -s "$pgvar/checkout" ] && mark=$(cat "$pgvar/checkout")
ours=""
[ -f "$pgvar/.demo-loaded" ] && ours=1
while IFS= read -r line; do
  [ -n "$mark" ] && [ "$line" = "$mark" ] && ours=1
done <<< "$loaded_by"
if [ "$holds_data" = 1 ] && [ -z "$ours" ]; then
  fail "the database \"orgshift\" on port $port already holds this system's data from an" \
    "earlier move (its passwords are not those of var/); to start again with the demo, drop it" \
    "and run this again: runuser -u postgres -- dropdb -h $socket_dir -p $port orgshift &&" \
    "scripts/use-postgresql.sh${args[*]:+ ${args[*]}}"
fi

replace_file() {  # FILE MODE: standard input becomes FILE whole, mode MODE, or nothing changes
  ( umask 077; cat > "$1.new" ) && chmod "$2" "$1.new" && mv "$1.new" "$1"
}
random_text() {  # N letters and digits
  local out=""
  while [ "${#out}" -lt "$1" ]; do
    out+="$(head -c 64 /dev/urandom | LC_ALL=C tr -dc 'A-Za-z0-9')"
  done
  printf '%s' "${out:0:$1}"
}

# The login role with a generated password (letters and digits), and this checkout's mark for
# the demo data it loads, both kept for the next runs.
mkdir -p "$pgvar"
chmod 0700 "$pgvar"
[ -s "$pgvar/password" ] || random_text 24 | replace_file "$pgvar/password" 0600
[ -s "$pgvar/checkout" ] || random_text 32 | replace_file "$pgvar/checkout" 0600
chmod 0600 "$pgvar/password"
password=$(cat "$pgvar/password")
mark=$(cat "$pgvar/checkout")
# The password travels on psql's standard input, never on a command line.
role_exists=$(psql_admin -At -c "SELECT 1 FROM pg_roles WHERE rolname = 'orgshift'")
if [ "$role_exists" != 1 ]; then
  psql_admin -c "CREATE ROLE orgshift LOGIN"
fi
printf '%s\n' "\\set pw '$password'" "ALTER ROLE orgshift PASSWORD :'pw';" | psql_admin
create_database() {  # NAME [OWNER TABLESPACE]: UTF-8, code-point order, owned by the login role
  # Character classes of "C": ids compare as the system defines (ASCII letters in any case).
  # The libc provider: a cluster whose template0 has ICU as its default collation's provider
  # would otherwise hand it down, and ICU folds full-width letters whatever LC_CTYPE says.
  runuser -u postgres -- createdb -h "$socket_dir" -p "$port" -E UTF8 --locale=C.UTF-8 \
    --lc-ctype=C --locale-provider=libc -T template0 -O "${2:-orgshift}" ${3:+-D "$3"} "$1"
}
if [ "$db_exists" != 1 ]; then
  create_database orgshift
fi

# The driver and the DSN in run.sh's ODBC files (a DSN "orgshift" from an earlier run is replaced).
mode_of() { stat -c %a "$1"; }
grep -q '^\[PostgreSQL Unicode\]' "$var/odbc/odbcinst.ini" ||
  { cat "$var/odbc/odbcinst.ini"
    printf '\n[PostgreSQL Unicode]\nDescription=PostgreSQL ODBC driver (Unicode)\nDriver=%s\n' "$driver"
  } | replace_file "$var/odbc/odbcinst.ini" "$(mode_of "$var/odbc/odbcinst.ini")"
{ awk '/^\[/ { skip = ($0 == "[orgshift]") } !skip' "$var/odbc/odbc.ini"
  printf '\n[orgshift]\nDescription=orgshift on PostgreSQL\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=%s\nDatabase=orgshift\nSSLmode=disable\npqopt=gssencmode=disable\n' "$port"
} | replace_file "$var/odbc/odbc.ini" "$(mode_of "$var/odbc/odbc.ini")"
export ODBCSYSINI="$var/odbc" ODBCINI="$var/odbc/odbc.ini"

# A database that folds more of the ids than the ASCII letters (LC_CTYPE C.UTF-8, or an ICU
# default collation, as earlier moves or other hands made it: "ＴＡＲＯ" and "ｔａｒｏ" would be one
# user; the service and orgdb refuse it) is carried over into one that folds only those, and the
# names are swapped. Whether it folds is asked of the database itself, by the question orgdb and
# the service ask (citext must exist to be asked). While it is copied no client but the cluster's
# superusers can reach "orgshift" (its connection limit is 0, its sessions are ended); the limit
# it had is recorded in var/postgresql/closed and given back on any failure or interruption, or by
# the next run after a kill. The earlier database then gives up its name ("orgshift_old"), and the
# copy takes it only once it is proven against the earlier database as that left it (what a
# superuser changed meanwhile included): the same rows and large objects, the same schema with
# its privileges, and the same database itself (owner, tablespace, rights, ALTER DATABASE/ROLE ...
# SET, comment). Until then no database is named "orgshift", so nobody writes into the unproven
# copy, and a difference, a failure or an interruption gives the earlier database its name back.
# So "orgshift" holds what it held: a run stopped at any step leaves at most an unproven copy
# under a name only this checkout uses (the mark in it), which the next run drops and makes
# again. The earlier database is kept as "orgshift_old".
copy="orgshift_c_${mark,,}" folds=0
table_digests() {  # DATABASE: "schema.table|rows|digest of the sorted rows" for every table,
  # then the sequences, then the large objects (each one's oid, owner, rights, comment and bytes)
  printf '%s\n' "SET datestyle = ISO, YMD; SET intervalstyle = postgres; SET timezone = UTC;" \
    "SET extra_float_digits = 3; SET bytea_output = hex;" \
    "SELECT format('SELECT %L || ''|'' || count(*) || ''|'' || coalesce(md5(string_agg(md5(orgshift_row::text),
        '''' ORDER BY md5(orgshift_row::text) COLLATE \"C\")), '''') FROM %I.%I AS orgshift_row',
      schemaname || '.' || tablename, schemaname, tablename) FROM pg_tables
    WHERE schemaname NOT IN ('pg_catalog', 'information_schema')
    ORDER BY schemaname COLLATE \"C\", tablename COLLATE \"C\" \\gexec" \
    "SELECT schemaname || '.' || sequencename || '|' || coalesce(last_value::text, '') FROM pg_sequences
    ORDER BY schemaname COLLATE \"C\", sequencename COLLATE \"C\";" \
    "SELECT 'large objects|' || count(*) || '|' || coalesce(md5(string_agg(format('%s|%s|%L|%L|%s', oid,
        pg_get_userbyid(lomowner), lomacl, obj_description(oid, 'pg_largeobject'), md5(lo_get(oid))),
        ',' ORDER BY oid)), '') FROM pg_largeobject_metadata;" |
    runuser -u postgres -- psql -X -q -At -v ON_ERROR_STOP=1 -h "$socket_dir" -p "$port" -d "$1"
}
# What a database is beside its contents, names aside: its owner, tablespace, privileges, own
# settings (ALTER DATABASE or ALTER ROLE ... IN DATABASE ... SET) and comment, one line each.
database_sql="SELECT x FROM (
  SELECT 1 AS k, 'owner|' || pg_get_userbyid(datdba) || '|tablespace|' || t.spcname || '|acl|'
      || coalesce((SELECT string_agg(a::text, ',' ORDER BY a::text COLLATE \"C\") FROM unnest(datacl) a), '-') AS x
    FROM pg_database d JOIN pg_tablespace t ON t.oid = d.dattablespace WHERE d.datname = :'db'
  UNION ALL
  SELECT 2, CASE s.setrole WHEN 0 THEN '' ELSE pg_get_userbyid(s.setrole) END || '|' || s.setconfig::text
    FROM pg_db_role_setting s JOIN pg_database d ON d.oid = s.setdatabase WHERE d.datname = :'db'
  UNION ALL
  SELECT 3, 'comment|' || coalesce(shobj_description(oid, 'pg_database'), '')
    FROM pg_database WHERE datname = :'db') t
ORDER BY k, x COLLATE \"C\";"
database_settings() {  # DATABASE
  printf '%s\n' "$database_sql" | psql_admin -At -v db="$1"
}
# Its schema with every privilege, comment and index, as pg_dump prints it (without the lines
# that differ from one dump to the next).
database_schema() {  # DATABASE
  runuser -u postgres -- pg_dump -h "$socket_dir" -p "$port" --schema-only "$1" |
    grep -v -E '^(--|\\(un)?restrict )' | md5sum
}
if [ "$db_exists" = 1 ]; then
  has_citext=$(psql_orgshift -At -c "SELECT 1 FROM pg_extension WHERE extname = 'citext'")
  # As the schema would make it: by the database's owner (citext is a trusted extension).
  [ "$has_citext" = 1 ] ||
    psql_orgshift -c "SET ROLE orgshift" -c "CREATE EXTENSION IF NOT EXISTS citext" -c "RESET ROLE"
  ORGDB_PASSWORD="$password" "$bin/orgdb" compare-ids --dsn orgshift --user orgshift >/dev/null 2>&1 ||
    folds=$?
  case "$folds" in
    0 | 3) ;;  # compares as the system does; folds more
    *) ORGDB_PASSWORD="$password" "$bin/orgdb" compare-ids --dsn orgshift --user orgshift >&2 || true
       fail "cannot ask the database \"orgshift\" on port $port how it compares the user ids" \
         "(above); nothing of the checkout was switched: run this again once it answers" ;;
  esac
fi
# A transaction prepared for a two-phase commit in "orgshift" keeps its locks and its place in
# the database until it is committed or rolled back: the copy would lack its writes, and the
# database cannot be renamed. Only a session in that database (its owner's or a superuser's) can
# end it, so the move names it and the two ways to end it: at the start, and whenever a step of
# the copy fails while one is pending (one prepared just before the rename makes that fail).
prepared_refusal() {  # DATABASE: the words that refuse its pending prepared transactions, "" if none
  local pending
  pending=$(printf '%s\n' "SELECT string_agg(format('%L (prepared %s by %s; to end it: %s \"%s\" or %s \"%s\")', gid,
      to_char(prepared, 'YYYY-MM-DD HH24:MI:SS TZ'), owner, :'how_to', 'COMMIT PREPARED ' || quote_literal(gid),
      :'how_to', 'ROLLBACK PREPARED ' || quote_literal(gid)), ', ' ORDER BY prepared)
    FROM pg_prepared_xacts WHERE database = :'xact_db';" |
    psql_admin -At -v xact_db="$1" -v how_to="runuser -u postgres -- psql -h $socket_dir -p $port -d $1 -c" \
      2>/dev/null) || pending=""
  [ -z "$pending" ] ||
    echo "the database \"$1\" holds a prepared transaction that is neither committed nor rolled back:" \
      "$pending; commit it, or roll it back, then run this again: scripts/use-postgresql.sh${args[*]:+ ${args[*]}}"
}
# At the end of a run that closed the database: a failure with prepared transactions pending says
# them (unless its own words did), and the database gets its name and limit back.
prepared_said=""
on_exit() {  # RC
  local rc=$1 db why
  if ((rc != 0)) && [ -z "$prepared_said" ]; then
    for db in orgshift orgshift_old; do
      why=$(prepared_refusal "$db")
      [ -z "$why" ] || echo "use-postgresql: $why" >&2
    done
  fi
  reopen_database || true
}
if [ "$db_exists" = 1 ] && [ "$folds" = 3 ]; then
  why=$(prepared_refusal orgshift)
  [ -z "$why" ] ||
    fail "the database \"orgshift\" is to be copied into one with LC_CTYPE C, but $why; nothing was changed"
  old_exists=$(psql_admin -At -c "SELECT 1 FROM pg_database WHERE datname = 'orgshift_old'")
  kind=$(psql_admin -At -c "SELECT 'LC_CTYPE ' || datctype || CASE datlocprovider WHEN 'i'
    THEN ', collation by ICU' ELSE '' END FROM pg_database WHERE datname = 'orgshift'")
  [ "$old_exists" != 1 ] ||
    fail "the database \"orgshift\" on port $port ($kind) is to be copied into one with LC_CTYPE C," \
      "but the name it would be kept under is taken: rename or drop \"orgshift_old\" (runuser -u" \
      "postgres -- dropdb -h $socket_dir -p $port orgshift_old), then run this again:" \
      "scripts/use-postgresql.sh${args[*]:+ ${args[*]}}"
  echo "use-postgresql: the database \"orgshift\" ($kind) takes \"ＴＡＲＯ\" and \"ｔａｒｏ\" for" \
    "one user: copying its data into one with LC_CTYPE C"
  # Closed first, its limit recorded before it changes: the record names the database by its
  # oid, which the swap keeps.
  closing=$(psql_admin -At -F ' ' -c "SELECT oid, datconnlimit FROM pg_database WHERE datname = 'orgshift'")
  [[ "$closing" =~ ^([0-9]+)\ (-?[0-9]+)$ ]] || fail "cannot read the connection limit of \"orgshift\""
  oid=${BASH_REMATCH[1]} limit=${BASH_REMATCH[2]}
  rm -f "$pgvar/closed-own"
  printf '%s\n' "$closing $port ${cluster_dir:+own}${cluster_dir:-debian} ${cluster_dir:-$here_dir}" |
    replace_file "$pgvar/closed" 0600
  copy_open=1
  trap 'last_words' EXIT
  trap 'exit 130' INT TERM HUP
  # The version of the catalog row that holds the move's own 0, read in the transaction that
  # makes it: a 0 that other hands set again meanwhile is a newer one, and stays.
  closed_row=$(psql_admin -At -F ' ' -c "ALTER DATABASE orgshift CONNECTION LIMIT 0;
    SELECT d.xmin, $row_sig FROM pg_database d WHERE d.oid = $oid")
  [[ "$closed_row" =~ ^([0-9]+)\ ([0-9a-f]{32})$ ]] || fail "cannot read the version of \"orgshift\" it closed"
  closed_xmin=${BASH_REMATCH[1]} closed_sig=${BASH_REMATCH[2]}
  printf '%s\n' "$oid closed@$closed_xmin $closed_sig" | replace_file "$pgvar/closed-own" 0600
  psql_admin -c "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE datname = 'orgshift'
      AND backend_type = 'client backend' AND pid <> pg_backend_pid()" >/dev/null
  psql_admin -c "SET client_min_messages = warning" -c "DROP DATABASE IF EXISTS $copy WITH (FORCE)"
  # The copy has the original's owner and tablespace (a DBA's choice, which the service's login
  # must not gain), and its rights.
  place=$(psql_admin -At -c "SELECT pg_get_userbyid(datdba) || '|' || t.spcname
    FROM pg_database d JOIN pg_tablespace t ON t.oid = d.dattablespace WHERE d.datname = 'orgshift'")
  [[ "$place" =~ ^([^|]+)\|([^|]+)$ ]] || fail "cannot read the owner and tablespace of \"orgshift\""
  create_database "$copy" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
  # The copy is closed as well until it is proven, and gets the rights of the original.
  printf '%s\n' "ALTER DATABASE $copy CONNECTION LIMIT 0;" \
    "SELECT format('REVOKE ALL ON DATABASE %I FROM PUBLIC, %I', '$copy', pg_get_userbyid(datdba))
       FROM pg_database WHERE datname = 'orgshift' AND datacl IS NOT NULL
     UNION ALL
     SELECT format('GRANT %s ON DATABASE %I TO %s%s', a.privilege_type, '$copy',
         CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE quote_ident(pg_get_userbyid(a.grantee)) END,
         CASE WHEN a.is_grantable THEN ' WITH GRANT OPTION' ELSE '' END)
       FROM pg_database d, aclexplode(d.datacl) a WHERE d.datname = 'orgshift' \\gexec" | psql_admin
  runuser -u postgres -- pg_dump -h "$socket_dir" -p "$port" orgshift |
    runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 --single-transaction -h "$socket_dir" \
      -p "$port" -d "$copy" >/dev/null
  # The database's own settings (ALTER DATABASE ... SET, ALTER ROLE ... IN DATABASE ... SET) and
  # its comment, which a dump of its contents does not carry: the settings' rows are copied as
  # they are stored, so that every value (a quoted search_path too) stays exactly what it was.
  printf '%s\n' "BEGIN;" \
    "INSERT INTO pg_db_role_setting (setdatabase, setrole, setconfig)
       SELECT c.oid, s.setrole, s.setconfig FROM pg_db_role_setting s, pg_database o, pg_database c
       WHERE o.datname = 'orgshift' AND c.datname = :'copy' AND s.setdatabase = o.oid;" \
    "SELECT format('COMMENT ON DATABASE %I IS %L', :'copy', shobj_description(oid, 'pg_database'))
       FROM pg_database WHERE datname = 'orgshift' AND shobj_description(oid, 'pg_database') IS NOT NULL
     \\gexec" "COMMIT;" | psql_admin -v copy="$copy" >/dev/null
  again="run this again: scripts/use-postgresql.sh${args[*]:+ ${args[*]}}"
  others=$(psql_admin -At -c "SELECT string_agg(format('%s (pid %s)', usename, pid), ', ')
    FROM pg_stat_activity WHERE datname = 'orgshift' AND backend_type = 'client backend'
      AND pid <> pg_backend_pid()")
  in_use="sessions of a superuser are connected to the database \"orgshift\" (${others:-}): end"
  in_use+=" them (SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = 'orgshift'),"
  in_use+=" then $again; \"orgshift\" is unchanged and open again"
  [ -z "$others" ] || fail "the copy is whole, but $in_use"
  refuse_prepared() {  # at the swap: a prepared transaction pending in "orgshift" is said as such
    local why
    why=$(prepared_refusal orgshift)
    [ -z "$why" ] || { prepared_said=1; fail "the copy is whole, but $why; \"orgshift\" is unchanged and open again"; }
  }
  refuse_prepared
  # The earlier database gives up its name, still closed. Whatever a superuser (whom the limit
  # does not keep out) changed in it before that, from any database, is in "orgshift_old" now,
  # where nobody is left connected: the copy is proven against it as it finally is, and only then
  # takes the name. Until then no database is named "orgshift", so nothing is written into a copy
  # that a difference (the EXIT trap, or the next run after a kill) would leave unused.
  # The rename checks, in its own transaction, that the row still holds the move's own 0, and
  # reads the version it makes; once other hands changed the row, that is recorded first. Whether
  # they did is read from the row itself, never from the words of a failure (those may quote this
  # very statement, whatever made it fail).
  mine="(d.xmin::text = '$closed_xmin' OR $row_sig <> '$closed_sig')"
  renamed_xmin=""
  swap_err=$(psql_admin -At -c "DO \$\$ BEGIN
      IF NOT (SELECT $mine FROM pg_database d WHERE d.oid = $oid) THEN
        RAISE EXCEPTION 'changed by other hands';
      END IF; END \$\$;
    ALTER DATABASE orgshift RENAME TO orgshift_old;
    SELECT 'renamed@' || xmin FROM pg_database WHERE oid = $oid;" 2>&1) &&
    [[ "$swap_err" =~ (^|$'\n')renamed@([0-9]+)$ ]] && renamed_xmin=${BASH_REMATCH[2]}
  if [ -z "$renamed_xmin" ] && [ "$(psql_admin -At -c "SELECT NOT $mine FROM pg_database d
      WHERE d.oid = $oid AND d.datname = 'orgshift'" 2>/dev/null)" = t ]; then
    printf '%s\n' "$oid other" | replace_file "$pgvar/closed-own" 0600
    swap_err=$(psql_admin -c "ALTER DATABASE orgshift RENAME TO orgshift_old" 2>&1) && renamed_xmin=other
  fi
  [ -n "$renamed_xmin" ] ||
    { refuse_prepared
      fail "the copy is whole, but the database \"orgshift\" could not be renamed ($swap_err);" \
        "\"orgshift\" is unchanged and open again: $again"; }
  [ "$renamed_xmin" = other ] ||
    printf '%s\n' "$oid renamed@$renamed_xmin $closed_sig" | replace_file "$pgvar/closed-own" 0600
  psql_admin -c "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity
    WHERE datname = 'orgshift_old' AND pid <> pg_backend_pid()" >/dev/null
  unchanged="\"orgshift\" is unchanged and open again: $again"
  # Each side is read whole before it is compared: a read that fails stops the move (and gives
  # the name back) instead of comparing two empty answers. One command substitution per command:
  # bash cannot run the interrupt trap while it parses a second one of the same command.
  was=$(table_digests orgshift_old)
  is=$(table_digests "$copy")
  [ -n "$was" ] && [ "$was" = "$is" ] ||
    fail "the copy of the database \"orgshift\" does not hold what it holds (a superuser's" \
      "session wrote to it while it was copied?); $unchanged"
  was=$(database_settings orgshift_old)
  is=$(database_settings "$copy")
  [ -n "$was" ] && [ "$was" = "$is" ] ||
    fail "the copy of the database \"orgshift\" does not have its settings (its owner, tablespace," \
      "privileges, ALTER DATABASE or ALTER ROLE ... IN DATABASE ... SET, or its comment, changed" \
      "while it was copied?); $unchanged"
  was=$(database_schema orgshift_old)
  is=$(database_schema "$copy")
  [ -n "$was" ] && [ "$was" = "$is" ] ||
    fail "the copy of the database \"orgshift\" does not have its schema (a table, an index, a" \
      "privilege or a comment changed while it was copied?); $unchanged"
  # One transaction makes the move stand: the copy takes the name, and each database gets back the
  # limit the move took, unless other hands set one meanwhile (on the earlier database, the one
  # then named "orgshift"; a 0 too: its row is then not the version the rename made): that one
  # stays, and the copy, now the served database, takes it too.
  kept=$(psql_admin -At -c "DO \$\$ DECLARE kept int; own boolean; BEGIN
      SELECT d.datconnlimit, d.datconnlimit = 0 AND (d.xmin::text = '$renamed_xmin' OR $row_sig <> '$closed_sig')
        INTO STRICT kept, own FROM pg_database d WHERE d.oid = $oid;
      EXECUTE format('ALTER DATABASE %I RENAME TO orgshift', '$copy');
      EXECUTE format('ALTER DATABASE orgshift CONNECTION LIMIT %s', CASE WHEN own THEN $limit ELSE kept END);
      IF own THEN EXECUTE format('ALTER DATABASE orgshift_old CONNECTION LIMIT %s', $limit);
      ELSE PERFORM set_config('orgshift.limit_kept', kept::text, false); END IF;
    END \$\$" -c "SELECT current_setting('orgshift.limit_kept', true)")
  rm -f "$pgvar/closed" "$pgvar/closed-own"
  copy_open=""
  [ -n "$started" ] || trap - EXIT INT TERM HUP
  # Another's 0 keeps the service's login out as well: the move stops there, until it is opened.
  [ "$kept" != 0 ] || [ "$limit" = 0 ] ||
    fail "the data is in the database \"orgshift\" with LC_CTYPE C, but the connection limit 0 that other" \
      "hands set on it while it was copied stays (it had $limit before the move), and the service cannot" \
      "log in to it; once it may be opened: runuser -u postgres -- psql -h $socket_dir -p $port -d" \
      "postgres -c \"ALTER DATABASE orgshift CONNECTION LIMIT $limit\"; then $again"
  [ -z "$kept" ] || [ "$kept" = "$limit" ] ||
    echo "use-postgresql: the connection limit $kept that other hands set on the database \"orgshift\"" \
      "while it was copied stays, on the copy now served too (it had $limit before the move)"
  echo "use-postgresql: the data is in the database \"orgshift\" with LC_CTYPE C; the earlier one is" \
    "kept as \"orgshift_old\" (once you no longer need it: runuser -u postgres -- dropdb -h" \
    "$socket_dir -p $port orgshift_old)"
fi

# The schema, and the demo organisation once with this checkout's mark (each one transaction).
# The staging copy follows the demo's load; its marker says it is done (a copy made again
# before the service uses the database changes nothing).
export ORGDB_PASSWORD="$password"
"$bin/orgdb" apply --dsn orgshift --user orgshift >/dev/null
if [ "$holds_data" = 1 ]; then
  echo "use-postgresql: the database \"orgshift\" keeps the data this checkout moved there before"
else
  rm -f "$pgvar/.work-copied"
  ORG_DEMO_ADMIN_PASSWORD="$(cat "$var/admin-password")" ORG_DEMO_LOADED_BY="$mark" \
    "$bin/orgdb" demo --dsn orgshift --user orgshift >/dev/null
fi
if [ ! -f "$pgvar/.work-copied" ]; then
  "$bin/orgdb" copy-to-work --dsn orgshift --user orgshift >/dev/null
  : | replace_file "$pgvar/.work-copied" 0600
fi

# The settings, last, each file replaced whole: first the host's login (SQLite ignores it), so
# that no moment names the PostgreSQL DSN without it; then the DSN of the web classes.
set_keys() {  # FILE MODE KEY VALUE...: in a key=value file with CRLF or LF lines
  local file=$1 mode=$2 eol=$'\n' drop="" k
  shift 2
  [ -f "$file" ] && grep -q $'\r$' "$file" && eol=$'\r\n'
  for ((k = 1; k < $#; k += 2)); do drop+="${drop:+|}${!k}"; done
  { if [ -f "$file" ]; then grep -v -i -E "^($drop)=" "$file" || true; fi
    while (($#)); do printf '%s=%s%s' "$1" "$2" "$eol"; shift 2; done
  } | replace_file "$file" "$mode"
}
set_keys "$var/www/orgshift_s.ini" 0600 DB_USER orgshift DB_PASSWORD "$password"
# Both web classes switch in one step, so that no moment (and no stopped move) leaves one on each
# database: their folder's copy takes the new DSN, and one rename exchanges the two folders.
rm -rf "$page.new"
cp -a "$page" "$page.new"
set_keys "$page.new/SHIFTSRV.ini" "$(mode_of "$page/SHIFTSRV.ini")" LOCAL_DB_DSN orgshift
set_keys "$page.new/DROPSRV.ini" "$(mode_of "$page/DROPSRV.ini")" LOCAL_DB_DSN orgshift
/usr/bin/python3 - "$page.new" "$page" <<'PY'
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
if libc.renameat2(AT_FDCWD, os.fsencode(sys.argv[1]), AT_FDCWD, os.fsencode(sys.argv[2]),
                  RENAME_EXCHANGE) != 0:
    sys.exit("use-postgresql: cannot exchange %s and %s: %s"
             % (sys.argv[1], sys.argv[2], os.strerror(ctypes.get_errno())))
PY
rm -rf "$page.new"
printf '%s\n' orgshift | replace_file "$pgvar/dsn" 0644
# ./run.sh names the cluster to start when it finds the database stopped.
if [ -n "$cluster_dir" ]; then printf '%s\n' "$cluster_dir" | replace_file "$pgvar/cluster-dir" 0644; else rm -f "$pgvar/cluster-dir"; fi

echo "use-postgresql: database \"orgshift\" on 127.0.0.1:$port (DSN orgshift, user orgshift," \
  "password in var/postgresql/password); ./run.sh now serves from it"
