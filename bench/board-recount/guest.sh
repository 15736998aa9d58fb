#!/bin/sh
# In-guest half of bench/board-recount/run: makes the two trees on a tmpfs
# and times, warm, whole runs of recount_bench -n 1 pinned to one CPU and
# on both, busybox du -sb and gdu -npsa on each, rounds rotating the order.
# Prints "time SHAPE TOOL ROUND SECONDS" per run, "inproc SHAPE CPUS LINE"
# for recount_bench's own in-process median, and "N passed, N failed" at the
# end (a shape passes when recount's sum plus the directories' own sizes is
# du's total).
# Usage: guest.sh WIDE_FILES WIDE_DIRS NESTED_DIRS FANOUT ROUNDS
wide_files=$1 wide_dirs=$2 nested_dirs=$3 fanout=$4 rounds=$5
passed=0
failed=0
now() { cut -d' ' -f1 /proc/uptime; }

# The initramfs's own root is a tmpfs too, but a fresh one holds enough
# inodes for the trees and is the same filesystem for every tool.
mkdir -p /bench
mount -t tmpfs -o nr_inodes=0,size=128m bench /bench || { echo "0 passed, 1 failed"; exit 1; }
echo "# tree filesystem: $(awk '$2 == "/bench" { print $3 }' /proc/mounts), $(nproc) CPUs online, kernel $(uname -r)"

echo "# making wide: $wide_files files in $wide_dirs directories at $(now) s"
bench_tree make /bench/wide "$wide_files" "$wide_dirs" || { echo "0 passed, 1 failed"; exit 1; }
# Nested: directory i (from 1) goes into directory (i - 1) / FANOUT, breadth
# first, so every parent is made before its children.
echo "# making nested: $nested_dirs directories, $fanout per directory, at $(now) s"
mkdir /bench/nested
awk -v n="$nested_dirs" -v k="$fanout" 'BEGIN {
	p[0] = "."
	for (i = 1; i <= n; i++) { p[i] = p[int((i - 1) / k)] "/d" (i - 1) % k; print p[i] }
}' >/tmp/nested.list
(cd /bench/nested && xargs mkdir </tmp/nested.list) || { echo "0 passed, 1 failed"; exit 1; }
echo "# nested depth $(awk -F/ 'END { print NF - 1 }' /tmp/nested.list), trees made at $(now) s"

# run TOOL DIR: one run of TOOL, its output discarded, its wall time printed.
run() {
	case $1 in
	recount1) timeit taskset -c 0 recount_bench -n 1 "$2" ;;
	recount2) timeit recount_bench -n 1 "$2" ;;
	du) timeit du -sb "$2" ;;
	gdu) timeit gdu -npsa "$2" ;;
	esac
}
tools="recount1 recount2 du gdu"

for shape in wide nested; do
	dir=/bench/$shape
	sum=$(recount_bench -n 1 "$dir" | awk '/^median/ { print $(NF - 1) }')
	du_sum=$(du -sb "$dir" | awk '{ print $1 }')
	dir_sizes=$(find "$dir" -type d -exec stat -c %s {} + | awk '{ s += $1 } END { print s + 0 }')
	echo "# sums $shape: recount $sum bytes, du -sb $du_sum less $dir_sizes of directories = $((du_sum - dir_sizes))"
	if [ "$sum" = $((du_sum - dir_sizes)) ]; then
		passed=$((passed + 1))
	else
		echo "FAIL sums $shape: recount $sum, du less directories $((du_sum - dir_sizes))"
		failed=$((failed + 1))
	fi
	# The warm-up pass: every tool once, untimed.
	for tool in $tools; do run "$tool" "$dir" >/dev/null; done
	echo "# $shape warm at $(now) s"
	for r in $(seq "$rounds"); do
		# Rotate the order so no tool always runs right after another.
		# shellcheck disable=SC2086 # one word per tool
		set -- $tools
		i=0
		while [ $i -lt $((r % 4)) ]; do
			t=$1
			shift
			set -- "$@" "$t"
			i=$((i + 1))
		done
		for tool in "$@"; do
			s=$(run "$tool" "$dir") || { echo "FAIL $tool $shape round $r"; failed=$((failed + 1)); }
			echo "time $shape $tool $r $s"
		done
	done
	echo "inproc $shape 1 $(taskset -c 0 recount_bench -n "$rounds" "$dir" | tail -n 1)"
	echo "inproc $shape 2 $(recount_bench -n "$rounds" "$dir" | tail -n 1)"
done
echo "$passed passed, $failed failed"
