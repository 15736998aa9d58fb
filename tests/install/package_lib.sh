# shellcheck shell=bash
# Shared by the package tests: dpkg's view of a package, and the files
# below the places packages install into, to compare before and after.

# dpkg's status of a package ("install ok installed", "deinstall ok
# config-files", ...), empty when dpkg does not know it.
deb_status() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null; }
deb_installed() { [ "$(deb_status "$1")" = "install ok installed" ]; }
# dpkg knows the package in some state other than not installed.
deb_known() { [ -n "$(deb_status "$1")" ] && [ "$(deb_status "$1")" != "unknown ok not-installed" ]; }

# Fails the test when dpkg knows one of the packages already: the test
# purges what it installs, which must not take away what was there.
require_not_known() {
	local p
	for p in "$@"; do
		! deb_known "$p" || { echo "FAIL $p is on this machine already ($(deb_status "$p")): remove it first"; exit 1; }
	done
}

# Purges each named package that dpkg knows in any state; for the traps.
deb_purge_known() {
	local p
	for p in "$@"; do
		deb_known "$p" && dpkg --purge "$p" >/dev/null 2>&1
	done
	return 0
}

# The entries below DIR... (symbolic links to directories followed at the
# top, as /sbin is on a merged /usr), one path a line, sorted.
file_list() {
	local d
	for d in "$@"; do
		[ -e "$d" ] && find "$d/" -xdev 2>/dev/null
	done | sed 's|//*|/|g; s|/$||' | sort -u
}

# A field of a .deb's control file.
deb_field() { dpkg-deb -f "$1" "$2"; }
