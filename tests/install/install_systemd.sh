#!/bin/bash
# The installed systemd examples: systemd-analyze verify finds nothing to
# say, and each one, carried out the way systemd carries it out, gives a
# working mount of /srv/data at /mnt/data. Runs in a private mount
# namespace with tmpfs over /srv and /mnt, so the real ones stay untouched.
# Usage: install_systemd.sh WORK_DIR   (as left by install_tree.sh)
set -uo pipefail
. "$(dirname "$0")/lib.sh"

if [ "${1:-}" != --inside ]; then
	command -v systemd-analyze >/dev/null || cannot_run "systemd-analyze is missing"
	require_root_and_fuse
	[ -d "$1/root/usr/share/doc/quota/examples/systemd" ] || { echo "FAIL no install tree in $1"; exit 1; }
	run_in_private_namespace "$1"
	exit
fi
overlay_install_tree "$2/root" || cannot_run "cannot lay the install tree over / in a namespace"
examples=/usr/share/doc/quota/examples/systemd
mount_unit=$examples/mnt-data.mount
service=$examples/quota-data.service

for unit in "$mount_unit" "$service"; do
	out=$(cd / && systemd-analyze verify --man=no "$unit" 2>&1)
	status=$?
	if [ "$status" -eq 0 ] && [ -z "$out" ]; then pass "verify ${unit##*/}"; else
		fail "verify ${unit##*/}" "status $status: $out"
	fi
done

key() { sed -n "s/^$1=//p" "$2"; }
what=$(key What "$mount_unit") where=$(key Where "$mount_unit")
mount -t tmpfs tmpfs /srv && mount -t tmpfs tmpfs /mnt || cannot_run "cannot mount tmpfs in a namespace"
mkdir -p "$what" && head -c 4321 /dev/zero >"$what/file"

# check_served NAME EXPECTED-OPTIONS: the mount of $what at $where is up and answers.
check_served() {
	local source type opts why=""
	if ! wait_mounted "$where"; then
		fail "$1" "$where is not mounted"
		return 1
	fi
	read -r source type opts <<<"$(mount_entry "$where")"
	[ "$source" = "$what" ] || why+="source $source; "
	[ "$type" = fuse.quota ] || why+="type $type; "
	for opt in ${2//,/ }; do has_option "$opts" "$opt" || why+="no $opt in $opts; "; done
	[ "$(cat "$where/used_size")" = 4321 ] || why+="used_size $(cat "$where/used_size"); "
	if [ -z "$why" ]; then pass "$1"; else fail "$1" "$why"; fi
}

# The mount unit: systemd runs "mount What Where -t Type -o Options".
mkdir -p "$where"
if out=$(mount "$what" "$where" -t "$(key Type "$mount_unit")" -o "$(key Options "$mount_unit")" 2>&1); then
	check_served "mount unit mounts" allow_other,default_permissions
	umount "$where" && wait_unmounted "$where" && pass "mount unit unmounts" ||
		fail "mount unit unmounts" "still mounted"
else
	fail "mount unit mounts" "$out"
fi

# The service: ExecStartPre, then ExecStart in the foreground; stopping
# sends SIGTERM, after which the program unmounts and exits 0.
rmdir "$where"
read -r -a pre <<<"$(key ExecStartPre "$service")"
read -r -a start <<<"$(key ExecStart "$service")"
read -r -a post <<<"$(key ExecStopPost "$service" | sed 's/^-//')"
"${pre[@]}" || fail "service ExecStartPre" "${pre[*]}"
"${start[@]}" >"/srv/service.log" 2>&1 &
pid=$!
if check_served "service mounts" allow_other,default_permissions; then
	kill -TERM "$pid"
	wait "$pid"
	status=$?
	if [ "$status" -eq 0 ] && wait_unmounted "$where"; then pass "service stops on SIGTERM and unmounts"; else
		fail "service stops on SIGTERM and unmounts" "status $status, $(mount_entry "$where")"
	fi
else
	kill -TERM "$pid" 2>/dev/null
	cat /srv/service.log
fi
"${post[@]}" 2>/dev/null
umount -l "$where" 2>/dev/null
finish
