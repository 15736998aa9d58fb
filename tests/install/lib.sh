# shellcheck shell=bash
# Shared by the install tests: verdict lines, skipping, and a private view
# of / in which an install tree appears as if it were installed for real.

passed=0
failed=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
finish() {
	echo "$passed passed, $failed failed"
	[ "$failed" -eq 0 ]
}

# A test that cannot run here skips (CTest's SKIP_RETURN_CODE 77); in CI it fails.
cannot_run() {
	if [ "${CI:-}" = true ]; then
		echo "FAIL cannot run in CI: $1"
		exit 1
	fi
	echo "SKIP $1"
	exit 77
}

# What the tests that lay scratch layers in a private mount namespace need.
require_root_and_overlay() {
	[ "$(id -u)" -eq 0 ] || cannot_run "needs root"
	command -v unshare >/dev/null || cannot_run "unshare (util-linux) is missing"
	grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null ||
		cannot_run "the kernel has no overlay filesystem"
}

require_root_and_fuse() {
	require_root_and_overlay
	[ -c /dev/fuse ] && [ -r /dev/fuse ] && [ -w /dev/fuse ] || cannot_run "/dev/fuse is not usable"
}

# Runs "$0 --inside ARGS" in a private mount namespace, so nothing it
# mounts is seen outside and everything goes away with its last process;
# then makes sure the real /sbin did not get the helper.
run_in_private_namespace() {
	local had_helper=no status
	[ -e /sbin/mount.quota ] && had_helper=yes
	unshare --mount --propagation private "$(readlink -f "$0")" --inside "$@"
	status=$?
	if [ "$had_helper" = no ] && [ -e /sbin/mount.quota ]; then
		echo "FAIL the real /sbin got mount.quota"
		return 1
	fi
	return "$status"
}

# Lays the directory LAYER over the real directory REAL (a read-only
# overlay: LAYER's entries shadow REAL's).
overlay_dir() {
	local layer=$1 real
	real=$(readlink -f "$2")
	if [ -d "$real" ]; then
		mount -t overlay overlay -o "lowerdir=$layer:$real" "$real"
	else
		# Not on this system: a read-only bind needs a mount point.
		mkdir -p "$real" && mount --bind -o ro "$layer" "$real"
	fi
}

# Lays each directory of the install tree ROOT over the real one, so
# mount(8), man and systemd find the files where a real install puts them.
overlay_install_tree() {
	local root=$1 dir
	for dir in sbin usr/bin usr/share/man/man8 usr/share/doc/quota; do
		[ -d "$root/$dir" ] || continue
		overlay_dir "$root/$dir" "/$dir" || return 1
	done
}

# The /proc/mounts entry of a mount point as "SOURCE TYPE OPTIONS", escapes decoded.
mount_entry() {
	awk -v t="$1" '
		function unescape(s,   out, i) {
			out = ""
			for (i = 1; i <= length(s); i++) {
				if (substr(s, i, 1) == "\\") {
					out = out sprintf("%c", (substr(s, i + 1, 1) * 64) + (substr(s, i + 2, 1) * 8) + substr(s, i + 3, 1))
					i += 3
				} else {
					out = out substr(s, i, 1)
				}
			}
			return out
		}
		unescape($2) == t { found = unescape($1) " " $3 " " $4 }
		END { if (found != "") print found }
	' /proc/mounts
}

# wait_mounted / wait_unmounted POINT: until the mount table shows (or no
# longer shows) a mount at POINT; two minutes only tell one that never comes.
wait_mounted() {
	local _
	for _ in $(seq 1 2400); do
		[ -n "$(mount_entry "$1")" ] && return 0
		sleep 0.05
	done
	return 1
}

wait_unmounted() {
	local _
	for _ in $(seq 1 2400); do
		[ -z "$(mount_entry "$1")" ] && return 0
		sleep 0.05
	done
	return 1
}

has_option() { case ",$1," in *",$2,"*) return 0 ;; esac; return 1; }
