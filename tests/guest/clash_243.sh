#!/bin/sh
# In-guest check of a load while another driver holds major 243 (on Debian's
# armmp kernel the built-in ttyARC serial driver does): the load fails with
# the kernel's EBUSY after logging the refusal, and leaves nothing behind.
# Usage: clash_243.sh [KO]   (default /lib/modules/kestrimond.ko)
# Prints "PASS name" or "FAIL name: reason" per case, then "N passed, N failed".

ko=${1:-/lib/modules/kestrimond.ko}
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
holder() {
	sed -n 's/^243 //p' /proc/devices
}

before=$(holder)
if [ -n "$before" ] && [ "$before" != kestrimond ]; then
	pass "clash/243-held-by-$before"
else
	fail "clash/243-held-by-another-driver" "/proc/devices lists '${before:-nothing}' for 243"
fi

why=$(insmod "$ko" 2>&1)
status=$?
if [ $status -ne 0 ]; then
	pass "clash/load-refused"
else
	fail "clash/load-refused" "insmod succeeded"
fi
# busybox insmod reports the kernel's error as strerror(EBUSY).
case $why in
*"Device or resource busy"*) pass "clash/error-is-EBUSY" ;;
*) fail "clash/error-is-EBUSY" "insmod said: $why" ;;
esac

if dmesg | grep -qF "apply for device No failed! major:243,minor:0"; then
	pass "clash/refusal-logged"
else
	fail "clash/refusal-logged" "no 'apply for device No failed! major:243,minor:0' in the kernel log"
fi
if dmesg | grep -qF "init kestrimond device successfully!"; then
	fail "clash/no-init-line" "the init line was logged"
else
	pass "clash/no-init-line"
fi
if grep -q '^kestrimond ' /proc/modules; then
	fail "clash/no-module-left" "kestrimond is listed in /proc/modules"
else
	pass "clash/no-module-left"
fi
if grep -q ' kestrimond$' /proc/devices; then
	fail "clash/no-region-left" "/proc/devices lists kestrimond"
else
	pass "clash/no-region-left"
fi
after=$(holder)
if [ "$after" = "$before" ]; then
	pass "clash/243-unchanged"
else
	fail "clash/243-unchanged" "243 was '$before', now '$after'"
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
