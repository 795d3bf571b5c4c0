#!/usr/bin/env bash
# Runs the chart document benchmark on SQLite and on a throwaway PostgreSQL cluster.
#   bench/orgchart/run.sh BUILD_DIR [PORT]
set -euo pipefail
build="$(cd "${1:?usage: run.sh BUILD_DIR [PORT]}" && pwd)"
port="${2:-55493}"
cluster="$build/bench-chart-pgcluster"

source "$(dirname "$0")/../pg-env.sh"
export QT_QPA_PLATFORM=offscreen
"$build/bin/orgchart_bench"
