#!/usr/bin/env bash
# Runs the log-maintenance benchmark on SQLite and on a throwaway PostgreSQL cluster.
#   bench/logs/run.sh BUILD_DIR [PORT] [LOGIN_ROWS] [READS] [READ_KEYS] [FILES] [LOGIN_ROUNDS]
set -euo pipefail
build="$(cd "${1:?usage: run.sh BUILD_DIR [PORT] [LOGIN_ROWS] [READS] [READ_KEYS] [FILES] [LOGIN_ROUNDS]}" && pwd)"
port="${2:-55448}"
cluster="$build/bench-pgcluster-logs"

source "$(dirname "$0")/../pg-env.sh"
"$build/bin/logs_bench" "${3:-1000000}" "${4:-1000000}" "${5:-100000}" "${6:-100000}" "${7:-3}"
