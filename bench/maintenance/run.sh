#!/usr/bin/env bash
# Runs the maintenance benchmark on SQLite and on a throwaway PostgreSQL cluster.
#   bench/maintenance/run.sh BUILD_DIR [PORT]
set -euo pipefail
build="$(cd "${1:?usage: run.sh BUILD_DIR [PORT]}" && pwd)"
port="${2:-55491}"
cluster="$build/bench-maint-pgcluster"

source "$(dirname "$0")/../pg-env.sh"
"$build/bin/maintenance_bench"
