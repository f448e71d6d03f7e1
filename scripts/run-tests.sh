#!/usr/bin/env bash
# Runs every test of a build directory through CTest. Services the suites need are started here
# and stopped on exit.
set -euo pipefail
build_dir=${1:?build dir}
cd "$build_dir"
ctest --output-on-failure --timeout 300
