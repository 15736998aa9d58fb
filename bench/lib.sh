# shellcheck shell=bash disable=SC2034 # its variables are used by the scripts that source it
# Sourced by the bench scripts: paths, binaries, timing, mounts and cleanup.
export LC_ALL=C

bench_src=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$bench_src/.." && pwd)
build_dir=${BUILD_DIR:-$repo/build}
bench_dir=${BENCH_DIR:-/var/tmp/quota-bench}
quick=${BENCH_QUICK:-0}
[ "$quick" = 0 ] && quick=

recount_bench=${RECOUNT_BENCH:-$build_dir/bench/recount_bench}
path_ops=${PATH_OPS:-$build_dir/bench/path_ops}
no_fhandle_shim=${NO_FHANDLE_SHIM:-$build_dir/bench/no_fhandle.so}
remove_write=${REMOVE_WRITE:-$build_dir/bench/remove_write}
bench_tree=${BENCH_TREE:-$build_dir/bench/bench_tree}
quota_bin=${QUOTA_BIN:-$build_dir/quota/quota}

# Builds only when a binary is missing: a rebuild in the middle of a test
# run would reconfigure someone else's build tree.
need_binaries() {
	local b
	for b in "$@"; do
		if [ ! -x "$b" ]; then
			"$repo/scripts/build" >&2
			break
		fi
	done
}

# What the figures were taken on; other work on the machine shows in the load.
machine_line() {
	echo "machine: $(nproc) CPUs online, kernel $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

# Seconds between two $EPOCHREALTIME stamps.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }

# Wall time of one run of a command, its output discarded.
time_run() {
	local t0 t1
	t0=$EPOCHREALTIME
	"$@" >/dev/null
	t1=$EPOCHREALTIME
	elapsed "$t0" "$t1"
}

median() {
	printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
		END { if (NR % 2) printf "%.6f", v[(NR + 1) / 2]; else printf "%.6f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# a / b, two decimals (four below 0.1); "n/a" when b is zero.
ratio() {
	awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) printf "n/a"; else if (a / b < 0.1) printf "%.4f", a / b; else printf "%.2f", a / b }'
}

can_drop_caches() {
	[ "$(id -u)" = 0 ] && (echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null
}
drop_caches() {
	sync
	echo 3 >/proc/sys/vm/drop_caches
}

# Everything made or started here is undone on every way out.
declare -A mount_pids=()
extra_mounts=()
cleanup_dirs=()
base_worktrees=()

fuse_mounted() { grep -qs " $(realpath -m "$1") fuse" /proc/self/mounts; }

# mount_fuse MOUNTPOINT LOG COMMAND...: COMMAND is a FUSE daemon started in
# the foreground (-f); it runs in the background until the mount is up.
mount_fuse() {
	local mnt=$1 log=$2 pid i
	shift 2
	"$@" >"$log" 2>&1 &
	pid=$!
	mount_pids[$mnt]=$pid
	for i in $(seq 200); do
		fuse_mounted "$mnt" && return 0
		if ! kill -0 "$pid" 2>/dev/null; then
			echo "mount of $mnt failed: $*" >&2
			cat "$log" >&2
			unset "mount_pids[$mnt]"
			return 1
		fi
		sleep 0.05
	done
	echo "mount of $mnt did not come up: $*" >&2
	return 1
}

unmount_fuse() {
	local mnt=$1 pid=${mount_pids[$1]:-}
	if fuse_mounted "$mnt"; then
		umount "$mnt" 2>/dev/null || fusermount -u "$mnt" 2>/dev/null || umount -l "$mnt" || true
	fi
	if [ -n "$pid" ]; then
		for _ in $(seq 100); do
			kill -0 "$pid" 2>/dev/null || break
			sleep 0.05
		done
		kill "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
		unset "mount_pids[$mnt]"
	fi
}

bench_cleanup() {
	local m d
	for m in "${!mount_pids[@]}"; do
		unmount_fuse "$m"
	done
	for m in "${extra_mounts[@]}"; do
		umount "$m" 2>/dev/null || umount -l "$m" || true
	done
	for d in "${base_worktrees[@]}"; do
		git -C "$repo" worktree remove --force "$d" 2>/dev/null || rm -rf "$d"
	done
	[ "${#base_worktrees[@]}" = 0 ] || git -C "$repo" worktree prune 2>/dev/null || true
	for d in "${cleanup_dirs[@]}"; do
		# Never delete through a mount that refused to go away.
		if grep -qs " $(realpath -m "$d")[/ ]" /proc/self/mounts; then
			echo "left $d in place: something is still mounted below it" >&2
		else
			rm -rf "$d"
		fi
	done
}
trap bench_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Sets $scratch to a directory for this run, removed on exit.
make_scratch() {
	mkdir -p "$bench_dir"
	scratch=$(mktemp -d "$bench_dir/run.XXXXXX")
	cleanup_dirs+=("$scratch")
}

# build_base REV: quota at REV, built by that revision's scripts/build into
# its own build dir in a temporary git worktree under /tmp (removed on
# exit); sets $base_bin. The build's make takes one job per CPU it may run
# on: pinned to 8 at most, as the machine is shared.
build_base() {
	local rev=$1 wt n
	wt=$(mktemp -d /tmp/quota-base.XXXXXX)
	base_worktrees+=("$wt")
	git -C "$repo" worktree add --detach -q "$wt" "$rev" >&2
	n=$(nproc)
	[ "$n" -le 8 ] || n=8
	echo "building quota at $rev in $wt ..." >&2
	if ! BUILD_DIR=$wt/build taskset -c "0-$((n - 1))" "$wt/scripts/build" >"$wt/build.log" 2>&1; then
		tail -n 30 "$wt/build.log" >&2
		echo "build of $rev failed" >&2
		return 1
	fi
	base_bin=$wt/build/quota/quota
	[ -x "$base_bin" ] || { echo "no quota binary in $wt/build" >&2; return 1; }
}

# mount_source_fs TYPE DIR: a fresh filesystem of TYPE on DIR for sources,
# unmounted on exit: tmpfs, or ext4 on a loop-mounted image file beside DIR.
mount_source_fs() {
	local type=$1 dir=$2
	mkdir -p "$dir"
	case $type in
	tmpfs) mount -t tmpfs -o size=4g,nr_inodes=0 quota-bench "$dir" ;;
	ext4)
		truncate -s 4G "$dir.img"
		cleanup_dirs+=("$dir.img")
		mkfs.ext4 -q -F -N 400000 -E lazy_itable_init=0,lazy_journal_init=0 "$dir.img"
		mount -o loop "$dir.img" "$dir"
		;;
	*) echo "unknown source filesystem $type" >&2; return 1 ;;
	esac
	extra_mounts+=("$dir")
	chmod 755 "$dir"
}
