#!/usr/bin/env bash
# The database that ./run.sh's organisation service serves from, for the batch examples of
# README.md: the demo's SQLite file, or PostgreSQL after scripts/use-postgresql.sh, as the
# service's own settings name it (var/www/asp/orgshift/Server/SHIFTSRV.ini, var/www/orgshift_s.ini),
# so that the examples follow a move as the service does. From any folder:
#   scripts/demo-db.sh settings   the LOCAL_DB_DSN, LOCAL_DB_USER and LOCAL_DB_PASSWORD lines of a
#                                 <family>_conf.ini (SQLite ignores user and password: "demo")
#   scripts/demo-db.sh sql [SQL]  runs SQL (or standard input) there; rows as "a|b", as sqlite3
set -euo pipefail
var="$(cd "$(dirname "$0")/.." && pwd)/var"
page="$var/www/asp/orgshift/Server"

key() {  # FILE KEY: the value of KEY= in a key=value file (CRLF or LF lines); empty when none
  [ -f "$1" ] || return 0
  awk -v k="$2" '{ sub(/\r$/, "") }
    index(toupper($0), toupper(k) "=") == 1 { v = substr($0, length(k) + 2) } END { print v }' "$1"
}
dsn_key() {  # KEY: its value in the service's DSN section of var/odbc/odbc.ini
  awk -F= -v s="[$dsn]" -v k="$1" '/^\[/ { in_s = ($0 == s) } in_s && $1 == k { print $2 }' \
    "$var/odbc/odbc.ini"
}

dsn="$(key "$page/SHIFTSRV.ini" LOCAL_DB_DSN)"
[ -n "$dsn" ] || { echo "demo-db: no LOCAL_DB_DSN in $page/SHIFTSRV.ini: run ./run.sh once first" >&2; exit 1; }
driver="$(dsn_key Driver)"
case "$driver" in
  PostgreSQL*) kind=postgresql ;;
  *) kind=sqlite ;;
esac

case "${1:-}" in
  settings)
    if [ "$kind" = postgresql ]; then
      printf 'LOCAL_DB_DSN=%s\nLOCAL_DB_USER=%s\nLOCAL_DB_PASSWORD=%s\n' "$dsn" \
        "$(key "$var/www/orgshift_s.ini" DB_USER)" "$(key "$var/www/orgshift_s.ini" DB_PASSWORD)"
    else
      printf 'LOCAL_DB_DSN=%s\nLOCAL_DB_USER=demo\nLOCAL_DB_PASSWORD=demo\n' "$dsn"
    fi
    ;;
  sql)
    shift
    if (($#)); then sql="$1"; else sql="$(cat)"; fi
    if [ "$kind" = postgresql ]; then
      # The password travels in the environment, never on a command line.
      printf '%s\n' "$sql" | PGPASSWORD="$(key "$var/www/orgshift_s.ini" DB_PASSWORD)" \
        psql -X -q -A -t -F '|' -v ON_ERROR_STOP=1 -h "$(dsn_key Servername)" -p "$(dsn_key Port)" \
        -U "$(key "$var/www/orgshift_s.ini" DB_USER)" -d "$(dsn_key Database)"
    else
      printf '%s\n' "$sql" | sqlite3 "$(dsn_key Database)"
    fi
    ;;
  *)
    echo "usage: scripts/demo-db.sh settings | sql [SQL]" >&2
    exit 2
    ;;
esac
