#!/bin/bash
# The quota package for this machine's architecture, installed for real:
# dpkg -i, mounts through /etc/fstab lines (in a private mount namespace
# with a scratch /etc/fstab over the real one), dpkg -r and dpkg --purge,
# after which the places it installs into list the same files as before.
# The trap purges the package however the test ends.
# Usage: package_quota.sh PACKAGE_DIR VERSION
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/package_lib.sh"
pkg=fuse-quota

if [ "${1:-}" = --inside ]; then
	t=$(mktemp -d)
	src=$t/src mnt=$t/mnt
	trap 'umount -l "$mnt" 2>/dev/null; rm -rf "$t"' EXIT
	mkdir "$src" "$mnt"
	head -c 2500 /dev/zero >"$src/a"
	: >"$t/fstab"
	mount --bind "$t/fstab" /etc/fstab || cannot_run "cannot bind a scratch /etc/fstab in a namespace"
	for type in quota fuse.quota; do
		name="mount of an /etc/fstab line of type $type"
		echo "$src $mnt $type size=1048576,allow_other,nofail 0 0" >"$t/fstab"
		if ! out=$(mount "$mnt" 2>&1) || ! wait_mounted "$mnt"; then
			fail "$name" "$out"
			continue
		fi
		read -r source type_seen opts <<<"$(mount_entry "$mnt")"
		why=""
		[ "$source" = "$src" ] || why+="source $source; "
		[ "$type_seen" = fuse.quota ] || why+="type $type_seen; "
		has_option "$opts" allow_other || why+="no allow_other in $opts; "
		[ "$(cat "$mnt/used_size")" = 2500 ] || why+="used_size $(cat "$mnt/used_size"); "
		# The daemon behind it is the installed program.
		exe=""
		for p in /proc/[0-9]*; do
			tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -q -- "--src $src " && exe=$(readlink "$p/exe")
		done
		[ "$exe" = /usr/bin/quota ] || why+="served by '${exe:-nothing}'; "
		umount "$mnt" && wait_unmounted "$mnt" || why+="umount failed; "
		if [ -z "$why" ]; then pass "$name"; else fail "$name" "$why"; fi
	done
	finish
	exit
fi

require_root_and_fuse
deb=$1/${pkg}_$2_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "FAIL no package $deb"; exit 1; }
require_not_known "$pkg" quota
places=(/sbin /usr/bin /usr/share/man/man8 /usr/share/doc /var/lib/dpkg/info)
before=$(file_list "${places[@]}")
t=$(mktemp -d)
trap 'deb_purge_known "$pkg"; rm -rf "$t"' EXIT
trap 'exit 1' INT TERM HUP

if dpkg -i "$deb" >"$t/install.log" 2>&1 && deb_installed "$pkg"; then pass "dpkg -i"; else
	fail "dpkg -i" "$(cat "$t/install.log")"
	finish
	exit
fi
# Every file the package lists is there, as packed.
out=$(dpkg --verify "$pkg" 2>&1)
[ -z "$out" ] && pass "installed files match the package" || fail "installed files match the package" "$out"
for f in /usr/bin/quota /sbin/mount.quota /sbin/mount.fuse.quota; do
	dpkg -S "$f" 2>/dev/null | grep -q "^$pkg: " && pass "$f from $pkg" || fail "$f from $pkg" "$(dpkg -S "$f" 2>&1)"
done
# The helper's names lead to the program's page.
for page in quota mount.quota mount.fuse.quota; do
	[ "$(man -w "$page" 2>/dev/null)" = /usr/share/man/man8/quota.8.gz ] && pass "man -w $page" ||
		fail "man -w $page" "$(man -w "$page" 2>&1)"
done

zcat /usr/share/man/man8/quota.8.gz | head -1 | grep -q "\"quota $2\"" && pass "manual page names version $2" ||
	fail "manual page names version $2" "$(zcat /usr/share/man/man8/quota.8.gz | head -1)"

unshare --mount --propagation private "$(readlink -f "$0")" --inside
inside=$?
[ "$inside" -eq 0 ] || fail "mounts through /etc/fstab" "status $inside"

if dpkg -r "$pkg" >"$t/remove.log" 2>&1 && ! deb_installed "$pkg"; then pass "dpkg -r"; else
	fail "dpkg -r" "$(cat "$t/remove.log")"
fi
left=$(diff <(echo "$before") <(file_list "${places[@]}"))
[ -z "$left" ] && pass "nothing left after dpkg -r" || fail "nothing left after dpkg -r" "$left"
if dpkg --purge "$pkg" >"$t/purge.log" 2>&1 && [ -z "$(dpkg-query -W "$pkg" 2>/dev/null)" ]; then
	pass "dpkg --purge: dpkg forgets the package"
else
	fail "dpkg --purge: dpkg forgets the package" "$(deb_status "$pkg"): $(cat "$t/purge.log")"
fi
finish
