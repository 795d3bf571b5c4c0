# Sourced by the benchmark scripts: the test environment for the build in $build, and a
# throwaway PostgreSQL cluster on $port in $cluster, stopped when the script exits.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export ORGTEST_BIN_DIR="$build/bin"
export ORGTEST_WORK_DIR="$build/benchwork"
export ORGTEST_PG_HOST=127.0.0.1 ORGTEST_PG_PORT="$port" ORGTEST_PG_USER=postgres
export ORGTEST_PG_PASSWORD="${ORGTEST_PG_PASSWORD:-orgtest}"
mkdir -p "$ORGTEST_WORK_DIR"

bash "$root/tests/support/pg-cluster.sh" start "$port" "$cluster"
trap 'bash "$root/tests/support/pg-cluster.sh" stop "$port" "$cluster"' EXIT
