#!/bin/bash
# Debian's disk-quota tools are the package "quota" and own /usr/bin/quota
# too: with them installed, dpkg -i of our quota package must refuse,
# naming the conflict, and leave their files and ours as they were. Installs
# Debian's quota (with what it pulls in) for the test and purges it again;
# the trap purges whatever the test installed however it ends.
# Usage: package_conflict.sh PACKAGE_DIR VERSION
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/package_lib.sh"
pkg=fuse-quota

[ "$(id -u)" -eq 0 ] || cannot_run "needs root"
deb=$1/${pkg}_$2_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "FAIL no package $deb"; exit 1; }
require_not_known "$pkg" quota
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }
t=$(mktemp -d)
installed >"$t/before"
# Whatever apt added for the test goes again, and nothing else.
cleanup() {
	installed | comm -13 "$t/before" - >"$t/added"
	# shellcheck disable=SC2046 # one package name a line
	[ -s "$t/added" ] && apt-get purge -y -q $(cat "$t/added") >"$t/purge.log" 2>&1
	deb_purge_known "$pkg" quota
	rm -rf "$t"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

export DEBIAN_FRONTEND=noninteractive
apt_quota() { apt-get install -y -q --no-install-recommends quota >"$t/apt.log" 2>&1; }
if ! apt_quota; then
	apt-get update -q >>"$t/apt.log" 2>&1
	apt_quota || cannot_run "cannot install Debian's quota package: $(tail -5 "$t/apt.log")"
fi
deb_installed quota && [ -f /usr/bin/quota ] || { echo "FAIL Debian's quota is not installed: $(tail -5 "$t/apt.log")"; exit 1; }
pass "Debian's quota installed"

out=$(dpkg -i "$deb" 2>&1)
status=$?
[ "$status" -ne 0 ] && pass "dpkg -i refuses" || fail "dpkg -i refuses" "status $status: $out"
grep -q "$pkg conflicts with quota" <<<"$out" && pass "dpkg names the conflict" ||
	fail "dpkg names the conflict" "$out"
deb_installed "$pkg" && fail "$pkg stays uninstalled" "$(deb_status "$pkg")" || pass "$pkg stays uninstalled"
verify=$(dpkg --verify quota 2>&1)
[ -z "$verify" ] && pass "Debian's quota files unchanged" || fail "Debian's quota files unchanged" "$verify"
[ "$(dpkg -S /usr/bin/quota 2>/dev/null)" = "quota: /usr/bin/quota" ] && pass "/usr/bin/quota still theirs" ||
	fail "/usr/bin/quota still theirs" "$(dpkg -S /usr/bin/quota 2>&1)"
[ ! -e /sbin/mount.quota ] && pass "no mount helper unpacked" || fail "no mount helper unpacked" "$(ls -l /sbin/mount.quota)"

cleanup
trap - EXIT
deb_installed quota && fail "Debian's quota purged again" "$(deb_status quota)" || pass "Debian's quota purged again"
finish
