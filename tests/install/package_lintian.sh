#!/bin/bash
# lintian on each package: no errors, and no warning but those below.
# Usage: package_lintian.sh PACKAGE_DIR VERSION
set -uo pipefail
. "$(dirname "$0")/lib.sh"
dir=$1 version=$2
command -v lintian >/dev/null || cannot_run "lintian is missing (scripts/install-deps install)"

# Warnings that stay, PACKAGE: TAG, each with its reason:
# - the modprobe.d file's install and remove lines are how modprobe makes
#   and removes /dev/kestrimond: the module makes no node and no device
#   class, so there is nothing for udev to act on, and softdep (lintian's
#   suggestion) only orders module loads.
accepted="kestrimond-dkms: obsolete-command-in-modprobe.d-file"

debs=("$dir"/*_"$version"_*.deb)
[ ${#debs[@]} -eq 3 ] && [ -f "${debs[0]}" ] && pass "three packages" || fail "three packages" "${debs[*]}"
for deb in "${debs[@]}"; do
	[ -f "$deb" ] || continue
	name=${deb##*/}
	tags=$(lintian --no-cfg --tag-display-limit 0 "$deb" 2>&1 | grep -v '^running with root privileges')
	[ -n "$tags" ] && echo "$tags"
	errors=$(grep '^E: ' <<<"$tags")
	[ -z "$errors" ] && pass "lintian $name: no errors" || fail "lintian $name: no errors" "$errors"
	others=$(grep '^W: ' <<<"$tags" | grep -vF -f <(tr ';' '\n' <<<"$accepted" | sed 's/^/W: /; s/$/ /'))
	[ -z "$others" ] && pass "lintian $name: no new warnings" || fail "lintian $name: no new warnings" "$others"
done
finish
