#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. The tests start the servers they need
# (the PostgreSQL cluster through a CTest fixture; FTP, SMTP, HTTP and proxy servers inside the
# tests) and stop them afterwards.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/bootstrap.sh
ctest --test-dir "$BUILD_DIR" -j "$(nproc)" --output-on-failure --timeout 600 "$@"
