#!/usr/bin/env bash
# The folder tool's listing and transfer benchmarks against curl and ls on the same data.
#   bench/filedrop/run.sh BUILD_DIR [--transfers-only|--small-files]
set -euo pipefail
build="$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)"
export QT_QPA_PLATFORM=offscreen
export ORGTEST_SOURCE_DIR="$(cd "$(dirname "$0")/../.." && pwd)"
export ORGTEST_WORK_DIR="$build/bench-filedrop"
mkdir -p "$ORGTEST_WORK_DIR"
"$build/bin/filedrop_bench" "${@:2}"
