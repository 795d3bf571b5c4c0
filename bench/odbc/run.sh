#!/usr/bin/env bash
# Runs bench_odbc_connect on SQLite and a throwaway PostgreSQL cluster, first without the
# driver manager's pool (the baseline), then with it as the tests and deployments configure it.
#   bench/odbc/run.sh BUILD_DIR [PORT]
set -euo pipefail
build="$(cd "${1:?usage: run.sh BUILD_DIR [PORT]}" && pwd)"
port="${2:-55492}"
cluster="$build/bench-odbc-pgcluster"

source "$(dirname "$0")/../pg-env.sh"
ORGTEST_ODBC_POOLING=0 "$build/bin/bench_odbc_connect"
"$build/bin/bench_odbc_connect"
