#!/bin/sh
# In-guest runner of the quota suites: loads fuse.ko, then runs each
# GoogleTest program of quota found in /bin against the guest's own /tmp,
# with the guest's /bin/quota. A suite passes when its program exits 0
# having run cases and skipped none (the guest has all that they need).
# Usage: quota_suites.sh [FUSE_KO]   (default /lib/modules/fuse.ko)
# Prints "PASS suite" or "FAIL suite: reason" per suite, then "N passed, N failed".

# Bounds each program, so that one that hangs still leaves the rest a turn.
limit=${QUOTA_SUITE_LIMIT:-900}
passed=0
failed=0

pass() {
	echo "PASS $1"
	passed=$((passed + 1))
}
fail() {
	echo "FAIL $1: $2"
	failed=$((failed + 1))
}

grep -qw fuse /proc/filesystems || insmod "${1:-/lib/modules/fuse.ko}" ||
	fail "fuse.ko" "insmod failed"
[ -e /etc/mtab ] || ln -s /proc/self/mounts /etc/mtab

for t in /bin/quota_unit_tests /bin/quota_mount_tests; do
	[ -x "$t" ] || continue
	name=${t##*/}
	report=/tmp/$name.xml
	echo "# $name at $(cut -d' ' -f1 /proc/uptime) s"
	# Straight to the console, so that a hang still shows how far it got.
	# CI=true: a case that cannot mount fails instead of skipping.
	(cd /tmp && CI=true QUOTA_BIN=/bin/quota QUOTA_MOUNT_TIMEOUT=120 TMPDIR=/tmp \
		timeout -s KILL "$limit" "$t" --gtest_color=no --gtest_output="xml:$report")
	status=$?
	echo "# $name ended at $(cut -d' ' -f1 /proc/uptime) s"
	if [ $status -eq 137 ]; then
		fail "$name" "killed after $limit s"
	elif [ ! -f "$report" ]; then
		fail "$name" "status $status and no report"
	else
		ran=$(sed -n 's/.*<testsuites tests="\([0-9]*\)".*/\1/p' "$report" | head -1)
		skipped=$(grep -c '<skipped' "$report")
		if [ "$status" -ne 0 ]; then
			fail "$name" "status $status, $(grep -c '<failure' "$report") failed assertions"
		elif [ "${ran:-0}" -eq 0 ]; then
			fail "$name" "no cases ran"
		elif [ "$skipped" -ne 0 ]; then
			fail "$name" "$skipped cases skipped"
		else
			pass "$name"
		fi
	fi
	rm -f "$report"
done

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
