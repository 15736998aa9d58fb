#!/bin/bash
# The DKMS package installed for real against Debian's current amd64 kernel
# headers (fetched and unpacked as the dkms test does): its postinst builds
# and installs the module for the kernel in /lib/modules, dkms status says
# so, modprobe finds the module and the modprobe.d conffile; dpkg -r takes
# it out of DKMS and leaves the conffile, dpkg --purge removes that too,
# and the places it installs into list the same files as before.
# In a private mount namespace, /lib/modules holds only that kernel (its
# build link pointing at the fetched headers) on a scratch layer, and
# /var/lib/dkms is a scratch tmpfs, so the real ones stay untouched. The
# traps purge the package however the test ends.
# Usage: package_dkms.sh PACKAGE_DIR VERSION SOURCE_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/package_lib.sh"
pkg=kestrimond-dkms name=kestrimond

if [ "${1:-}" != --inside ]; then
	deb=$1/${pkg}_$2_all.deb src=$3
	require_root_and_overlay
	command -v dkms >/dev/null || cannot_run "dkms is missing (scripts/install-deps install)"
	[ -f "$deb" ] || { echo "FAIL no package $deb"; exit 1; }
	require_not_known "$pkg"
	GUEST_NAME=package-dkms
	. "$src/scripts/guest/common.sh"
	info=$(set -e; guest_kernel_fetch "${GUEST_CACHE:-/var/cache/kestrimond-guest}/amd64" \
		linux-image-amd64 "" && echo "$GUEST_KDIR $GUEST_KREL") || cannot_run "cannot fetch the amd64 kernel headers"
	# Outside the namespace DKMS knows nothing of the module: prerm does nothing more.
	trap 'deb_purge_known "$pkg"' EXIT
	trap 'exit 1' INT TERM HUP
	unshare --mount --propagation private "$(readlink -f "$0")" --inside "$deb" "$2" $info
	exit
fi
deb=$2 version=$3 kdir=$4 krel=$5
t=$(mktemp -d)
trap 'deb_purge_known "$pkg"; umount -l /usr/lib /var/lib/dkms "$t" 2>/dev/null; rm -rf "$t"' EXIT
trap 'exit 1' INT TERM HUP
mount -t tmpfs tmpfs "$t" && mkdir "$t/upper" "$t/work" &&
	mount -t overlay overlay -o "lowerdir=/usr/lib,upperdir=$t/upper,workdir=$t/work" /usr/lib &&
	mount -t tmpfs tmpfs /var/lib/dkms || cannot_run "cannot lay scratch layers over /usr/lib and /var/lib/dkms"
modules=$(readlink -f /lib/modules)
mkdir -p "$modules" && mount -t tmpfs tmpfs "$modules" || cannot_run "cannot mount a scratch $modules"
mkdir "$modules/$krel" && ln -s "$kdir" "$modules/$krel/build"

places=(/usr/src /etc/modprobe.d /usr/share/doc /var/lib/dpkg/info)
before=$(file_list "${places[@]}")
if dpkg -i "$deb" >"$t/install.log" 2>&1 && deb_installed "$pkg"; then pass "dpkg -i"; else
	fail "dpkg -i" "$(cat "$t/install.log")"
	find /var/lib/dkms -name make.log -exec cat {} +
	finish
	exit
fi
conf=/usr/src/$name-$version/dkms.conf
grep -qx "PACKAGE_VERSION=\"$version\"" "$conf" && pass "$conf names version $version" ||
	fail "$conf names version $version" "$(grep PACKAGE_VERSION "$conf")"
status=$(dkms status -m "$name" -v "$version" -k "$krel" 2>&1)
case $status in
"$name/$version, $krel, "*": installed"*) pass "dkms status: built and installed for $krel" ;;
*) fail "dkms status: built and installed for $krel" "'$status'; $(cat "$t/install.log")" ;;
esac
magic=$(modinfo -k "$krel" -F vermagic "$name" 2>&1)
case $magic in
"$krel "*) pass "modprobe's index has the module for $krel" ;;
*) fail "modprobe's index has the module for $krel" "$magic" ;;
esac
dpkg-query -W -f='${Conffiles}\n' "$pkg" | grep -q "^ /etc/modprobe.d/$name.conf " &&
	pass "modprobe.d file is a conffile" || fail "modprobe.d file is a conffile" "$(dpkg-query -W -f='${Conffiles}' "$pkg")"
# What modprobe kestrimond would run: the conffile's install line.
shown=$(modprobe -n -v -S "$krel" "$name" 2>&1)
grep -q "^install mode=0600; /sbin/modprobe --ignore-install $name" <<<"$shown" &&
	pass "modprobe $name runs the conffile's line" || fail "modprobe $name runs the conffile's line" "$shown"

if dpkg -r "$pkg" >"$t/remove.log" 2>&1 && [ "$(deb_status "$pkg")" = "deinstall ok config-files" ]; then
	pass "dpkg -r keeps only the conffile"
else
	fail "dpkg -r keeps only the conffile" "$(deb_status "$pkg"): $(cat "$t/remove.log")"
fi
status=$(dkms status -m "$name" 2>&1)
[ -z "$status" ] && pass "dkms status empty after dpkg -r" || fail "dkms status empty after dpkg -r" "$status"
[ -z "$(find "$modules/$krel" -name "$name.ko*")" ] && pass "module gone from /lib/modules/$krel" ||
	fail "module gone from /lib/modules/$krel" "$(find "$modules/$krel" -name "$name.ko*")"
# Left: the conffile, and dpkg's record of the package that names it.
left=$(diff <(echo "$before") <(file_list "${places[@]}") | sed -n 's/^[<>] //p')
[ "$left" = "$(printf '/etc/modprobe.d/%s.conf\n/var/lib/dpkg/info/%s.list' "$name" "$pkg")" ] &&
	pass "after dpkg -r only the conffile is left" || fail "after dpkg -r only the conffile is left" "$left"
if dpkg --purge "$pkg" >"$t/purge.log" 2>&1 && [ -z "$(dpkg-query -W "$pkg" 2>/dev/null)" ]; then
	pass "dpkg --purge"
else
	fail "dpkg --purge" "$(deb_status "$pkg"): $(cat "$t/purge.log")"
fi
left=$(diff <(echo "$before") <(file_list "${places[@]}"))
[ -z "$left" ] && pass "nothing left after dpkg --purge" || fail "nothing left after dpkg --purge" "$left"
finish
