#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. The tests start the servers they need
# (the PostgreSQL cluster through a CTest fixture, on a free port per run; FTP, SMTP, HTTP and
# proxy servers inside the tests) and stop them afterwards.
#   ./test.sh [--sanitize | --tsan] [ctest arguments...]
#   (nothing)    the whole suite, then the AddressSanitizer and UndefinedBehaviorSanitizer build
#                in build-sanitize/ over the unit and document tests, then the ThreadSanitizer
#                build in build-tsan/ over every test that starts a thread (label threads), both
#                built while the suite runs (their output in build/sanitizer-builds.log): the CI
#                run (.ci/run); ORG_SKIP_SANITIZE=1 leaves the sanitizer parts out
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
echo "== installed and built after ${SECONDS} s"

sanitizers=0
if ((full_run)) && [ "${ORG_SKIP_SANITIZE:-0}" != 1 ]; then
  sanitizers=1
  # The sanitizer trees build while the main tests run: those wait on servers, peers and timers
  # most of the time, and the builds take the processor time they leave, at a low priority so
  # that a test's own work comes first. Each tree builds only what its run below needs.
  sanitizer_log="$BUILD_DIR/sanitizer-builds.log"
  set -m  # the builds in a process group of their own, which a failed main run ends whole
  (
    renice -n 15 -p "$BASHPID" >/dev/null
    BUILD_DIR="$PWD/build-sanitize" CMAKE_EXTRA_ARGS=(-DORG_SANITIZE=address,undefined)
    BUILD_TARGETS=(tier_unit_document)
    source scripts/bootstrap.sh
    BUILD_DIR="$PWD/build-tsan" CMAKE_EXTRA_ARGS=(-DORG_SANITIZE=thread) BUILD_TARGETS=(tier_threads)
    source scripts/bootstrap.sh
  ) >"$sanitizer_log" 2>&1 &
  builds=$!
  set +m
  trap 'kill -- -"$builds" 2>/dev/null || true' EXIT
fi

ctest --test-dir "$BUILD_DIR" -j "$(nproc)" --output-on-failure --timeout 600 "$@"
echo "== the main suite ended after ${SECONDS} s of this run"

if ((sanitizers)); then
  if ! wait "$builds"; then
    trap - EXIT
    tail -n 60 "$sanitizer_log"
    echo "the sanitizer builds failed (the whole output: $sanitizer_log)"
    exit 1
  fi
  trap - EXIT
  echo "== the sanitizer trees were built after ${SECONDS} s of this run"
  # A finding fails its test, and so the run. The other tiers stay out to keep the run's time
  # in bounds; ./test.sh --sanitize runs them all.
  echo "== AddressSanitizer and UndefinedBehaviorSanitizer: unit and document tests"
  ctest --test-dir "$PWD/build-sanitize" -j "$(nproc)" --output-on-failure --timeout 600 -L 'unit|document'

  # Every test that starts a thread: the server's workers, the login guard, the HTTP engine and
  # its signal thread, the documents' engines on their workers. A report fails its test.
  echo "== ThreadSanitizer: every test that starts a thread"
  ctest --test-dir "$PWD/build-tsan" -j "$(nproc)" --output-on-failure --timeout 600 -L threads
  echo "== the sanitizer runs ended after ${SECONDS} s of this run"
fi
