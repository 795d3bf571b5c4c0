#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. The tests start the servers they need
# (the PostgreSQL cluster through a CTest fixture, on a free port per run; FTP, SMTP, HTTP and
# proxy servers inside the tests) and stop them afterwards.
#   ./test.sh [--sanitize | --tsan] [ctest arguments...]
#   --sanitize   build with AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/
#                and run the tests there (any finding fails its test)
#   --tsan       build with ThreadSanitizer in build-tsan/ and run the tests there
# Further arguments go to ctest, e.g. ./test.sh -L unit.
set -euo pipefail
cd "$(dirname "$0")"
CMAKE_EXTRA_ARGS=()
case "${1:-}" in
  --sanitize)
    shift
    BUILD_DIR="${BUILD_DIR:-$PWD/build-sanitize}"
    CMAKE_EXTRA_ARGS=(-DORG_SANITIZE=address,undefined)
    ;;
  --tsan)
    shift
    BUILD_DIR="${BUILD_DIR:-$PWD/build-tsan}"
    CMAKE_EXTRA_ARGS=(-DORG_SANITIZE=thread)
    ;;
esac
source scripts/bootstrap.sh
ctest --test-dir "$BUILD_DIR" -j "$(nproc)" --output-on-failure --timeout 600 "$@"
