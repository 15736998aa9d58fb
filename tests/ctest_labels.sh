#!/bin/bash
# Every CTest test carries one of the labels the suites are picked by:
# unit and mount (the fast ones, `ctest -L 'unit|mount'`), guest and
# install; the benchmark smoke run has its own, bench. Lists the tests
# that have none of them.
# Usage: ctest_labels.sh CTEST BUILD_DIR
set -uo pipefail
ctest=$1 build=$2
out=$(cd "$build" && "$ctest" -N -LE '^(unit|mount|guest|install|bench)$') || {
	echo "FAIL ctest -N failed: $out"
	exit 1
}
unlabelled=$(sed -n 's/^ *Test *#[0-9]*: //p' <<<"$out")
total=$(cd "$build" && "$ctest" -N | sed -n 's/^Total Tests: //p')
if [ -n "$unlabelled" ]; then
	echo "FAIL tests without a unit, mount, guest, install or bench label:"
	echo "$unlabelled"
	exit 1
fi
[ "${total:-0}" -gt 1 ] || { echo "FAIL ctest lists ${total:-no} tests"; exit 1; }
echo "PASS all $total tests are labelled"
