#!/usr/bin/env bash
# Installs what is missing, builds, creates the demo database (once) and starts the main job.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/bootstrap.sh
source scripts/demo.sh
