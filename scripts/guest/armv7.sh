# shellcheck shell=bash disable=SC2154 # marker, boot_timeout: the caller's
# Sourced by scripts/guest/armv7: the ARM-specific parts of the guest rig.
# Needs scripts/arm-apt.sh sourced first.

# Fetches Debian's current armmp kernel image, its headers and an armhf
# busybox into CACHE, unpacked (never installed), and readies a uImage and a
# module build tree. Sets armmp_release, armmp_version, armmp_uimage,
# armmp_dtb, armmp_fuse, armmp_kdir and armmp_busybox.
armmp_fetch() {
	local cache=$1 meta image bb dir debs
	meta=$(armhf_candidates linux-image-armmp)
	[ -n "$meta" ] || { echo "armv7: apt offers no armhf linux-image-armmp" >&2; return 1; }
	armmp_version=${meta#*=}
	# The meta package depends on exactly one image, the current ABI.
	image=$(apt-cache show "linux-image-armmp:armhf=$armmp_version" |
		sed -n 's/^Depends: \(linux-image-[^ ,]*-armmp\).*/\1/p' | head -1)
	[ -n "$image" ] || { echo "armv7: cannot resolve the armmp image package" >&2; return 1; }
	armmp_release=${image#linux-image-}
	local abi=${armmp_release%-armmp}
	bb=$(armhf_candidates busybox-static)
	[ -n "$bb" ] || { echo "armv7: apt offers no armhf busybox-static" >&2; return 1; }

	dir=$cache/kernel-$armmp_release-$armmp_version
	armmp_kdir=$dir/usr/src/linux-headers-$armmp_release
	armmp_uimage=$dir/uImage
	armmp_dtb=$dir/usr/lib/linux-image-$armmp_release/vexpress-v2p-ca9.dtb
	armmp_fuse=$dir/lib/modules/$armmp_release/kernel/fs/fuse/fuse.ko
	armmp_busybox=$cache/busybox-${bb#*=}/bin/busybox

	armmp_kbuild_match

	if [ ! -f "$dir/.complete" ] || [ ! -x "$armmp_busybox" ]; then
		debs=$(mktemp -d)
		# shellcheck disable=SC2064 # expand now: the variable is local
		trap "rm -rf '$debs'" RETURN
		armhf_download "$debs" "$image:armhf=$armmp_version" \
			"linux-headers-$armmp_release:armhf=$armmp_version" \
			"linux-headers-$abi-common=$armmp_version" "$bb"
		rm -rf "$dir" "$(dirname "$(dirname "$armmp_busybox")")"
		mkdir -p "$dir"
		local d
		for d in "$debs"/linux-*.deb; do
			dpkg-deb -x "$d" "$dir"
		done
		dpkg-deb -x "$debs"/busybox-static_*.deb "$(dirname "$(dirname "$armmp_busybox")")"
		armmp_ready_tree "$dir"
		touch "$dir/.complete"
		# Only the newest build is served; older unpacked ones are dead weight.
		find "$cache" -maxdepth 1 \( -name 'kernel-*' -o -name 'busybox-*' \) \
			! -path "$dir" ! -path "$(dirname "$(dirname "$armmp_busybox")")" \
			-exec rm -rf {} +
	fi
}

# The unpacked flavour headers use the host's linux-kbuild-6.1, which must be
# the same build as the kernel.
armmp_kbuild_match() {
	local have
	have=$(dpkg-query -W -f='${Version}' linux-kbuild-6.1 2>/dev/null || true)
	[ "$have" = "$armmp_version" ] && return 0
	echo "armv7: linux-kbuild-6.1 $have does not match the kernel $armmp_version; installing it"
	[ "$(id -u)" -eq 0 ] || { echo "armv7: run as root to install linux-kbuild-6.1=$armmp_version" >&2; return 1; }
	DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
		"linux-kbuild-6.1=$armmp_version"
}

# Makes an unpacked kernel tree usable from where it lies: a uImage to boot
# fast, the headers pointing at their unpacked common part, and the host's
# kbuild tools where the headers expect them.
armmp_ready_tree() {
	local dir=$1 z off
	# The zImage decompresses itself slowly under emulation: boot its xz
	# payload directly, loaded at this kernel's text address.
	z=$dir/boot/vmlinuz-$armmp_release
	local offsets
	mapfile -t offsets < <(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$z" | cut -d: -f1)
	for off in "${offsets[@]}"; do
		if tail -c +$((off + 1)) "$z" | xz -dc --single-stream >"$dir/Image" 2>/dev/null; then
			break
		fi
		rm -f "$dir/Image"
	done
	[ -s "$dir/Image" ] || { echo "armv7: no xz payload in $z" >&2; return 1; }
	mkimage -A arm -O linux -T kernel -C none -a 0x60208000 -e 0x60208000 \
		-n "$armmp_release" -d "$dir/Image" "$dir/uImage" >/dev/null
	rm -f "$dir/Image"

	sed -i "s|^include /usr/src/|include $dir/usr/src/|" "$armmp_kdir/Makefile"
	mkdir -p "$dir/usr/lib"
	ln -sfn /usr/lib/linux-kbuild-6.1 "$dir/usr/lib/linux-kbuild-6.1"
	if [ ! -f "$armmp_fuse" ] || [ ! -f "$armmp_dtb" ]; then
		echo "armv7: fuse.ko or vexpress-v2p-ca9.dtb missing from the kernel package" >&2
		return 1
	fi
}

# Builds the module from a scratch copy of SRC in OUT against the armmp
# headers, as NAME.ko (default kestrimond) for major MAJOR (default 243).
armmp_build_module() {
	local src=$1 out=$2 name=${3:-kestrimond} major=${4:-243} magic
	rm -rf "$out"
	cp -a "$src" "$out"
	if [ "$name" != kestrimond ]; then
		sed -i -e "s/^obj-m += kestrimond\.o/obj-m += $name.o/" \
			-e "s/^kestrimond-y/$name-y/" "$out/Kbuild"
	fi
	make -s -C "$out" KDIR="$armmp_kdir" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- \
		KESTRIMOND_MAJOR="$major" >"$out.log" 2>&1 || {
		cat "$out.log" >&2
		echo "armv7: build of $name.ko failed" >&2
		return 1
	}
	magic=$(modinfo -F vermagic "$out/$name.ko")
	case $magic in
	"$armmp_release "*) echo "armv7: $name.ko (major $major) vermagic: $magic" ;;
	*) echo "armv7: $name.ko vermagic '$magic' is not $armmp_release" >&2; return 1 ;;
	esac
}

# Lays out a busybox initramfs tree in DIR with our /init, fuse.ko and an
# empty /suite.sh for the caller to fill.
guest_tree() {
	local dir=$1
	rm -rf "$dir"
	mkdir -p "$dir"/{bin,dev,etc,proc,sys,tmp,lib/modules}
	cp "$armmp_busybox" "$dir/bin/busybox"
	cp "$armmp_fuse" "$dir/lib/modules/fuse.ko"
	ln -s /proc/self/mounts "$dir/etc/mtab"
	guest_init >"$dir/init"
	chmod 755 "$dir/init"
	: >"$dir/suite.sh"
}

guest_pack() {
	(cd "$1" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$2"
}

# The guest's /init: mounts, loads fuse.ko, runs /suite.sh, and ends with the
# done marker. Each suite's result is a "result NAME STATUS" marker line.
guest_init() {
	cat <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs -o size=400m tmp /tmp
m=$marker
EOF
	cat <<'EOF'
echo "$m: up $(cut -d' ' -f1 /proc/uptime) s"
insmod /lib/modules/fuse.ko || echo "$m: fuse.ko did not load"

run_suite() {
	name=$1
	shift
	echo "$m: start $name at $(cut -d' ' -f1 /proc/uptime) s"
	(cd /tmp && "$@")
	echo "$m: result $name $? at $(cut -d' ' -f1 /proc/uptime) s"
}

# Major 243 is held by the built-in serial driver: the load must fail with
# the kernel's EBUSY, log its line and leave nothing registered.
clash_243() {
	pass=0
	fail=0
	check() {
		what=$1
		shift
		if "$@"; then
			echo "ok: $what"
			pass=$((pass + 1))
		else
			echo "FAILED: $what"
			fail=$((fail + 1))
		fi
	}
	held_by_serial() { grep -qx '243 ttyARC' /proc/devices; }
	check "major 243 is taken by ttyARC before the load" held_by_serial
	why=$(insmod /lib/modules/kestrimond.ko 2>&1)
	loaded=$?
	echo "insmod: $why"
	check "the load fails" [ $loaded -ne 0 ]
	check "with the kernel's EBUSY" sh -c 'echo "$1" | grep -q "Device or resource busy"' - "$why"
	check "the kernel log has the refusal line" \
		sh -c 'dmesg | grep -qF "apply for device No failed! major:243,minor:0"'
	check "no module is left loaded" sh -c '! grep -q "^kestrimond " /proc/modules'
	check "no kestrimond region is registered" sh -c '! grep -q " kestrimond$" /proc/devices'
	check "major 243 still belongs to ttyARC" held_by_serial
	check "no init line was logged" sh -c '! dmesg | grep -qF "init kestrimond device successfully!"'
	echo "$pass passed, $fail failed"
	[ $fail -eq 0 ]
}

. /suite.sh
sync
echo "$m: done"
poweroff -f
EOF
}

# Boots INITRD on the emulated Cortex-A9 with the console to LOG; EXTRA is
# added to the kernel command line.
armv7_boot() {
	local initrd=$1 log=$2 extra=$3 start rc=0
	start=$(date +%s)
	rm -f "$log"
	timeout --kill-after=10 "$boot_timeout" qemu-system-arm -M vexpress-a9 -m 512 \
		-kernel "$armmp_uimage" -dtb "$armmp_dtb" -initrd "$initrd" \
		-append "console=ttyAMA0 panic=-1 oops=panic quiet printk.devkmsg=on $extra" \
		-nodefaults -nographic -no-reboot -monitor none \
		-audiodev none,id=snd0 -serial "file:$log" </dev/null 2>"$log.qemu" || rc=$?
	echo "armv7: qemu ended with status $rc after $(($(date +%s) - start)) s"
	[ $rc -ne 124 ] && [ $rc -ne 137 ] || echo "armv7: the guest timed out after ${boot_timeout} s"
	return $rc
}

# The device boot's /suite.sh: every module variant named, so that no case
# can skip for want of one.
device_suite_commands() {
	echo "run_suite kestrimond_test /bin/kestrimond_test --module /lib/modules/kestrimond.ko" \
		"--twin /lib/modules/kestrimond_twin.ko --dynamic /lib/modules/kestrimond_dyn.ko"
}

# Decides a boot from its console LOG: every named suite reported status 0,
# the done marker came, and the kernel neither oopsed nor panicked.
guest_verdict() {
	local log=$1 ok=0 s
	shift
	sed -e 's/\r$//' "$log" | grep -v -e '^\[ *[0-9.]*\] ' || true
	if grep -qE 'Oops|BUG:|Kernel panic' "$log"; then
		echo "armv7: the kernel oopsed or panicked:"
		grep -E 'Oops|BUG:|Kernel panic' "$log"
		ok=1
	fi
	if grep -qE '^SKIP |^\[  SKIPPED \]' "$log"; then
		echo "armv7: cases were skipped, though the guest has everything they need"
		ok=1
	fi
	for s in "$@"; do
		if ! grep -qE "^$marker: result $s 0 " "$log"; then
			echo "armv7: suite $s did not pass"
			ok=1
		fi
	done
	grep -q "^$marker: done" "$log" || { echo "armv7: no done marker: the guest did not finish"; ok=1; }
	return $ok
}
