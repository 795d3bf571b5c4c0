#!/usr/bin/env bash
# The systemd units of scripts/schedule/ load as written (paths put in for the checkout's), and the
# cron line runs the same chain as the service.
#   schedule-units.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze"; exit 77; }
source "$(dirname "$0")/sandbox.sh"
sandbox_create "$1" "$2"
trap 'rm -rf "$SANDBOX_WORK"' EXIT
mkdir -p "$SANDBOX/var/qelta" "$SANDBOX_WORK/units"
for f in orgshift-qelta.service orgshift-qelta.timer; do
  sed "s|/srv/orgshift|$SANDBOX|g" "$1/scripts/schedule/$f" > "$SANDBOX_WORK/units/$f"
done
systemd-analyze verify "$SANDBOX_WORK/units/orgshift-qelta.service" "$SANDBOX_WORK/units/orgshift-qelta.timer"
service=$(sed -n 's|^ExecStart=||p' "$1/scripts/schedule/orgshift-qelta.service")
cron=$(grep -o '/srv/orgshift/scripts/schedule/run-chain.sh.*' "$1/scripts/schedule/orgshift-qelta.cron")
[ "$service" = "$cron" ] || { echo "the cron line runs \"$cron\", the service \"$service\""; exit 1; }
echo "units load; cron and service run the same chain"
