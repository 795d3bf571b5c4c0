#!/usr/bin/env bash
# Runs bench_odbc_connect on SQLite and a throwaway PostgreSQL cluster, first without the
# driver manager's pool (the baseline), then with it as the tests and deployments configure it.
#   bench/odbc/run.sh BUILD_DIR [PORT]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh BUILD_DIR [PORT]}" && pwd)"
port="${2:-55492}"
cluster="$build/bench-odbc-pgcluster"

export ORGTEST_WORK_DIR="$build/benchwork"
export ORGTEST_PG_HOST=127.0.0.1 ORGTEST_PG_PORT="$port" ORGTEST_PG_USER=postgres
export ORGTEST_PG_PASSWORD="${ORGTEST_PG_PASSWORD:-orgtest}"
mkdir -p "$ORGTEST_WORK_DIR"

bash "$root/tests/support/pg-cluster.sh" start "$port" "$cluster"
trap 'bash "$root/tests/support/pg-cluster.sh" stop "$port" "$cluster"' EXIT
ORGTEST_ODBC_POOLING=0 "$build/bin/bench_odbc_connect"
"$build/bin/bench_odbc_connect"
