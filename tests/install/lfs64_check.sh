#!/bin/bash
# No armhf binary we ship makes a 32-bit file call: on a 32-bit target the
# plain stat fails with EOVERFLOW on filesystems whose inode numbers pass
# 2^32 (XFS, btrfs, overlayfs). Checked are the static build of
# scripts/build-armv7 and the dynamic build that the README describes.
#  - dynamic binaries: their undefined dynamic symbols;
#  - static binaries: the linker's cross-reference table, which names every
#    object and archive member that refers to each symbol; the C and C++
#    runtimes of the cross compiler are not ours and are left out.
# Usage: lfs64_check.sh SOURCE_DIR WORK_DIR
set -uo pipefail
root=$1 work=$2
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"

triplet=arm-linux-gnueabihf
targets=(quota mount_quota)
binaries=(quota/quota quota/mount.quota)

if ! command -v $triplet-g++ >/dev/null && [ "$(id -u)" -ne 0 ]; then
	cannot_run "no $triplet cross compiler (scripts/install-deps arm, as root)"
fi

# glibc's file calls that have a 64-bit twin on 32-bit targets; built with
# _FILE_OFFSET_BITS=64, a program names only the twins.
declare -A call32
for f in stat lstat fstat fstatat __xstat __lxstat __fxstat __fxstatat \
	statfs fstatfs statvfs fstatvfs open openat creat __open_2 __openat_2 \
	fopen freopen tmpfile mkstemp mkostemp mkstemps mkostemps \
	readdir readdir_r scandir scandirat alphasort versionsort getdirentries \
	lseek fseeko ftello fgetpos fsetpos truncate ftruncate \
	pread pwrite preadv pwritev preadv2 pwritev2 mmap fcntl lockf \
	posix_fadvise posix_fallocate fallocate sendfile getrlimit setrlimit prlimit \
	ftw nftw glob globfree; do
	call32[$f]=1
done

rm -rf "$work"
mkdir -p "$work/maps"
# step NAME CMD...: runs CMD, its output in WORK/NAME.log; gives up if it fails.
step() {
	local log=$work/$1.log status=0
	shift
	"$@" >"$log" 2>&1 || status=$?
	[ "$status" -eq 0 ] && return 0
	cat "$log"
	fail "$*" "exited with status $status"
	finish
	exit 1
}

# The static build exactly as shipped, with a link map per program.
ARM_BUILD_DIR=$work/static ARM_LDFLAGS="-Wl,--cref -Wl,-Map=$work/maps/" \
	step static "$root/scripts/build-armv7" "${targets[@]}"
sysroot=$("$root/scripts/arm-sysroot" 2>"$work/sysroot.log") ||
	{ cat "$work/sysroot.log"; fail "scripts/arm-sysroot" "failed"; finish; exit 1; }
step dynamic-configure cmake -S "$root" -B "$work/dynamic" \
	-DCMAKE_TOOLCHAIN_FILE="$root/cmake/armv7-linux-gnueabihf.cmake" \
	-DARM_SYSROOT="$sysroot" -DQUOTA_BUILD_TESTS=OFF
step dynamic-build cmake --build "$work/dynamic" -j"$(nproc)" --target "${targets[@]}"

# Directories of the cross compiler's own libraries.
runtime_dirs=()
for lib in libc.a libstdc++.a libgcc.a libgcc_eh.a; do
	runtime_dirs+=("$(dirname "$(readlink -f "$($triplet-g++ -print-file-name=$lib)")")")
done
is_runtime() {
	local file d
	file=$(readlink -m "${1%%(*}")
	for d in "${runtime_dirs[@]}"; do
		[ "$(dirname "$file")" = "$d" ] && return 0
	done
	return 1
}

# "SYMBOL FILE" for each file that refers to SYMBOL, from a cross-reference
# table: a symbol's line names the file that defines it, and the indented
# lines after it the files that refer to it.
references() {
	awk '
		/^Cross Reference Table/ { table = 1; next }
		!table || /^Symbol / || NF == 0 { next }
		/^[^ ]/ { symbol = $1; next }
		{ print symbol, $1 }
	' "$1"
}

for bin in "${binaries[@]}"; do
	name=$(basename "$bin")
	elf=$work/static/$bin
	map=$work/maps/$name.map
	if $triplet-readelf -lW "$elf" | grep -q 'Requesting program interpreter'; then
		fail "static $name" "is linked dynamically"
		continue
	fi
	[ -s "$map" ] || { fail "static $name" "no link map"; continue; }
	bad=() seen64=0
	while read -r symbol file; do
		# Our objects and libquota_core.a's members are named relative to the build.
		[[ $file == /* || $symbol != *64 ]] || seen64=1
		[ -n "${call32[$symbol]+x}" ] || continue
		is_runtime "$file" || bad+=("$symbol ($file)")
	done < <(references "$map")
	if [ ${#bad[@]} -gt 0 ]; then
		fail "static $name" "32-bit file calls: ${bad[*]}"
	elif [ "$seen64" -eq 0 ]; then
		fail "static $name" "the map shows no 64-bit call from our objects; cannot judge it"
	else
		pass "static $name"
	fi
done

for bin in "${binaries[@]}"; do
	name=$(basename "$bin")
	elf=$work/dynamic/$bin
	if ! $triplet-readelf -lW "$elf" | grep -q 'Requesting program interpreter'; then
		fail "dynamic $name" "is not linked dynamically"
		continue
	fi
	bad=() seen64=0
	while read -r symbol; do
		symbol=${symbol%%@*}
		[[ $symbol != *64 ]] || seen64=1
		[ -z "${call32[$symbol]+x}" ] || bad+=("$symbol")
	done < <($triplet-readelf --dyn-syms -W "$elf" | awk '$7 == "UND" && $8 != "" { print $8 }')
	if [ ${#bad[@]} -gt 0 ]; then
		fail "dynamic $name" "imports 32-bit file calls: ${bad[*]}"
	elif [ "$seen64" -eq 0 ]; then
		fail "dynamic $name" "imports no 64-bit call either; cannot judge it"
	else
		pass "dynamic $name"
	fi
done
finish
