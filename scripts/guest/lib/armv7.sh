# shellcheck shell=bash
# Sourced: the ARM-specific parts of the guest rig, on top of common.sh (the
# architecture-neutral ones) and scripts/arm-apt.sh.
here_armv7=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/guest/lib/common.sh
. "$here_armv7/common.sh"
# shellcheck source=scripts/arm-apt.sh
. "$here_armv7/../../arm-apt.sh"

# Kernel arguments that free major 243: this kernel's built-in serial
# drivers that take it (ttyARC) and its neighbours, their init blacklisted.
# shellcheck disable=SC2034 # for the callers
armmp_free_243=initcall_blacklist=arc_serial_init,stm32_usart_init,tegra_uart_init

# armmp_fetch CACHE: Debian's current armmp kernel, unpacked below CACHE, with
# a uImage to boot. Sets armmp_release, armmp_version, armmp_kdir (headers
# for module builds), armmp_uimage, armmp_dtb and armmp_fuse, and makes it
# the kernel that armv7_boot boots.
armmp_fetch() {
	local cache=$1
	armhf_apt_ready
	guest_kernel_fetch "$cache" linux-image-armmp :armhf
	# shellcheck disable=SC2034 # for the callers
	armmp_release=$GUEST_KREL
	# shellcheck disable=SC2034
	armmp_version=$GUEST_KVER
	# shellcheck disable=SC2034
	armmp_kdir=$GUEST_KDIR
	armmp_uimage=$GUEST_KTREE/uImage
	armmp_dtb=$GUEST_KTREE/usr/lib/linux-image-$GUEST_KREL/vexpress-v2p-ca9.dtb
	armmp_fuse=$GUEST_KTREE/lib/modules/$GUEST_KREL/kernel/fs/fuse/fuse.ko
	if [ ! -f "$armmp_dtb" ] || [ ! -f "$armmp_fuse" ]; then
		guest_die "vexpress-v2p-ca9.dtb or fuse.ko missing from the kernel package"
	fi
	{
		flock 9
		[ -s "$armmp_uimage" ] || armmp_uimage_of "$GUEST_KTREE/boot/vmlinuz-$GUEST_KREL" "$armmp_uimage"
	} 9>"$cache/.lock"
	armv7_kernel=$armmp_uimage
	armv7_dtb=$armmp_dtb
}

# armmp_uimage_of ZIMAGE UIMAGE: the zImage decompresses itself slowly under
# emulation, so its xz payload is wrapped as an uncompressed uImage loaded
# at this multiplatform kernel's text address (any other address hangs).
armmp_uimage_of() {
	local z=$1 uimage=$2
	guest_xz_payload "$z" "$uimage.raw"
	mkimage -A arm -O linux -T kernel -C none -a 0x60208000 -e 0x60208000 \
		-n "$(basename "$z")" -d "$uimage.raw" "$uimage.new" >/dev/null
	rm -f "$uimage.raw"
	mv "$uimage.new" "$uimage"
}

# armhf_busybox CACHE: prints the path of Debian's static armhf busybox,
# unpacked below CACHE.
armhf_busybox() {
	local cache=$1 pkg dir tmp
	pkg=$(armhf_candidates busybox-static)
	[ -n "$pkg" ] || guest_die "apt offers no armhf busybox-static"
	dir=$cache/busybox-${pkg#*=}
	# Guests that start together fetch it once.
	{
		flock 9
		if [ ! -x "$dir/bin/busybox" ]; then
			tmp=$(mktemp -d "$cache/.busybox.XXXXXX")
			armhf_fetch "$tmp" busybox-static || guest_die "cannot download busybox-static:armhf"
			dpkg-deb -x "$tmp"/busybox-static_*.deb "$tmp/root"
			dir=$cache/busybox-$(dpkg-deb -f "$tmp"/busybox-static_*.deb Version)
			rm -rf "$cache"/busybox-*
			mv "$tmp/root" "$dir"
			rm -rf "$tmp"
		fi
	} 9>"$cache/.busybox-lock"
	echo "$dir/bin/busybox"
}

# armv7_boot LOG SECONDS INITRD EXTRA [CPUS [QEMU_ARG...]]: boots the kernel
# armv7_kernel with its device tree armv7_dtb (set by armmp_fetch, or by the
# caller) and INITRD (none when empty) on the emulated Cortex-A9
# (vexpress-a9, as on the board; CPUS of them, default 1) with EXTRA on the
# kernel command line and QEMU_ARGs (an SD card, say) given to qemu.
armv7_boot() {
	local log=$1 limit=$2 initrd=$3 extra=$4 cpus=${5:-1}
	shift 5 2>/dev/null || shift $#
	guest_qemu "$log" "$limit" qemu-system-arm -M vexpress-a9 -m 512 -smp "$cpus" \
		-kernel "$armv7_kernel" -dtb "$armv7_dtb" ${initrd:+-initrd "$initrd"} -audiodev none,id=snd0 "$@" \
		-append "console=ttyAMA0 panic=-1 oops=panic quiet printk.devkmsg=on $extra"
}

# armv7_quota_files DIR BUILD: the quota daemon and its mount suite from the
# armv7 build BUILD (stripped), and the script that runs the suite, into the
# initramfs root DIR.
armv7_quota_files() {
	local dir=$1 build=$2
	mkdir -p "$dir/bin"
	cp "$guest_root/tests/guest/quota_suites.sh" "$dir/bin/"
	arm-linux-gnueabihf-strip -o "$dir/bin/quota" "$build/quota/quota"
	arm-linux-gnueabihf-strip -o "$dir/bin/quota_mount_tests" "$build/tests/mount/quota_mount_tests"
}
