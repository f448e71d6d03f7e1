#!/usr/bin/env bash
# Installs the Debian packages the build (and, with "test", the test suite) needs.
# Idempotent and quiet when everything is present.
set -euo pipefail

pkgs=(build-essential cmake ninja-build ccache pkg-config libboost1.81-dev libssl-dev zlib1g-dev
      nlohmann-json3-dev libfmt-dev libsqlite3-dev libmariadb-dev openssl libcurl4-openssl-dev)
if [ "${1:-}" = "test" ] || [ "${1:-}" = "bench" ]; then
  pkgs+=(libgtest-dev libgmock-dev libcurl4-openssl-dev mariadb-server mariadb-client sqlite3 curl)
  pkgs+=(apache2-utils)  # ab: the keep-alive load test of the HTTP layer
fi
if [ "${1:-}" = "test" ]; then
  pkgs+=(chromium)
  command -v npm >/dev/null 2>&1 || pkgs+=(nodejs npm)
fi
if [ "${1:-}" = "fuzz" ]; then
  pkgs+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The browser tests drive Chromium through playwright-core, pinned by tests/browser's lock file.
if [ "${1:-}" = "test" ]; then
  browser_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
  if ! node -e 'const d = process.argv[1];
      const want = require(d + "/package-lock.json").packages["node_modules/playwright-core"];
      process.exit(require(d + "/node_modules/playwright-core/package.json").version ===
                   want.version ? 0 : 1);' "$browser_dir" 2>/dev/null; then
    npm ci --prefix "$browser_dir" --no-audit --no-fund --silent >/dev/null
  fi
fi
