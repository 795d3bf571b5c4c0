#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), then configures and builds.
# Sourced by run.sh and test.sh; BUILD_DIR is left set for the caller, CMAKE_EXTRA_ARGS (an
# array, when set) is added to the configure step, BUILD_TARGETS (an array, when set) limits the
# build to those targets (run.sh builds only what it runs; test.sh builds everything).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  unixodbc unixodbc-dev libsqliteodbc odbc-postgresql sqlite3 libsqlite3-dev
  postgresql postgresql-contrib
  libcpp-httplib-dev libcurl4-openssl-dev libsodium-dev libjemalloc-dev
  qt6-base-dev qt6-translations-l10n fonts-ipafont-gothic xvfb
  python3-pyftpdlib python3-aiosmtpd faketime curl vsftpd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  ${CMAKE_EXTRA_ARGS[@]+"${CMAKE_EXTRA_ARGS[@]}"} >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" \
  ${BUILD_TARGETS[@]+--target "${BUILD_TARGETS[@]}"}
