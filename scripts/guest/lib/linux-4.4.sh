# shellcheck shell=bash
# Sourced, on top of common.sh: builds Linux 4.4, the board's kernel series,
# from its source tarball for qemu's vexpress-a9 and keeps the built tree,
# ready for out-of-tree module builds, in a cache.
#
# The cache entry is keyed by the tarball's sha256 and the recipe (options,
# toolchain fixes, cross compiler), so any change builds afresh; older
# entries are removed. A build happens in a temporary directory renamed into
# place when done, under a lock, so parallel runs build once and a killed
# run leaves nothing that looks finished.

here_linux44=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
# The tarball sits beside the checkout (CI has it there too); the built tree
# is kept in the checkout's .cache.
linux44_tarball=${LINUX44_TARBALL:-$here_linux44/../shared/kernels/linux-4.4.178.tar.xz}
linux44_cache=${LINUX44_CACHE:-$here_linux44/.cache/linux-4.4}
linux44_want=4.4.178

# What goes on top of vexpress_defconfig: modules that can be unloaded,
# FUSE, devtmpfs, an initramfs, userfaultfd (the device suite holds the
# device's lock from user space with it), and the kernel's slab fault
# injection and leak detector, through debugfs (the failslab sweep fails
# the load's allocations one by one and scans for what they left).
linux44_options=(MODULES MODULE_UNLOAD FUSE_FS DEVTMPFS DEVTMPFS_MOUNT BLK_DEV_INITRD USERFAULTFD
	DEBUG_KERNEL DEBUG_FS FAULT_INJECTION FAILSLAB FAULT_INJECTION_DEBUG_FS DEBUG_KMEMLEAK)
# What vexpress_defconfig builds that no guest uses: debug information, and
# the drivers and file systems of hardware and services the guests do
# without (sound, USB, the display, flash, the network card, NFS, 9p,
# ATA and SCSI disks, virtio, the FAT, ext2, cramfs and squashfs file
# systems, the profiler, CPU idle states). The SD card with its ext4, the
# serial console, the RTC and the network stack stay. The build takes some
# two fifths less CPU.
linux44_disabled=(DEBUG_INFO SOUND USB_SUPPORT HID FB DRM MTD NFS_FS NETWORK_FILESYSTEMS NET_9P ATA SCSI
	NETDEVICES I2C HWMON INPUT_KEYBOARD INPUT_MOUSE SERIO NEW_LEDS VIRTIO_MMIO VIRTIO_BALLOON VIRTIO_BLK
	VIRTIO_CONSOLE VFAT_FS MSDOS_FS FAT_FS EXT2_FS CRAMFS SQUASHFS PROFILING CPU_IDLE)
linux44_cross=arm-linux-gnueabihf-

# linux44_recipe TREE JOBS: configures and builds the unpacked tree TREE.
# Its text is part of the cache key. Callers test its status, which turns
# off set -e inside: every step returns on failure itself.
linux44_recipe() {
	local tree=$1 jobs=$2 o kmake=(make -C "$1" ARCH=arm CROSS_COMPILE="$linux44_cross" LOCALVERSION=)
	# Two fixes for a modern toolchain, in this scratch copy only. Debian's
	# hard-float gcc fails the kernel's probe of -march=armv7-a and the
	# build would fall back to armv5t, which the assembler rejects for
	# isb/dsb; later kernels pass it unconditionally.
	# shellcheck disable=SC2016 # make's $(...), not the shell's
	linux44_edit "$tree/arch/arm/Makefile" \
		's/^\(arch-$(CONFIG_CPU_32v7)[[:space:]]*=-D__LINUX_ARM_ARCH__=7 \)$(call cc-option,-march=armv7-a,.*)$/\1-march=armv7-a/' ||
		return 1
	# dtc defines yylloc a second time, which gcc 10 and later (-fno-common)
	# refuse to link; upstream dropped the line.
	linux44_edit "$tree/scripts/dtc/dtc-lexer.lex.c_shipped" '/^YYLTYPE yylloc;$/d' || return 1
	linux44_edit "$tree/scripts/dtc/dtc-lexer.l" '/^YYLTYPE yylloc;$/d' || return 1
	# No version suffix from whatever repository holds the cache.
	: >"$tree/.scmversion"

	"${kmake[@]}" vexpress_defconfig || return 1
	for o in "${linux44_options[@]}"; do
		"$tree/scripts/config" --file "$tree/.config" -e "$o" || return 1
	done
	# The leak detector turns itself off for good when its log of the
	# allocations made before it starts overflows; room to spare.
	"$tree/scripts/config" --file "$tree/.config" --set-val DEBUG_KMEMLEAK_EARLY_LOG_SIZE 4000 || return 1
	for o in "${linux44_disabled[@]}"; do
		"$tree/scripts/config" --file "$tree/.config" -d "$o" || return 1
	done
	"${kmake[@]}" olddefconfig || return 1
	for o in "${linux44_options[@]}"; do
		grep -qx "CONFIG_$o=y" "$tree/.config" || { echo "CONFIG_$o did not stay enabled" >&2; return 1; }
	done
	# The modules give Module.symvers, which out-of-tree builds read.
	"${kmake[@]}" -j"$jobs" zImage dtbs modules
}

