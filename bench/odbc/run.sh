#!/usr/bin/env bash
# Runs bench_odbc_connect on SQLite and a throwaway PostgreSQL cluster, without and with the
# connections the ODBC layer keeps, then bench_odbc_login_turn (PostgreSQL logins one at a time
# against side by side).
#   bench/odbc/run.sh BUILD_DIR [PORT]
set -euo pipefail
build="$(cd "${1:?usage: run.sh BUILD_DIR [PORT]}" && pwd)"
port="${2:-55492}"
cluster="$build/bench-odbc-pgcluster"

source "$(dirname "$0")/../pg-env.sh"
"$build/bin/bench_odbc_connect"
"$build/bin/bench_odbc_login_turn"
