#!/bin/bash
# Debian's dkms adds and builds the module from its dkms.conf against
# the amd64 kernel headers the guest rig fetches (no kernel is installed on
# this machine). Runs in a private mount namespace with a scratch
# /var/lib/dkms, and dkms is pointed at scratch trees and signing keys, so
# the real ones stay untouched.
# Usage: dkms.sh SOURCE_DIR DKMS_CONF   (DKMS_CONF: as CMake made it from chardev/dkms.conf.in)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

if [ "${1:-}" != --inside ]; then
	src=$(cd "$1" && pwd) conf=$(readlink -f "$2")
	command -v dkms >/dev/null || cannot_run "dkms is missing"
	[ "$(id -u)" -eq 0 ] || cannot_run "needs root"
	command -v unshare >/dev/null || cannot_run "unshare (util-linux) is missing"
	[ -f "$conf" ] || { echo "FAIL no dkms.conf at $2"; exit 1; }
	GUEST_NAME=dkms
	. "$src/scripts/guest/lib/common.sh"
	info=$(set -e; guest_kernel_fetch "${GUEST_CACHE:-/var/cache/kestrimond-guest}/amd64" \
		linux-image-amd64 "" && echo "$GUEST_KDIR $GUEST_KREL") || cannot_run "cannot fetch the amd64 kernel headers"
	run_in_private_namespace "$src" "$conf" $info
	exit
fi
src=$2 conf=$3 kdir=$4 krel=$5
[ -d /var/lib/dkms ] && mount -t tmpfs tmpfs /var/lib/dkms
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT

value() { sed -n "s/^$1=\"\\{0,1\\}\\([^\"]*\\)\"\\{0,1\\}$/\\1/p" "$conf"; }
name=$(value PACKAGE_NAME) version=$(value PACKAGE_VERSION)
for key in PACKAGE_NAME PACKAGE_VERSION 'BUILT_MODULE_NAME\[0\]' 'DEST_MODULE_LOCATION\[0\]' AUTOINSTALL; do
	[ -n "$(value "$key")" ] && pass "dkms.conf sets ${key//\\/}" || fail "dkms.conf sets ${key//\\/}" "missing"
done
[ "$(value AUTOINSTALL)" = yes ] && pass "AUTOINSTALL=yes" || fail "AUTOINSTALL=yes" "$(value AUTOINSTALL)"

# dkms's source tree holds NAME-VERSION/, a copy of the module's directory.
mkdir -p "$t/src" "$t/tree" "$t/install"
cp -a "$src/chardev" "$t/src/$name-$version"
cp "$conf" "$t/src/$name-$version/dkms.conf"
export mok_signing_key=$t/mok.key mok_certificate=$t/mok.pub
d=(dkms --dkmstree "$t/tree" --sourcetree "$t/src" --installtree "$t/install")

if "${d[@]}" add -m "$name" -v "$version" >"$t/add.log" 2>&1; then pass "dkms add"; else
	fail "dkms add" "$(cat "$t/add.log")"
fi
if "${d[@]}" build -m "$name" -v "$version" -k "$krel" --kernelsourcedir "$kdir" >"$t/build.log" 2>&1; then
	pass "dkms build against the fetched headers"
else
	cat "$t/build.log"
	find "$t/tree" -name make.log -exec cat {} +
	fail "dkms build against the fetched headers" "see above"
fi

ko=$(find "$t/tree/$name/$version/$krel" -name "$(value 'BUILT_MODULE_NAME\[0\]').ko*" 2>/dev/null | head -n 1)
magic=$( [ -n "$ko" ] && modinfo -F vermagic "$ko")
case $magic in
"$krel "*) pass "built module is for $krel" ;;
*) fail "built module is for $krel" "module '${ko:-none}', vermagic '$magic'" ;;
esac
# The build went through the module's Makefile (which hands kbuild the
# default major), not straight to kbuild.
log=$(find "$t/tree/$name/$version" -name make.log | head -n 1)
grep -q -- "-C $kdir M=.* KESTRIMOND_MAJOR=243 modules" "${log:-/dev/null}" && pass "built through the module's Makefile" ||
	fail "built through the module's Makefile" "make.log: $(head -5 "${log:-/dev/null}")"

status=$("${d[@]}" status -m "$name" -v "$version" -k "$krel" 2>&1)
case $status in
*"$name/$version, $krel, "*": built"*) pass "dkms status: built" ;;
*) fail "dkms status: built" "$status" ;;
esac

if "${d[@]}" remove -m "$name" -v "$version" --all >"$t/remove.log" 2>&1 &&
	[ ! -e "$t/tree/$name/$version" ]; then
	pass "dkms remove"
else
	fail "dkms remove" "$(cat "$t/remove.log")"
fi
finish
