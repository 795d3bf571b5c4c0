#!/usr/bin/env bash
# Two ./run.sh of one checkout started at the same moment: exactly one passes run.sh's
# single-run check (scripts/single-run.sh, sourced as run.sh sources it), the other says that
# another run.sh is running and exits 1. Many rounds, each released at once from a barrier;
# the winner's var/run.pid goes with it, and the next round's pair meets a free checkout.
#   run-together.sh SOURCE_DIR
set -uo pipefail
source "$(dirname "$0")/sandbox.sh"
src=$1
work=$(mktemp -d -t orgshift-together-XXXXXX)
pids=()
cleanup() {
  for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

checkout="$work/checkout"
mkdir -p "$checkout"
listen="127.0.0.1:$(free_port)"
ftp_port=$(free_port)

# A contender: waits at its start FIFO, runs the check, says "passed" and holds the checkout
# until its release FIFO is opened.
contender() {  # N
  mkfifo "$work/start$1" "$work/release$1"
  (cd "$checkout" && exec bash -c 'read -r _ < "$1"; listen=$3 ftp_port=$4
    source "$5/scripts/single-run.sh"; echo passed; read -r _ < "$2"' _ \
    "$work/start$1" "$work/release$1" "$listen" "$ftp_port" "$src") >"$work/out$1" 2>&1 &
  pids[$1]=$!
}

for round in $(seq 1 20); do
  rm -f "$work"/start* "$work"/release* "$work"/out*
  contender 1
  contender 2
  # Opening a FIFO for writing waits until its reader has opened it: both wait, then both go.
  exec 3>"$work/start1" 4>"$work/start2"
  echo go >&3
  echo go >&4
  exec 3>&- 4>&-
  # Until each has passed or ended.
  for n in 1 2; do
    while ! grep -q passed "$work/out$n" && kill -0 "${pids[$n]}" 2>/dev/null; do sleep 0.01; done
  done
  passed=0
  for n in 1 2; do
    if grep -q passed "$work/out$n"; then
      passed=$((passed + 1))
    else
      wait "${pids[$n]}"
      status=$?
      [ "$status" = 1 ] || fail "round $round: the refused run exited with $status"
      grep -q "run.sh: another ./run.sh of this checkout is running" "$work/out$n" ||
        { fail "round $round: the refused run did not say why:"; cat "$work/out$n"; }
    fi
  done
  [ "$passed" = 1 ] || fail "round $round: $passed of two run.sh started together passed"
  for n in 1 2; do
    if kill -0 "${pids[$n]}" 2>/dev/null; then
      echo >"$work/release$n"
      wait "${pids[$n]}"
    fi
  done
  [ ! -e "$checkout/var/run.pid" ] || fail "round $round: var/run.pid remains after the run"
  ((failures)) && break
done
((failures)) || echo "20 rounds: one of two run.sh started together passed each time"
exit $((failures > 0))
