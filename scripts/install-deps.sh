#!/usr/bin/env bash
# Installs the Debian packages the build (and, with "test", the test suite) needs.
# Idempotent and quiet when everything is present.
set -euo pipefail

pkgs=(build-essential cmake ninja-build pkg-config libboost1.81-dev libssl-dev zlib1g-dev
      nlohmann-json3-dev libfmt-dev libsqlite3-dev libmariadb-dev openssl libcurl4-openssl-dev)
if [ "${1:-}" = "test" ] || [ "${1:-}" = "bench" ]; then
  pkgs+=(libgtest-dev libgmock-dev libcurl4-openssl-dev mariadb-server mariadb-client sqlite3 curl)
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
