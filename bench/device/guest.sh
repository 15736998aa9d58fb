#!/bin/sh
# Runs inside the guest (busybox sh), started by bench/device/run: in each
# round the headline pair (node, then pipe), then variants that tell where
# the time of one transfer goes; rounds interleave them so that a slow
# stretch of the host does not fall on one variant only. Rows come from
# fifo_bench; "# " lines are notes, "perf| " lines the in-guest profile.
# Usage: guest.sh ROUNDS MIB SMALL_MIB ECHO_MIB
# MIB for the headline, SMALL_MIB for each variant, ECHO_MIB for the one
# that echoes every log line to the serial console (slow).
rounds=$1
mib=$2
small=$3
echo_mib=$4
bench=/bin/fifo_bench
node=/dev/kestrimond
fail=0

# load NAME: the module built as NAME.ko, and its node.
load() {
	insmod "/lib/modules/$1.ko" || return 1
	major=$(sed -n 's/^ *\([0-9][0-9]*\) kestrimond$/\1/p' /proc/devices)
	mknod "$node" c "$major" 0
}

unload() {
	rm -f "$node"
	rmmod "$1"
}

run() {
	"$bench" "$@" || fail=1
}

loglevel=$(cut -f1 /proc/sys/kernel/printk)
cpus=$(grep -c ^processor /proc/cpuinfo)
echo "# $cpus CPUs, kernel $(uname -r), console loglevel $loglevel"
"$bench" -H

r=1
while [ "$r" -le "$rounds" ]; do
	echo "# round $r of $rounds"
	load kestrimond || exit 1
	run -l headline -m "$mib" "$node" pipe
	run -l node -m "$small" "$node"
	run -l node-1cpu -a one -m "$small" "$node"
	[ "$cpus" -lt 2 ] || run -l node-split -a split -m "$small" "$node"
	run -l pipe -m "$small" pipe
	run -l pipe4k -m "$small" pipe:4096
	run -l pipe4k-1cpu -a one -m "$small" pipe:4096
	if [ "$r" = 1 ]; then
		# What a read leaves behind is what its memmove moves; the
		# ring buffer holds the lines of the last few thousand reads.
		dmesg -s 4194304 |
			sed -n 's/.*read \([0-9]*\) bytes(s),current_len:\([0-9]*\).*/\1 \2/p' |
			awk '{ n++; if ($1 > 0 && $2 > 0) { m++; b += $2 } }
			     END { printf "# memmove: %d of the last %d reads left bytes to move (%d bytes in all)\n", m, n, b }'
	fi
	# Every log line echoed to the serial console, as without quiet and
	# loglevel= on the kernel command line.
	dmesg -n 8
	run -l node-echo -m "$echo_mib" "$node"
	dmesg -n "$loglevel"
	unload kestrimond

	# The variants built from scratch copies, one after another.
	for v in nolog mutex nolog_mutex late late_wake; do
		if load "kestrimond_$v"; then
			run -l "$v" -m "$small" "$node"
			unload "kestrimond_$v"
		else
			echo "# kestrimond_$v did not load"
			fail=1
		fi
	done
	r=$((r + 1))
done

if [ -x /usr/bin/perf ] && load kestrimond; then
	echo 0 >/proc/sys/kernel/kptr_restrict
	echo -1 >/proc/sys/kernel/perf_event_paranoid
	echo "# profile of the node variant: cpu-clock samples on both CPUs, shares of fifo_bench's own, kernel symbols only"
	if /usr/bin/perf record -q -a -g -e cpu-clock -F 1999 -o /tmp/perf.data \
		"$bench" -l node-profiled -m "$small" "$node"; then
		# Self time, then what each kernel function spends with all
		# that it calls (the driver's calls among them).
		for how in "--no-children -g none --percent-limit 2" \
			"--children -g none --percent-limit 3"; do
			# shellcheck disable=SC2086 # option lists
			/usr/bin/perf report -i /tmp/perf.data --stdio --comm fifo_bench \
				--percentage relative --sort sym $how 2>/dev/null |
				grep '\[k\]' | sed 's/^/perf| /'
			echo "perf|"
		done
	else
		echo "# perf record failed"
	fi
	rm -f /tmp/perf.data
	unload kestrimond
fi
exit $fail
