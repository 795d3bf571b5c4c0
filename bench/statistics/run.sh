#!/usr/bin/env bash
# Runs the statistics chain benchmark on SQLite and on a throwaway PostgreSQL cluster.
#   bench/statistics/run.sh BUILD_DIR [PORT] [ROWS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh BUILD_DIR [PORT] [ROWS]}" && pwd)"
port="${2:-55447}"
rows="${3:-1000000}"
cluster="$build/bench-pgcluster"

export ORGTEST_BIN_DIR="$build/bin"
export ORGTEST_WORK_DIR="$build/benchwork"
export ORGTEST_PG_HOST=127.0.0.1 ORGTEST_PG_PORT="$port" ORGTEST_PG_USER=postgres
export ORGTEST_PG_PASSWORD="${ORGTEST_PG_PASSWORD:-orgtest}"
mkdir -p "$ORGTEST_WORK_DIR"

bash "$root/tests/support/pg-cluster.sh" start "$port" "$cluster"
trap 'bash "$root/tests/support/pg-cluster.sh" stop "$port" "$cluster"' EXIT
"$build/bin/statistics_bench" "$rows"
