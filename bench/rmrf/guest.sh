#!/bin/sh
# In-guest half of bench/rmrf/run: rm -rf of one directory of DIRFILES files
# inside a tree of FILES files on the guest's tmpfs, through quota and
# through bindfs, rounds alternating. Prints one "rmrf FS ROUND SECONDS"
# line per run and a closing "N passed, N failed" line (a run passes when it
# removed the directory and, for quota, used_size then went down by exactly
# the directory's bytes).
# Usage: guest.sh FILES DIRFILES ROUNDS
files=$1 dirfiles=$2 rounds=$3
passed=0
failed=0
grep -qw fuse /proc/filesystems || insmod /lib/modules/fuse.ko || { echo "0 passed, 1 failed"; exit 1; }
mkdir -p /etc
[ -e /etc/mtab ] || ln -s /proc/self/mounts /etc/mtab

# The guest's /tmp holds too few inodes for the tree.
mkdir -p /bench
mount -t tmpfs -o nr_inodes=0,size=256m bench /bench || { echo "0 passed, 1 failed"; exit 1; }
src=/bench/src mnt=/bench/mnt
mkdir -p "$src" "$mnt"
rest=$((files - dirfiles))
echo "# making $rest files in $((rest / 100)) directories at $(cut -d' ' -f1 /proc/uptime) s"
bench_tree make "$src/rest" "$rest" $((rest / 100)) || { echo "0 passed, 1 failed"; exit 1; }
echo "# made at $(cut -d' ' -f1 /proc/uptime) s"

mounted() { grep -q " $mnt fuse" /proc/mounts; }
now() { cut -d' ' -f1 /proc/uptime; }

for r in $(seq "$rounds"); do
	order="quota bindfs"
	[ $((r % 2)) = 0 ] && order="bindfs quota"
	for fs in $order; do
		bench_tree make "$src/big" "$dirfiles" 1
		big_bytes=$(find "$src/big" -type f -exec stat -c %s {} + | awk '{ s += $1 } END { print s + 0 }')
		case $fs in
		quota) quota --src "$src" --size -1 "$mnt" -f >/tmp/$fs.log 2>&1 & ;;
		bindfs) LD_LIBRARY_PATH=/lib/arm-linux-gnueabihf bindfs -f "$src" "$mnt" >/tmp/$fs.log 2>&1 & ;;
		esac
		pid=$!
		i=0
		while ! mounted && [ $i -lt 600 ]; do
			sleep 0.1
			i=$((i + 1))
		done
		[ "$fs" = quota ] && want=$(($(cat "$mnt/used_size") - big_bytes))
		t0=$(now)
		rm -rf "$mnt/big"
		[ "$fs" = quota ] && used=$(cat "$mnt/used_size")
		t1=$(now)
		echo "rmrf $fs $r $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
		ok=1
		[ -e "$src/big" ] && ok=0
		[ "$fs" = quota ] && [ "$used" != "$want" ] && ok=0
		umount "$mnt" || umount -l "$mnt"
		wait "$pid"
		if [ $ok = 1 ]; then
			passed=$((passed + 1))
		else
			echo "FAIL rmrf $fs $r: directory left, or used_size $used where the walk gives $want"
			cat /tmp/$fs.log
			failed=$((failed + 1))
		fi
	done
done
echo "$passed passed, $failed failed"
