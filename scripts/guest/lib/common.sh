# shellcheck shell=bash
# Sourced by the scripts in scripts/guest/: the pieces of the emulated-kernel
# rig that do not depend on the architecture. Whatever differs between
# architectures (package names, tools, paths) comes in as arguments; results
# come back in GUEST_* variables or on standard output. Needs bash and
# set -euo pipefail in the caller. GUEST_NAME prefixes every message.

# The checkout these scripts belong to.
guest_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)

# guest_say MSG...: a progress line on standard error.
guest_say() {
	echo "${GUEST_NAME:-guest}: $*" >&2
}

# guest_die MSG...: says MSG and ends the run as failed.
guest_die() {
	guest_say "$@"
	exit 1
}

# guest_cannot_run MSG...: the host cannot run the suite at all; fails with
# CI=true, otherwise ends with status 77, which CTest reports as skipped.
guest_cannot_run() {
	if [ "${CI:-}" = true ]; then
		guest_die "cannot run: $*"
	fi
	guest_say "SKIPPED: $*"
	exit 77
}

# guest_need_commands CMD...: every CMD must be on the PATH.
guest_need_commands() {
	local c missing=()
	for c in "$@"; do
		command -v "$c" >/dev/null 2>&1 || missing+=("$c")
	done
	[ ${#missing[@]} -eq 0 ] || guest_cannot_run "missing commands: ${missing[*]}"
}

# guest_start NAME ARCH LIMIT ROOT_WHY GROUPS CMD...: the preamble of every
# guest run. NAME prefixes its messages (GUEST_NAME); it checks root (unless
# ROOT_WHY, the reason, is empty), the packages of the install-deps GROUPS
# (a space-separated list) and each CMD on the PATH; and it sets, for the
# driver, out (scratch output: GUEST_BUILD_DIR, default build/guest-NAME),
# cache (downloads: GUEST_CACHE, default /var/cache/kestrimond-guest, its
# ARCH folder), both made and writable, and limit (seconds a boot may take:
# GUEST_TIMEOUT, default LIMIT).
guest_start() {
	local why=$4 groups=$5
	GUEST_NAME=$1
	# shellcheck disable=SC2034 # for the driver
	out=${GUEST_BUILD_DIR:-$guest_root/build/guest-$1}
	cache=${GUEST_CACHE:-/var/cache/kestrimond-guest}/$2
	# shellcheck disable=SC2034
	limit=${GUEST_TIMEOUT:-$3}
	shift 5
	[ -z "$why" ] || [ "$(id -u)" -eq 0 ] || guest_cannot_run "needs root ($why)"
	# shellcheck disable=SC2086 # one word per group
	"$guest_root/scripts/install-deps" $groups || guest_cannot_run "the guest packages are not installed"
	guest_need_commands "$@"
	mkdir -p "$out" "$cache" 2>/dev/null || guest_cannot_run "cannot create $out and $cache"
	[ -w "$cache" ] || guest_cannot_run "$cache is not writable (set GUEST_CACHE)"
}

# guest_apt_depends PKG REGEX: the first dependency of apt's candidate PKG
# whose name matches the extended REGEX as a whole.
guest_apt_depends() {
	apt-cache depends "$1" 2>/dev/null |
		sed -n 's/^ *Depends: \([^ ]*\).*/\1/p' | grep -E -m1 -x "$2" || true
}

# guest_apt_version PKG: the version apt would take for PKG now.
guest_apt_version() {
	apt-cache show --no-all-versions "$1" 2>/dev/null | sed -n 's/^Version: //p' | head -1
}

# guest_kernel_resolve META ARCHQ: resolves the image the kernel meta package
# META (e.g. linux-image-amd64) depends on now. ARCHQ is "" for the host's
# architecture or ":armhf" and the like. Sets GUEST_KREL (e.g.
# 6.1.0-59-amd64), GUEST_KVER (the package version) and GUEST_KPKGS (the
# image, its headers, their common part and the kbuild tools, as NAME=VERSION;
# the tools always for the host, which runs them).
guest_kernel_resolve() {
	local meta=$1 archq=$2 image headers dep
	image=$(guest_apt_depends "$meta$archq" 'linux-image-[0-9].*')
	[ -n "$image" ] || return 1
	image=${image%%:*}
	GUEST_KREL=${image#linux-image-}
	GUEST_KVER=$(guest_apt_version "$image$archq")
	headers=linux-headers-$GUEST_KREL
	[ -n "$GUEST_KVER" ] && [ "$(guest_apt_version "$headers$archq")" = "$GUEST_KVER" ] || return 1
	GUEST_KPKGS=("$image$archq=$GUEST_KVER" "$headers$archq=$GUEST_KVER")
	# A foreign-architecture package's dependency on an Architecture: all
	# one (the -common headers) shows as a virtual "<name:armhf>".
	for dep in $(apt-cache depends "$headers$archq=$GUEST_KVER" 2>/dev/null |
		sed -n 's/^ *Depends: <\?\(linux-\(headers\|kbuild\)-[^ :>]*\).*/\1/p'); do
		GUEST_KPKGS+=("$dep=$GUEST_KVER")
	done
	[ ${#GUEST_KPKGS[@]} -ge 4 ]
}

# guest_apt_download DIR PKG=VER...: downloads .deb files into DIR.
guest_apt_download() {
	local dir=$1
	shift
	# apt drops to its own user for downloads when it may write there.
	chown _apt "$dir" 2>/dev/null || true
	(cd "$dir" && apt-get download -q "$@" >&2)
}

# guest_kernel_fetch CACHE META ARCHQ: makes sure the kernel of
# guest_kernel_resolve is unpacked (never installed) below CACHE, fetching it
# when needed, and sets GUEST_KTREE (the unpacked root) and GUEST_KDIR (the
# headers to build modules against) besides the variables of
# guest_kernel_resolve. Older unpacked kernels of the same flavour are
# removed: only the newest build is served anyway.
guest_kernel_fetch() {
	local cache=$1 meta=$2 archq=$3 tmp d flavour
	mkdir -p "$cache"
	if ! guest_kernel_resolve "$meta" "$archq"; then
		guest_say "refreshing apt's package lists"
		apt-get update -q >&2 || guest_cannot_run "apt-get update failed"
		guest_kernel_resolve "$meta" "$archq" ||
			guest_cannot_run "apt cannot resolve the kernel behind $meta$archq"
	fi
	GUEST_KTREE=$cache/linux-$GUEST_KREL-$GUEST_KVER
	GUEST_KDIR=$GUEST_KTREE/usr/src/linux-headers-$GUEST_KREL
	[ -f "$GUEST_KTREE/.complete" ] && return 0

	# Two runs may fetch at once: one unpacks, the other waits and reuses it.
	{
		flock 9
		if [ ! -f "$GUEST_KTREE/.complete" ]; then
			rm -rf "$cache"/.fetch.*	# left by a run that was killed
			guest_say "fetching kernel $GUEST_KREL ($GUEST_KVER)"
			tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
			chmod 755 "$tmp"
			mkdir "$tmp/debs" "$tmp/root"
			if ! guest_apt_download "$tmp/debs" "${GUEST_KPKGS[@]}"; then
				# Stale lists name a build that is no longer served.
				apt-get update -q >&2 || true
				if ! guest_kernel_resolve "$meta" "$archq" ||
					! guest_apt_download "$tmp/debs" "${GUEST_KPKGS[@]}"; then
					rm -rf "$tmp"
					guest_cannot_run "cannot download ${GUEST_KPKGS[*]}"
				fi
				GUEST_KTREE=$cache/linux-$GUEST_KREL-$GUEST_KVER
				GUEST_KDIR=$GUEST_KTREE/usr/src/linux-headers-$GUEST_KREL
			fi
			for d in "$tmp"/debs/*.deb; do
				dpkg-deb -x "$d" "$tmp/root"
			done
			# The flavour's Makefile includes the common part by its
			# installed path; point it into this tree instead.
			sed -i "s|^include /usr/src/|include $GUEST_KTREE/usr/src/|" \
				"$tmp/root/usr/src/linux-headers-$GUEST_KREL/Makefile"
			rm -rf "$tmp/debs" "$GUEST_KTREE"
			mv "$tmp/root" "$GUEST_KTREE"
			rmdir "$tmp"
			touch "$GUEST_KTREE/.complete"
			flavour=${GUEST_KREL#*-*-}
			for d in "$cache"/linux-*-"$flavour"-*; do
				[ "$d" = "$GUEST_KTREE" ] || rm -rf "$d"
			done
		fi
	} 9>"$cache/.lock"
	[ -f "$GUEST_KDIR/Makefile" ] || guest_die "no headers at $GUEST_KDIR"
}

# guest_xz_payload IN OUT [MAGIC]: unpacks into OUT the first xz stream
# inside IN (a self-decompressing kernel) whose data start with MAGIC (a
# printf format such as '\177ELF'; any data when none is given).
# shellcheck disable=SC2059 # MAGIC is a format on purpose
guest_xz_payload() {
	local in=$1 out=$2 magic=${3:-} tmp off
	tmp=$(mktemp "$out.XXXXXX")
	# shellcheck disable=SC2013 # offsets are single words
	for off in $(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$in" | cut -d: -f1); do
		# xz stops after one stream, so tail's own status does not count.
		if xz -dc --single-stream <(tail -c +$((off + 1)) "$in") >"$tmp" 2>/dev/null &&
			[ -s "$tmp" ] &&
			printf "$magic" | cmp -s -n "$(printf "$magic" | wc -c)" - "$tmp"; then
			mv "$tmp" "$out"
			return 0
		fi
	done
	rm -f "$tmp"
	guest_die "no xz payload${magic:+ starting with $magic} inside $in"
}

# guest_build_module SRC OUT KDIR NAME MAJOR [MAKE_ARG...]: builds the module
# in SRC from a fresh copy in OUT (the source tree is never written), as
# NAME.ko with build-time major MAJOR, and prints the .ko's path. A NAME
# other than the Kbuild's own gives a second copy the kernel tells apart.
guest_build_module() {
	local src=$1 out=$2 kdir=$3 name=$4 major=$5
	shift 5
	rm -rf "$out"
	mkdir -p "$out"
	cp -a "$src"/. "$out"/
	rm -f "$out"/*.o "$out"/*.ko "$out"/*.mod* "$out"/.*.cmd "$out"/Module.symvers "$out"/modules.order
	if ! grep -q "^obj-m += $name.o$" "$out/Kbuild"; then
		mv "$out/Kbuild" "$out/kbuild.inc"
		# shellcheck disable=SC2016 # make expands these, not the shell
		printf '%s\n' 'include $(src)/kbuild.inc' "obj-m := $name.o" \
			"$name-y := \$(kestrimond-y)" >"$out/Kbuild"
	fi
	if ! make -C "$out" KDIR="$kdir" KESTRIMOND_MAJOR="$major" "$@" >"$out/build.log" 2>&1; then
		cat "$out/build.log" >&2
		guest_die "building $name.ko failed"
	fi
	[ -f "$out/$name.ko" ] || guest_die "the build made no $name.ko"
	echo "$out/$name.ko"
}

# guest_check_vermagic KO KREL: the module must be built for release KREL.
guest_check_vermagic() {
	local magic
	magic=$(modinfo -F vermagic "$1")
	case $magic in
	"$2 "*) ;;
	*) guest_die "$(basename "$1") has vermagic '$magic', not $2" ;;
	esac
}

# guest_cc_static CC OUT SRC [FLAG...]: a static, stripped test program.
guest_cc_static() {
	local cc=$1 out=$2 src=$3
	shift 3
	"$cc" -static -O2 -Wall -Wextra -D_FILE_OFFSET_BITS=64 -s -o "$out" "$src" "$@" ||
		guest_die "compiling $(basename "$src") failed"
}

# guest_cc_kestrimond_test CC OUT: the device suite as a static, stripped
# program, from the sources that tests/guest/kestrimond_test.sources lists.
guest_cc_kestrimond_test() {
	local cc=$1 out=$2 dir src srcs=()
	dir=$guest_root/tests/guest
	while read -r src; do
		case $src in '' | '#'*) continue ;; esac
		srcs+=("$dir/$src")
	done <"$dir/kestrimond_test.sources"
	[ ${#srcs[@]} -gt 0 ] || guest_die "no sources in $dir/kestrimond_test.sources"
	guest_cc_static "$cc" "$out" "${srcs[@]}" -pthread
}

# guest_device_build KDIR KREL CC [MAKE_ARG...]: what the device suite
# needs, built below out: the module against the kernel tree KDIR (for
# release KREL) three times, as kestrimond with major 243, as kestrimond_twin,
# a copy under another name that also wants 243, and as kestrimond_dyn with
# a dynamic major; and the suite itself with the C compiler CC. Sets
# GUEST_KO (kestrimond.ko), GUEST_DEVICE_KOS (all three) and
# GUEST_DEVICE_TEST.
guest_device_build() {
	local kdir=$1 krel=$2 cc=$3 twin dyn k
	shift 3
	GUEST_KO=$(guest_build_module "$guest_root/chardev" "$out/module" "$kdir" kestrimond 243 "$@")
	twin=$(guest_build_module "$guest_root/chardev" "$out/module-twin" "$kdir" kestrimond_twin 243 "$@")
	dyn=$(guest_build_module "$guest_root/chardev" "$out/module-dyn" "$kdir" kestrimond_dyn 0 "$@")
	GUEST_DEVICE_KOS=("$GUEST_KO" "$twin" "$dyn")
	for k in "${GUEST_DEVICE_KOS[@]}"; do
		guest_check_vermagic "$k" "$krel"
	done
	GUEST_DEVICE_TEST=$out/kestrimond_test
	guest_cc_kestrimond_test "$cc" "$GUEST_DEVICE_TEST"
}

# guest_device_files DIR: what guest_device_build made, the modprobe.d check
# and the modprobe.d file into the initramfs root DIR, where
# guest_device_init expects them.
guest_device_files() {
	local dir=$1
	mkdir -p "$dir/bin" "$dir/lib/modules" "$dir/etc/modprobe.d"
	cp "$GUEST_DEVICE_TEST" "$guest_root/tests/guest/modprobe_node.sh" "$dir/bin/"
	cp "${GUEST_DEVICE_KOS[@]}" "$dir/lib/modules/"
	cp "$guest_root/chardev/kestrimond.conf" "$dir/etc/modprobe.d/"
}

# guest_device_init DIR MARKER [CMD]: DIR/init as guest_init writes it, the
# guest running the device suite, then the modprobe.d check on what
# guest_device_files put in place, then the guest's shell command CMD (when
# given); it ends with status 0 when all of them did.
guest_device_init() {
	local suite
	# shellcheck disable=SC2016 # the guest's shell expands these
	suite='/bin/kestrimond_test --module /lib/modules/kestrimond.ko --twin /lib/modules/kestrimond_twin.ko'
	suite+=' --dynamic /lib/modules/kestrimond_dyn.ko --node /dev/kestrimond; a=$?;'
	suite+=' KESTRIMOND_KO=/lib/modules/kestrimond.ko /bin/sh /bin/modprobe_node.sh; b=$?;'
	suite+=" ${3:-true}; c=\$?; [ \$a -eq 0 ] && [ \$b -eq 0 ] && [ \$c -eq 0 ]"
	guest_init "$1" "$2" /bin/sh -c "$suite"
}

# guest_tree DIR BUSYBOX: a fresh initramfs root in DIR with a static busybox
# as /bin/busybox; the applets are linked at boot.
guest_tree() {
	local dir=$1 busybox=$2
	rm -rf "$dir"
	mkdir -p "$dir"/{bin,dev,proc,sys,tmp,lib/modules}
	cp "$busybox" "$dir/bin/busybox"
}

# guest_copy_dynamic DIR PROGRAM...: copies each PROGRAM and the shared
# libraries ldd finds for it (the loader too) to the same paths below DIR.
# Only for programs of the host's own architecture, which ldd can run.
guest_copy_dynamic() {
	local dir=$1 prog lib
	shift
	for prog in "$@"; do
		mkdir -p "$dir$(dirname "$prog")"
		cp -L "$prog" "$dir$prog"
		for lib in $(ldd "$prog" | sed -n 's/.*=> \(\/[^ ]*\).*/\1/p; s/^[[:space:]]*\(\/[^ ]*\).*/\1/p'); do
			[ -e "$dir$lib" ] && continue
			mkdir -p "$dir$(dirname "$lib")"
			cp -L "$lib" "$dir$lib"
		done
	done
}

# guest_kmod DIR KTREE KREL KO...: the host's kmod as the guest's
# /sbin/modprobe, with each KO under /lib/modules/KREL/extra/ and the index
# that depmod makes from them and the kernel's built-in list in KTREE.
guest_kmod() {
	local dir=$1 ktree=$2 krel=$3 f
	shift 3
	guest_copy_dynamic "$dir" "$(command -v kmod)"
	mkdir -p "$dir/sbin" "$dir/lib/modules/$krel/extra"
	ln -sf "$(command -v kmod)" "$dir/sbin/modprobe"
	cp "$@" "$dir/lib/modules/$krel/extra/"
	for f in modules.builtin modules.builtin.modinfo modules.order; do
		[ -f "$ktree/lib/modules/$krel/$f" ] && cp "$ktree/lib/modules/$krel/$f" "$dir/lib/modules/$krel/"
	done
	depmod -b "$dir" "$krel" || guest_die "depmod failed for $dir"
}

# guest_init DIR MARKER CMD...: writes DIR/init, which mounts /proc, /sys and
# /dev, prints "MARKER: start", runs CMD, prints "MARKER: done rc=STATUS"
# and powers the machine off.
guest_init() {
	local dir=$1 marker=$2
	shift 2
	{
		echo '#!/bin/busybox sh'
		echo '/bin/busybox --install -s /bin'
		echo 'mount -t proc proc /proc'
		echo 'mount -t sysfs sys /sys'
		echo 'mount -t devtmpfs dev /dev'
		echo 'mount -t tmpfs tmp /tmp'
		echo "echo \"$marker: start at \$(cut -d' ' -f1 /proc/uptime) s\""
		printf '%q ' "$@"
		echo
		echo "echo \"$marker: done rc=\$? at \$(cut -d' ' -f1 /proc/uptime) s\""
		echo 'sync'
		echo 'poweroff -f'
	} >"$dir/init"
	chmod 755 "$dir/init"
}

# guest_pack DIR OUT: DIR as an uncompressed newc initramfs (unpacking is
# faster than decompressing under emulation).
guest_pack() {
	(cd "$1" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$2"
}

# guest_qemu LOG SECONDS QEMU ARG...: boots with the serial console written
# to LOG and kills the machine after SECONDS. Returns qemu's status (124 when
# it timed out); prints how long it ran.
guest_qemu() {
	local log=$1 limit=$2 start rc=0
	shift 2
	rm -f "$log"
	start=$(date +%s)
	timeout --kill-after=10 "$limit" "$@" -nodefaults -nographic -no-reboot \
		-monitor none -serial "file:$log" </dev/null >"$log.qemu" 2>&1 || rc=$?
	guest_say "qemu ran $(($(date +%s) - start)) s, status $rc"
	if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
		guest_say "the guest timed out after $limit s"
	fi
	return $rc
}

# Console lines that mean the kernel itself went wrong; "[#1]" ends the
# first line of every oops, whatever its kind.
GUEST_KERNEL_TROUBLE='Oops|BUG:|kernel BUG at|Kernel panic|general protection fault|WARNING: CPU:|Unable to handle kernel| \[#[0-9]+\]'

# guest_verdict LOG MARKER [SUITES]: decides a boot from its console LOG.
# Prints the suites' result lines; fails on kernel trouble, a missing done
# marker, a non-zero status, a FAIL line, or a suite whose "N passed, M
# failed" line is missing, says nothing passed or counts failures. SUITES,
# when given, is how many such lines the boot must print (one per suite run
# in it); without it at least one is needed. Sets GUEST_PASSED and
# GUEST_FAILED to the sums over those lines; a failed verdict counts at
# least one failure, so guest_summary never shows a failed run as clean.
guest_verdict() {
	local log=$1 marker=$2 suites=${3:-} ok=0 rc p f n=0
	GUEST_PASSED=0
	GUEST_FAILED=0
	[ -f "$log" ] || { guest_say "no console log"; GUEST_FAILED=1; return 1; }
	sed 's/\r$//' "$log" | grep -E '^(PASS|FAIL|SKIP|#) |^[0-9]+ passed, [0-9]+ failed$' || true
	if grep -qE "$GUEST_KERNEL_TROUBLE" "$log"; then
		guest_say "the kernel reported trouble:"
		sed 's/\r$//' "$log" | grep -E -m1 -A30 "$GUEST_KERNEL_TROUBLE" >&2
		ok=1
	fi
	if grep -q '^FAIL ' "$log"; then
		ok=1
	fi
	while read -r p _ f _; do
		n=$((n + 1))
		GUEST_PASSED=$((GUEST_PASSED + p))
		GUEST_FAILED=$((GUEST_FAILED + f))
		[ "$p" != 0 ] || { guest_say "a suite passed nothing"; ok=1; }
		[ "$f" = 0 ] || ok=1
	done < <(sed 's/\r$//' "$log" | grep -E '^[0-9]+ passed, [0-9]+ failed$')
	if [ "$n" -eq 0 ]; then
		guest_say "the suite printed no summary line"
		ok=1
	elif [ -n "$suites" ] && [ "$n" -ne "$suites" ]; then
		guest_say "$n summary lines, not $suites: a suite did not finish"
		ok=1
	fi
	rc=$(sed 's/\r$//' "$log" | sed -n "s/^$marker: done rc=\([0-9]*\).*/\1/p" | tail -1)
	if [ -z "$rc" ]; then
		guest_say "no done marker: the guest did not finish"
		ok=1
	elif [ "$rc" != 0 ]; then
		guest_say "the suite exited with status $rc"
		ok=1
	fi
	if [ $ok -ne 0 ] && [ "$GUEST_FAILED" -eq 0 ]; then
		GUEST_FAILED=1
	fi
	return $ok
}

# guest_summary: the closing "N passed, M failed" line over every suite of
# the last guest_verdict, for readers that take a log's last such line.
guest_summary() {
	echo "${GUEST_PASSED:-0} passed, ${GUEST_FAILED:-1} failed"
}