# linux44_edit FILE SED: edits FILE in place; the edit must change it.
linux44_edit() {
	cp "$1" "$1.orig" && sed -i "$2" "$1" || return 1
	if cmp -s "$1" "$1.orig"; then
		echo "the fix '$2' changed nothing in $1" >&2
		return 1
	fi
	rm "$1.orig"
}

# linux44_check_source: ends the run (as one that cannot run) when there is
# no kernel source or no writable cache, before any longer work.
linux44_check_source() {
	[ -f "$linux44_tarball" ] ||
		guest_cannot_run "no kernel source at $(realpath -m "$linux44_tarball"). Get Linux $linux44_want's" \
			"source, linux-$linux44_want.tar.xz from kernel.org's archive of 4.4 releases or any unmodified" \
			"$linux44_want tree packed as a .tar.xz, and put it there or name it in LINUX44_TARBALL."
	{ mkdir -p "$linux44_cache" && [ -w "$linux44_cache" ]; } ||
		guest_cannot_run "cannot write to $linux44_cache (set LINUX44_CACHE)"
}

# linux44_prepare: the built kernel of linux44_tarball below linux44_cache,
# building it when the cache has none for the current key; it must be
# release linux44_want. Sets linux44_release, linux44_kdir (the tree to
# build modules against), linux44_zimage and linux44_dtb, and makes it the
# kernel that armv7_boot boots.
linux44_prepare() {
	local tarball=$linux44_tarball cache=$linux44_cache sum key jobs tmp start d
	linux44_check_source
	sum=$(sha256sum "$tarball" | cut -d' ' -f1)
	key=$({
		echo "$sum"
		echo "${linux44_options[*]}"
		echo "${linux44_disabled[*]}"
		declare -f linux44_recipe linux44_edit
		"${linux44_cross}gcc" --version | head -1
	} | sha256sum | cut -c1-16)
	linux44_kdir=$cache/$key
	if [ ! -f "$linux44_kdir/.complete" ]; then
		{
			flock 9
			if [ ! -f "$linux44_kdir/.complete" ]; then
				rm -rf "$cache"/.build.*	# left by a run that was killed
				jobs=$(nproc)
				[ "$jobs" -le 8 ] || jobs=8
				jobs=${LINUX44_JOBS:-$jobs}
				guest_say "building Linux from $(basename "$tarball") (key $key, $jobs jobs; build log in $cache/build.log)"
				start=$(date +%s)
				tmp=$(mktemp -d "$cache/.build.XXXXXX")
				tar -xJf "$tarball" -C "$tmp" || guest_die "cannot unpack $tarball"
				d=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d)
				[ -f "$d/Makefile" ] || guest_die "$tarball holds no kernel tree"
				if ! linux44_recipe "$d" "$jobs" >"$cache/build.log" 2>&1; then
					tail -40 "$cache/build.log" >&2
					rm -rf "$tmp"
					guest_die "the kernel build failed (log: $cache/build.log)"
				fi
				rm -rf "$linux44_kdir"
				mv "$d" "$linux44_kdir"
				rmdir "$tmp"
				touch "$linux44_kdir/.complete"
				for d in "$cache"/*; do
					[ ! -d "$d" ] || [ "$d" = "$linux44_kdir" ] || rm -rf "$d"
				done
				guest_say "kernel built in $(($(date +%s) - start)) s"
			fi
		} 9>"$cache/.lock"
	else
		guest_say "reusing the kernel built in $linux44_kdir"
	fi
	linux44_release=$(make -s -C "$linux44_kdir" ARCH=arm CROSS_COMPILE="$linux44_cross" LOCALVERSION= kernelrelease)
	linux44_zimage=$linux44_kdir/arch/arm/boot/zImage
	linux44_dtb=$linux44_kdir/arch/arm/boot/dts/vexpress-v2p-ca9.dtb
	{ [ -f "$linux44_zimage" ] && [ -f "$linux44_dtb" ] && [ -f "$linux44_kdir/Module.symvers" ]; } ||
		guest_die "the cached kernel in $linux44_kdir lacks zImage, the dtb or Module.symvers"
	[ "$linux44_release" = "$linux44_want" ] ||
		guest_die "the tree builds release '$linux44_release', not $linux44_want"
	# shellcheck disable=SC2034 # for armv7_boot
	armv7_kernel=$linux44_zimage
	# shellcheck disable=SC2034
	armv7_dtb=$linux44_dtb
}
