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
# checkout changes, and the service's settings change last, so a failure leaves ./run.sh on
# SQLite and running the script again completes the move. Running it again after a move keeps
# the password and the data. A database "orgshift" that holds this system's data from elsewhere
# (an earlier move whose var/ was deleted) is left alone: the script says in one line how to
# start again.
set -euo pipefail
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
  echo "use-postgresql: --cluster-dir needs --port" >&2
  exit 2
fi
fail() { echo "use-postgresql: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "run it as root (it installs packages and acts as the postgres account)"
bin="${BUILD_DIR:-$root/build}/bin"
var="$root/var"
page="$var/www/asp/orgshift/Server"
[ -x "$bin/orgdb" ] && [ -f "$page/SHIFTSRV.ini" ] && [ -f "$page/DROPSRV.ini" ] &&
  [ -f "$var/admin-password" ] && [ -f "$var/odbc/odbcinst.ini" ] && [ -f "$var/odbc/odbc.ini" ] ||
  fail "run ./run.sh once first (it builds orgdb and creates var/), then stop it and run this again"

missing=()
for p in postgresql odbc-postgresql; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The cluster, and psql as its superuser over the local socket.
if [ -n "$cluster_dir" ]; then
  pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  socket_dir="$cluster_dir"
  if [ ! -f "$cluster_dir/PG_VERSION" ]; then
    mkdir -p "$cluster_dir"
    chown postgres "$cluster_dir"
    chmod 0700 "$cluster_dir"
    runuser -u postgres -- "$pgbin/initdb" -D "$cluster_dir" -U postgres -E UTF8 --locale=C.UTF-8 \
      --auth-local=peer --auth-host=scram-sha-256 >/dev/null
  fi
  if ! runuser -u postgres -- "$pgbin/pg_ctl" -D "$cluster_dir" status >/dev/null 2>&1; then
    runuser -u postgres -- "$pgbin/pg_ctl" -D "$cluster_dir" -l "$cluster_dir/server.log" -w \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$cluster_dir" \
      start >/dev/null
    echo "use-postgresql: started the cluster in $cluster_dir (port $port)"
  fi
else
  socket_dir=/var/run/postgresql
  version=$(ls /usr/lib/postgresql | sort -V | tail -n 1)
  pg_lsclusters -h | awk -v v="$version" '$1 == v && $2 == "main"' | grep -q . ||
    pg_createcluster "$version" main >/dev/null
  port=$(pg_lsclusters -h | awk -v v="$version" '$1 == v && $2 == "main" { print $3 }')
  pg_lsclusters -h | awk -v v="$version" '$1 == v && $2 == "main" { print $4 }' | grep -q online ||
    { pg_ctlcluster "$version" main start && echo "use-postgresql: started the cluster $version/main (port $port)"; }
fi
psql_admin() {
  runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -h "$socket_dir" -p "$port" -d postgres "$@"
}
psql_orgshift() {  # as the superuser, in the database orgshift
  runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -h "$socket_dir" -p "$port" -d orgshift "$@"
}

# What can fail is checked before anything changes: the driver, and what the database holds.
multiarch="$(gcc -print-multiarch 2>/dev/null || dpkg-architecture -qDEB_HOST_MULTIARCH)"
driver="/usr/lib/$multiarch/odbc/psqlodbcw.so"
[ -f "$driver" ] || fail "the PostgreSQL ODBC driver $driver is missing (package odbc-postgresql)"
pgvar="$var/postgresql"
db_exists=$(psql_admin -At -c "SELECT 1 FROM pg_database WHERE datname = 'orgshift'")
holds_data=""
if [ "$db_exists" = 1 ]; then
  holds_data=$(psql_orgshift -At -c \
    "SELECT 1 WHERE to_regclass('t_user') IS NOT NULL AND EXISTS (SELECT 1 FROM t_user)" 2>/dev/null ||
    fail "cannot read the database \"orgshift\" on port $port")
fi
# Data this checkout loaded is kept; data from elsewhere would come with administrators whose
# passwords this checkout does not know.
if [ "$holds_data" = 1 ] && [ ! -f "$pgvar/.demo-loaded" ]; then
  fail "the database \"orgshift\" on port $port already holds this system's data from an" \
    "earlier move (its passwords are not those of var/); to start again with the demo, drop it" \
    "and run this again: runuser -u postgres -- dropdb -h $socket_dir -p $port orgshift &&" \
    "scripts/use-postgresql.sh${args[*]:+ ${args[*]}}"
fi

# The login role with a generated password (letters and digits), kept for the next runs.
mkdir -p "$pgvar"
chmod 0700 "$pgvar"
if [ ! -s "$pgvar/password" ]; then
  password=""
  while [ "${#password}" -lt 24 ]; do
    password+="$(head -c 64 /dev/urandom | LC_ALL=C tr -dc 'A-Za-z0-9')"
  done
  ( umask 077; printf '%s' "${password:0:24}" > "$pgvar/password" )
fi
chmod 0600 "$pgvar/password"
password=$(cat "$pgvar/password")
# The password travels on psql's standard input, never on a command line.
if [ "$(psql_admin -At -c "SELECT 1 FROM pg_roles WHERE rolname = 'orgshift'")" != 1 ]; then
  psql_admin -c "CREATE ROLE orgshift LOGIN"
fi
printf '%s\n' "\\set pw '$password'" "ALTER ROLE orgshift PASSWORD :'pw';" | psql_admin
if [ "$db_exists" != 1 ]; then
  runuser -u postgres -- createdb -h "$socket_dir" -p "$port" -E UTF8 --locale=C.UTF-8 \
    -T template0 -O orgshift orgshift
fi

# The driver and the DSN in run.sh's ODBC files (a DSN "orgshift" from an earlier run is replaced).
grep -q '^\[PostgreSQL Unicode\]' "$var/odbc/odbcinst.ini" ||
  printf '\n[PostgreSQL Unicode]\nDescription=PostgreSQL ODBC driver (Unicode)\nDriver=%s\n' \
    "$driver" >> "$var/odbc/odbcinst.ini"
awk '/^\[/ { skip = ($0 == "[orgshift]") } !skip' "$var/odbc/odbc.ini" > "$var/odbc/odbc.ini.new"
printf '\n[orgshift]\nDescription=orgshift on PostgreSQL\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=%s\nDatabase=orgshift\nSSLmode=disable\npqopt=gssencmode=disable\n' \
  "$port" >> "$var/odbc/odbc.ini.new"
mv "$var/odbc/odbc.ini.new" "$var/odbc/odbc.ini"
export ODBCSYSINI="$var/odbc" ODBCINI="$var/odbc/odbc.ini"

# The schema, and the demo organisation once (each step is one transaction, and a marker says
# it is done, so a run that stopped between them is completed by the next).
export ORGDB_PASSWORD="$password"
"$bin/orgdb" apply --dsn orgshift --user orgshift >/dev/null
if [ "$holds_data" = 1 ]; then
  echo "use-postgresql: the database \"orgshift\" keeps the data this checkout moved there before"
else
  rm -f "$pgvar/.demo-loaded" "$pgvar/.work-copied"
  ORG_DEMO_ADMIN_PASSWORD="$(cat "$var/admin-password")" "$bin/orgdb" demo --dsn orgshift --user orgshift >/dev/null
  : > "$pgvar/.demo-loaded"
fi
if [ ! -f "$pgvar/.work-copied" ]; then
  "$bin/orgdb" copy-to-work --dsn orgshift --user orgshift >/dev/null
  : > "$pgvar/.work-copied"
fi

# The settings, last: the DSN for the web classes, the login for the host (kept mode 0600).
set_key() {  # FILE KEY VALUE, in a key=value file with CRLF or LF lines
  local file=$1 key=$2 value=$3 eol=$'\n'
  [ -f "$file" ] && grep -q $'\r$' "$file" && eol=$'\r\n'
  [ -f "$file" ] || ( umask 077; : > "$file" )
  { grep -v -i "^$key=" "$file" || true; printf '%s=%s%s' "$key" "$value" "$eol"; } > "$file.new"
  chmod --reference="$file" "$file.new"
  mv "$file.new" "$file"
}
set_key "$page/SHIFTSRV.ini" LOCAL_DB_DSN orgshift
set_key "$page/DROPSRV.ini" LOCAL_DB_DSN orgshift
set_key "$var/www/orgshift_s.ini" DB_USER orgshift
set_key "$var/www/orgshift_s.ini" DB_PASSWORD "$password"
chmod 0600 "$var/www/orgshift_s.ini"
printf '%s\n' orgshift > "$pgvar/dsn"
# ./run.sh names the cluster to start when it finds the database stopped.
if [ -n "$cluster_dir" ]; then printf '%s\n' "$cluster_dir" > "$pgvar/cluster-dir"; else rm -f "$pgvar/cluster-dir"; fi

echo "use-postgresql: database \"orgshift\" on 127.0.0.1:$port (DSN orgshift, user orgshift," \
  "password in var/postgresql/password); ./run.sh now serves from it"
