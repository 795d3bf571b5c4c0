#!/usr/bin/env bash
# Runs the statistics chain benchmark on SQLite and on a throwaway PostgreSQL cluster.
#   bench/statistics/run.sh BUILD_DIR [PORT] [ROWS]
set -euo pipefail
build="$(cd "${1:?usage: run.sh BUILD_DIR [PORT] [ROWS]}" && pwd)"
port="${2:-55447}"
rows="${3:-1000000}"
cluster="$build/bench-pgcluster"

source "$(dirname "$0")/../pg-env.sh"
"$build/bin/statistics_bench" "$rows"
