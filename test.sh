#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. The tests start the servers they need
# (the PostgreSQL cluster through a CTest fixture, on a free port per run; FTP, SMTP, HTTP and
# proxy servers inside the tests) and stop them afterwards.
#   ./test.sh [--sanitize | --tsan] [ctest arguments...]
#   (nothing)    the whole suite, then the AddressSanitizer and UndefinedBehaviorSanitizer build
#                in build-sanitize/ over the unit and document tests, then the ThreadSanitizer
#                build in build-tsan/ over every test that starts a thread (label threads): the
#                CI run (.ci/run); ORG_SKIP_SANITIZE=1 leaves the sanitizer parts out
#   --sanitize   build with AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/
#                and run the tests there (any finding fails its test)
#   --tsan       build with ThreadSanitizer in build-tsan/ and run the tests there (any report
#                fails its test)
# Further arguments go to ctest, e.g. ./test.sh -L unit (only that run, no sanitizer part).
set -euo pipefail
cd "$(dirname "$0")"
CMAKE_EXTRA_ARGS=()
full_run=0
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
  "")
    full_run=1
    ;;
esac
source scripts/bootstrap.sh
ctest --test-dir "$BUILD_DIR" -j "$(nproc)" --output-on-failure --timeout 600 "$@"

if ((full_run)) && [ "${ORG_SKIP_SANITIZE:-0}" != 1 ]; then
  # A finding fails its test, and so the run. The other tiers stay out to keep the run's time
  # in bounds; ./test.sh --sanitize runs them all.
  echo "== AddressSanitizer and UndefinedBehaviorSanitizer: unit and document tests"
  BUILD_DIR="$PWD/build-sanitize"
  CMAKE_EXTRA_ARGS=(-DORG_SANITIZE=address,undefined)
  source scripts/bootstrap.sh
  ctest --test-dir "$BUILD_DIR" -j "$(nproc)" --output-on-failure --timeout 600 -L 'unit|document'

  # Every test that starts a thread: the server's workers, the login guard, the HTTP engine and
  # its signal thread, the documents' engines on their workers. A report fails its test.
  echo "== ThreadSanitizer: every test that starts a thread"
  BUILD_DIR="$PWD/build-tsan"
  CMAKE_EXTRA_ARGS=(-DORG_SANITIZE=thread)
  source scripts/bootstrap.sh
  ctest --test-dir "$BUILD_DIR" -j "$(nproc)" --output-on-failure --timeout 600 -L threads
fi
