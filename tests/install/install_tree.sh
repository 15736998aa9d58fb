#!/bin/bash
# Configures a fresh build for the prefix /usr and installs it into a
# DESTDIR, as a distribution or an embedded build system does.
# Usage: install_tree.sh SOURCE_DIR WORK_DIR [CMAKE]
set -euo pipefail
src=$1 work=$2 cmake=${3:-cmake}
rm -rf "$work"
mkdir -p "$work"
step() {
	local log=$work/$1.log
	shift
	"$@" >"$log" 2>&1 || { cat "$log"; echo "FAIL $*"; exit 1; }
}
step configure "$cmake" -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
	-DCMAKE_INSTALL_PREFIX=/usr -DQUOTA_BUILD_TESTS=OFF
step build "$cmake" --build "$work/build" -j"$(nproc)" --target quota mount_quota
DESTDIR=$work/root step install "$cmake" --install "$work/build"
echo "installed into $work/root"
