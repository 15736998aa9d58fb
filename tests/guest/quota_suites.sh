#!/bin/sh
# In-guest runner of the quota suites: loads fuse.ko, then runs each
# GoogleTest program of quota found in /bin against the guest's own /tmp,
# with the guest's /bin/quota. A suite passes when its program exits 0
# having run cases and skipped none (the guest has all that they need).
# Usage: quota_suites.sh [FUSE_KO]   (default /lib/modules/fuse.ko)
# Prints "PASS suite" or "FAIL suite: reason" per suite, then the cases of
# all suites as "N passed, N failed" (a suite that did not report counts as
# one failed case).

# Bounds each program, so that one that hangs still leaves the rest a turn.
limit=${QUOTA_SUITE_LIMIT:-2400}
passed=0
failed=0
cases_passed=0
cases_failed=0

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
	# HostTools needs git, GNU cp's options and ns_last_pid, none of which
	# the busybox guests have; ResolveTable and the cases named
	# AsOnOldKernels start their daemon through a seccomp wrapper built for
	# the host only (on 4.4 every case runs as they do). A case's run with the
	# single-threaded request loop (-s; the race fuzzer's seeds ending in S)
	# is left to the host: the kernel gets
	# the same requests one at a time, and the multi-threaded run, the one
	# the board mounts with, keeps the guests' time for cases that reach the
	# kernel differently. Every other case runs.
	(cd /tmp && CI=true QUOTA_BIN=/bin/quota QUOTA_MOUNT_TIMEOUT=120 TMPDIR=/tmp \
		timeout -s KILL "$limit" "$t" --gtest_color=no --gtest_output="xml:$report" \
		--gtest_filter='-HostTools.*:Rows/HostTools.*:Rows/ResolveTable.*:*/*AsOnOldKernels:*/*SingleThread*:Seeds/RaceFuzz.*/Seed*S')
	status=$?
	echo "# $name ended at $(cut -d' ' -f1 /proc/uptime) s"
	if [ $status -eq 137 ]; then
		fail "$name" "killed after $limit s"
		cases_failed=$((cases_failed + 1))
	elif [ ! -f "$report" ]; then
		fail "$name" "status $status and no report"
		cases_failed=$((cases_failed + 1))
	else
		ran=$(sed -n 's/.*<testsuites tests="\([0-9]*\)".*/\1/p' "$report" | head -1)
		bad=$(sed -n 's/.*<testsuites [^>]*failures="\([0-9]*\)".*/\1/p' "$report" | head -1)
		skipped=$(grep -c '<skipped' "$report")
		ran=${ran:-0}
		bad=${bad:-0}
		cases_passed=$((cases_passed + ran - bad - skipped))
		cases_failed=$((cases_failed + bad + skipped))
		if [ "$status" -ne 0 ]; then
			fail "$name" "status $status, $bad of $ran cases failed"
		elif [ "$ran" -eq 0 ]; then
			fail "$name" "no cases ran"
		elif [ "$skipped" -ne 0 ]; then
			fail "$name" "$skipped cases skipped"
		else
			pass "$name"
		fi
	fi
	rm -f "$report"
done

echo "# suites: $passed passed, $failed failed"
[ $failed -eq 0 ] || [ $cases_failed -gt 0 ] || cases_failed=1
echo "$cases_passed passed, $cases_failed failed"
[ $failed -eq 0 ]
