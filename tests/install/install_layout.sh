#!/bin/bash
# What the install put where: the program, the helper under both names,
# the man pages and the examples, and nothing outside DESTDIR.
# Usage: install_layout.sh WORK_DIR   (as left by install_tree.sh)
set -uo pipefail
. "$(dirname "$0")/lib.sh"
work=$1 root=$1/root

check() { # name, command...
	local name=$1
	shift
	if "$@"; then pass "$name"; else fail "$name" "$*"; fi
}
is_elf() { [ -x "$1" ] && [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]; }

check "program in the prefix" is_elf "$root/usr/bin/quota"
check "helper where mount(8) looks" is_elf "$root/sbin/mount.quota"
check "second name for fuse.quota" [ "$(readlink "$root/sbin/mount.fuse.quota")" = mount.quota ]
for page in quota mount.quota mount.fuse.quota; do
	check "man page $page.8" [ -s "$root/usr/share/man/man8/$page.8" ]
done
for unit in mnt-data.mount quota-data.service; do
	check "example $unit" [ -s "$root/usr/share/doc/quota/examples/systemd/$unit" ]
done
check "service runs the installed program" \
	grep -q '^ExecStart=/usr/bin/quota ' "$root/usr/share/doc/quota/examples/systemd/quota-data.service"

# The manifest (paths without DESTDIR) names exactly the files under DESTDIR:
# one written elsewhere would be listed but missing here.
check "everything under DESTDIR, as the manifest says" \
	diff <(sort "$work/build/install_manifest.txt") <(find "$root" ! -type d | sed "s|^$root||" | sort)

# The helper starts the program at its installed path (-f: fake, -v: show).
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/src" "$scratch/mnt"
shown=$("$root/sbin/mount.quota" "$scratch/src" "$scratch/mnt" -f -v -o size=5 2>&1)
check "helper runs /usr/bin/quota" grep -q "running '/usr/bin/quota' '--src'" <<<"$shown"

# The man page renders without warnings, and both aliases lead to it.
warnings=$(groff -man -ww -z "$root/usr/share/man/man8/quota.8" 2>&1)
check "man page renders cleanly" [ -z "$warnings" ]
render() { MANWIDTH=80 MAN_KEEP_FORMATTING=0 man -M "$root/usr/share/man" 8 "$1" 2>/dev/null | col -b; }
page=$(render quota)
for section in NAME SYNOPSIS OPTIONS "REPORT FILES" "QUOTA SEMANTICS" PERFORMANCE ALLOW_OTHER \
	"MOUNT HELPER" "EXIT STATUS" EXAMPLES; do
	check "man page section $section" grep -q "^$section" <<<"$page"
done
for alias in mount.quota mount.fuse.quota; do
	check "man $alias shows quota(8)" [ "$(render "$alias")" = "$page" ]
done
finish
