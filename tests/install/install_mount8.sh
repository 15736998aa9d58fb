#!/bin/bash
# mount(8) and /etc/fstab-style lines through the installed helper: in a
# private mount namespace the install tree is laid over /sbin and /usr/bin,
# so mount finds /sbin/mount.quota exactly as on an installed system,
# while the real root stays untouched.
# Usage: install_mount8.sh WORK_DIR   (as left by install_tree.sh)
set -uo pipefail
. "$(dirname "$0")/lib.sh"

if [ "${1:-}" != --inside ]; then
	require_root_and_fuse
	[ -x "$1/root/sbin/mount.quota" ] || { echo "FAIL no install tree in $1"; exit 1; }
	run_in_private_namespace "$1"
	exit
fi
root=$2/root
overlay_install_tree "$root" || cannot_run "cannot lay the install tree over / in a namespace"

t=$(mktemp -d)
src=$t/src mnt=$t/mnt
cleanup() {
	umount -l "$mnt" 2>/dev/null
	rm -rf "$t"
}
trap cleanup EXIT
mkdir "$src" "$mnt"
head -c 3000 /dev/zero >"$src/a"
mkdir "$src/d" && head -c 700 /dev/zero >"$src/d/b"
bytes=3700 quota=1048576

# One mount: mount's status, the /proc/mounts entry, the report files, umount.
# check_mount NAME EXPECTED-OPTIONS MOUNT-ARGS...
check_mount() {
	local name=$1 want=$2 out entry source type opts opt
	shift 2
	if ! out=$("$@" 2>&1); then
		fail "$name" "mount failed: $out"
		return
	fi
	if ! wait_mounted "$mnt"; then
		fail "$name" "not in /proc/mounts after: $*"
		return
	fi
	entry=$(mount_entry "$mnt")
	read -r source type opts <<<"$entry"
	local why=""
	[ "$source" = "$src" ] || why="source '$source', not $src; "
	[ "$type" = fuse.quota ] || why+="type '$type'; "
	for opt in ${want//,/ }; do
		has_option "$opts" "$opt" || why+="no $opt in $opts; "
	done
	[ "$(cat "$mnt/used_size")" = "$bytes" ] || why+="used_size $(cat "$mnt/used_size"); "
	[ "$(cat "$mnt/total_size")" = "$quota" ] || why+="total_size $(cat "$mnt/total_size"); "
	umount "$mnt" || why+="umount failed; "
	wait_unmounted "$mnt" || why+="still mounted; "
	if [ -z "$why" ]; then pass "$name"; else fail "$name" "$why"; fi
}

check_mount "mount -t quota" allow_other,default_permissions \
	mount -t quota "$src" "$mnt" -o "size=$quota,allow_other"
check_mount "mount -t fuse.quota" rw \
	mount -t fuse.quota "$src" "$mnt" -o "size=$quota"

# fstab lines, read by mount(8) itself; the mount-only options must not reach FUSE.
for type in quota fuse.quota; do
	echo "$src $mnt $type size=$quota,allow_other,noauto,_netdev,nofail 0 0" >"$t/fstab"
	check_mount "fstab line of type $type" allow_other mount -T "$t/fstab" "$mnt"
done

# noauto keeps a line out of mount -a.
echo "$src $mnt quota size=$quota,noauto 0 0" >"$t/fstab"
mount -a -T "$t/fstab"
if [ -z "$(mount_entry "$mnt")" ]; then pass "noauto skipped by mount -a"; else
	fail "noauto skipped by mount -a" "mounted"
	umount "$mnt"
fi

# A bad size is refused with the helper's message and nothing is mounted.
for bad in "size=10M" "allow_other"; do
	out=$(mount -t quota "$src" "$mnt" -o "$bad" 2>&1)
	status=$?
	if [ "$status" -ne 0 ] && grep -q "mount.quota: " <<<"$out" && [ -z "$(mount_entry "$mnt")" ]; then
		pass "mount -o $bad refused"
	else
		fail "mount -o $bad refused" "status $status, output: $out"
	fi
done
finish
