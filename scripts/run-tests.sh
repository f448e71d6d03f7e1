#!/usr/bin/env bash
# Runs every test of a build directory through CTest. Services the suites need are started here
# and stopped on exit: a private MariaDB server (data under <build_dir>/mariadb) whose URL is
# passed to the tests in QUELLOR_TEST_MYSQL_URL.
# Usage: run-tests.sh <build_dir> [extra ctest arguments, e.g. -R '^storage\.']
set -euo pipefail
build_dir=${1:?build dir}
shift
build_dir=$(cd "$build_dir" && pwd)
script_dir=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=mariadb-test.sh
source "$script_dir/mariadb-test.sh"
trap 'mariadb_test_stop "$build_dir/mariadb"' EXIT
if ! mariadb_test_start "$build_dir/mariadb"; then
  echo "MariaDB test server could not be started" >&2
  exit 1
fi

cd "$build_dir"
ctest --output-on-failure --timeout 300 "$@"
