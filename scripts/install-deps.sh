#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing,
# so that a machine which has them all needs no network. With --bench, only
# what the benchmarks need besides the build: PostgreSQL 15, the server
# benchmarks' peer.
set -euo pipefail
packages=(cmake ninja-build g++ make libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
          libicu-dev libsqlite3-dev libfltk1.3-dev xvfb xauth xdotool
          fonts-liberation clang libclang-rt-14-dev sqlite3)
if [ "${1:-}" = "--bench" ]; then
  packages=(postgresql)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
