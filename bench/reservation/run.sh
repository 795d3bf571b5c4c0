#!/usr/bin/env bash
# Runs the reservation and presence benchmark on SQLite and on a throwaway PostgreSQL cluster.
#   bench/reservation/run.sh BUILD_DIR [PORT] [RESERVATIONS] [SCHEDULES]
set -euo pipefail
build="$(cd "${1:?usage: run.sh BUILD_DIR [PORT] [RESERVATIONS] [SCHEDULES]}" && pwd)"
port="${2:-55448}"
reservations="${3:-5000}"
schedules="${4:-20000}"
cluster="$build/bench-pgcluster-reservation"

source "$(dirname "$0")/../pg-env.sh"
"$build/bin/reservation_bench" "$reservations" "$schedules"
