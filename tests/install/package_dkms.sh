#!/bin/bash
# The DKMS package installed for real against Debian's current amd64 kernel
# headers (fetched and unpacked as the dkms test does): its postinst builds
# and installs the module for the kernel in /lib/modules, dkms status says
# so, modprobe finds the module and the modprobe.d conffile. The build-time
# major comes from the conffile /etc/default/kestrimond: 243 at first, and
# 0 in the next build once it says 0 (the module taken out for that kernel
# and built again by DKMS's kernel hook, as a kernel update does), whatever
# the environment says. dpkg -r takes the module out of DKMS and leaves the
# conffiles, dpkg --purge removes them too, and the places it installs into
# list the same files as before.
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
	. "$src/scripts/guest/lib/common.sh"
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

places=(/usr/src /etc/modprobe.d /etc/default /usr/share/doc /var/lib/dpkg/info)
before=$(file_list "${places[@]}")
# The environment is no setting of the installed system: only the conffile counts.
if KESTRIMOND_MAJOR=7 dpkg -i "$deb" >"$t/install.log" 2>&1 && deb_installed "$pkg"; then pass "dpkg -i"; else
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
for f in /etc/modprobe.d/$name.conf /etc/default/$name; do
	dpkg-query -W -f='${Conffiles}\n' "$pkg" | grep -q "^ $f " &&
		pass "$f is a conffile" || fail "$f is a conffile" "$(dpkg-query -W -f='${Conffiles}' "$pkg")"
done
# What modprobe kestrimond would run: the conffile's install line.
shown=$(modprobe -n -v -S "$krel" "$name" 2>&1)
grep -q "^install mode=0600; /sbin/modprobe --ignore-install $name" <<<"$shown" &&
	pass "modprobe $name runs the conffile's line" || fail "modprobe $name runs the conffile's line" "$shown"

# built_major CASE MAJOR: the last DKMS build for $krel, as its make.log
# shows it, had the module's Makefile hand kbuild MAJOR.
built_major() {
	local log
	log=$(find "/var/lib/dkms/$name/$version/$krel" -path '*/log/make.log' 2>/dev/null | head -n 1)
	grep -q -- "-C .* M=.* KESTRIMOND_MAJOR=$2 modules" "${log:-/dev/null}" && pass "$1" ||
		fail "$1" "make.log: $(grep -m1 -- ' M=' "${log:-/dev/null}" 2>&1)"
}
grep -qx "KESTRIMOND_MAJOR=243" /etc/default/$name && pass "/etc/default/$name sets 243" ||
	fail "/etc/default/$name sets 243" "$(grep KESTRIMOND_MAJOR /etc/default/$name 2>&1)"
built_major "the first build used 243 from /etc/default/$name" 243

# The board whose kernel holds 243: the conffile says 0, and the next build
# for the kernel (here its build taken away, then DKMS's kernel hook, as on
# a kernel update) uses it.
sed -i 's/^KESTRIMOND_MAJOR=.*/KESTRIMOND_MAJOR=0/' /etc/default/$name
if dkms unbuild "$name/$version" -k "$krel" >"$t/rebuild.log" 2>&1 &&
	[ -z "$(find "$modules/$krel" -name "$name.ko*")" ] &&
	/etc/kernel/postinst.d/dkms "$krel" >>"$t/rebuild.log" 2>&1 &&
	dkms status -m "$name" -v "$version" -k "$krel" 2>&1 | grep -q ": installed"; then
	pass "kernel hook rebuilt and installed the module for $krel"
else
	fail "kernel hook rebuilt and installed the module for $krel" "$(cat "$t/rebuild.log")"
fi
built_major "the rebuild used 0 from /etc/default/$name" 0

if dpkg -r "$pkg" >"$t/remove.log" 2>&1 && [ "$(deb_status "$pkg")" = "deinstall ok config-files" ]; then
	pass "dpkg -r keeps only the conffiles"
else
	fail "dpkg -r keeps only the conffiles" "$(deb_status "$pkg"): $(cat "$t/remove.log")"
fi
status=$(dkms status -m "$name" 2>&1)
[ -z "$status" ] && pass "dkms status empty after dpkg -r" || fail "dkms status empty after dpkg -r" "$status"
[ -z "$(find "$modules/$krel" -name "$name.ko*")" ] && pass "module gone from /lib/modules/$krel" ||
	fail "module gone from /lib/modules/$krel" "$(find "$modules/$krel" -name "$name.ko*")"
# Left: the conffiles, the changed one as changed, and dpkg's record of
# the package that names them.
left=$(diff <(echo "$before") <(file_list "${places[@]}") | sed -n 's/^[<>] //p')
[ "$left" = "$(printf '/etc/default/%s\n/etc/modprobe.d/%s.conf\n/var/lib/dpkg/info/%s.list' "$name" "$name" "$pkg")" ] &&
	grep -qx "KESTRIMOND_MAJOR=0" /etc/default/$name &&
	pass "after dpkg -r only the conffiles are left" || fail "after dpkg -r only the conffiles are left" "$left"
if dpkg --purge "$pkg" >"$t/purge.log" 2>&1 && [ -z "$(dpkg-query -W "$pkg" 2>/dev/null)" ]; then
	pass "dpkg --purge"
else
	fail "dpkg --purge" "$(deb_status "$pkg"): $(cat "$t/purge.log")"
fi
left=$(diff <(echo "$before") <(file_list "${places[@]}"))
[ -z "$left" ] && pass "nothing left after dpkg --purge" || fail "nothing left after dpkg --purge" "$left"
finish
