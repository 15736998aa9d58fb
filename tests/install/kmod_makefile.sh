#!/bin/bash
# The module's Makefile as Yocto's module class and Buildroot's
# kernel-module infrastructure drive it: KERNEL_SRC or KDIR, ARCH,
# CROSS_COMPILE, KESTRIMOND_MAJOR, modules, modules_install into
# INSTALL_MOD_PATH (or Yocto's MODLIB) below extra/, and clean. Built against
# the kernel headers the guest rigs fetch: Debian's current amd64 kernel,
# and its armmp kernel with the ARM cross compiler.
# Every build works on a copy; the source directory is never written.
# Usage: kmod_makefile.sh SOURCE_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
src=$(cd "$1" && pwd)
GUEST_NAME=kmod-makefile
. "$src/scripts/guest/lib/common.sh"
cache=${GUEST_CACHE:-/var/cache/kestrimond-guest}

[ -f "$src/chardev/Makefile" ] || { echo "FAIL no chardev/Makefile"; exit 1; }
for c in make gcc modinfo readelf apt-get dpkg-deb flock; do
	command -v "$c" >/dev/null || cannot_run "missing command $c"
done
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT

elf_machine() { readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p'; }
built_files() { (cd "$1" && find . -name '*.ko' -o -name '*.o' -o -name '*.mod*' -o -name 'Module.symvers' -o -name 'modules.order'); }

# check_target NAME KDIR KREL ARCH CROSS_COMPILE MACHINE
check_target() {
	local name=$1 kdir=$2 krel=$3 arch=$4 cross=$5 machine=$6 m=$t/$1 out
	local kv=(ARCH="$arch" CROSS_COMPILE="$cross")
	cp -a "$src/chardev" "$m"
	rm -f "$m"/*.ko "$m"/*.o
	local sources
	sources=$(cd "$m" && find . -type f | sort)

	# Yocto passes KERNEL_SRC; the default major is 243.
	if make -C "$m" KERNEL_SRC="$kdir" "${kv[@]}" V=1 modules >"$m.yocto.log" 2>&1 &&
		[ -f "$m/kestrimond.ko" ]; then
		local magic got
		magic=$(modinfo -F vermagic "$m/kestrimond.ko") got=$(elf_machine "$m/kestrimond.ko")
		case $magic in
		"$krel "*) [ "$got" = "$machine" ] && pass "$name: modules with KERNEL_SRC" ||
			fail "$name: modules with KERNEL_SRC" "machine $got, not $machine" ;;
		*) fail "$name: modules with KERNEL_SRC" "vermagic '$magic', not $krel" ;;
		esac
		grep -q -- "-DKESTRIMOND_MAJOR=243" "$m.yocto.log" && pass "$name: default major 243" ||
			fail "$name: default major 243" "no -DKESTRIMOND_MAJOR=243 in the compile commands"
		grep -qF -- "${cross}gcc" "$m.yocto.log" &&
			pass "$name: compiled with ${cross}gcc" || fail "$name: compiled with ${cross}gcc" "see $m.yocto.log"
	else
		tail -20 "$m.yocto.log"
		fail "$name: modules with KERNEL_SRC" "build failed"
		return
	fi

	# Buildroot installs into its target root with INSTALL_MOD_PATH.
	if make -C "$m" KERNEL_SRC="$kdir" "${kv[@]}" INSTALL_MOD_PATH="$t/$name-root" \
		modules_install >"$m.install.log" 2>&1; then
		local ko=$t/$name-root/lib/modules/$krel/extra/kestrimond.ko
		if [ -f "$ko" ] && cmp -s "$ko" "$m/kestrimond.ko" &&
			[ "$(find "$t/$name-root" -name '*.ko')" = "$ko" ]; then
			pass "$name: modules_install into INSTALL_MOD_PATH, under extra/"
		else
			fail "$name: modules_install into INSTALL_MOD_PATH, under extra/" "$(find "$t/$name-root" -type f)"
		fi
	else
		fail "$name: modules_install into INSTALL_MOD_PATH, under extra/" "$(tail -5 "$m.install.log")"
	fi

	# Yocto's module class installs with MODLIB and DEPMOD=echo instead.
	if make -C "$m" KERNEL_SRC="$kdir" "${kv[@]}" DEPMOD=echo MODLIB="$t/$name-yocto/lib/modules/$krel" \
		modules_install >"$m.modlib.log" 2>&1 &&
		[ -f "$t/$name-yocto/lib/modules/$krel/extra/kestrimond.ko" ]; then
		pass "$name: modules_install with Yocto's MODLIB"
	else
		fail "$name: modules_install with Yocto's MODLIB" "$(tail -5 "$m.modlib.log")"
	fi

	if make -C "$m" KERNEL_SRC="$kdir" "${kv[@]}" clean >"$m.clean.log" 2>&1 &&
		[ -z "$(built_files "$m")" ] && [ "$(cd "$m" && find . -type f | sort)" = "$sources" ]; then
		pass "$name: clean leaves the sources only"
	else
		fail "$name: clean leaves the sources only" "left: $(built_files "$m" | tr '\n' ' ')"
	fi

	# KDIR and a build-time major; the kernel's own Makefile then sees it.
	if make -C "$m" KDIR="$kdir" "${kv[@]}" KESTRIMOND_MAJOR=0 V=1 >"$m.kdir.log" 2>&1 &&
		[ -f "$m/kestrimond.ko" ] && grep -q -- "-DKESTRIMOND_MAJOR=0" "$m.kdir.log"; then
		pass "$name: KDIR and KESTRIMOND_MAJOR=0"
	else
		fail "$name: KDIR and KESTRIMOND_MAJOR=0" "$(tail -5 "$m.kdir.log")"
	fi
	make -C "$m" KDIR="$kdir" "${kv[@]}" clean >/dev/null 2>&1

	# A major that is no number (a typo in /etc/default/kestrimond, which
	# DKMS passes on) stops the build before kbuild, saying why.
	if make -C "$m" KDIR="$kdir" "${kv[@]}" KESTRIMOND_MAJOR=24x >"$m.major.log" 2>&1; then
		fail "$name: KESTRIMOND_MAJOR=24x refused" "the build succeeded"
	elif grep -q "KESTRIMOND_MAJOR must be a number.*'24x'" "$m.major.log" && [ -z "$(built_files "$m")" ]; then
		pass "$name: KESTRIMOND_MAJOR=24x refused"
	else
		fail "$name: KESTRIMOND_MAJOR=24x refused" "$(tail -3 "$m.major.log")"
	fi

	# A CROSS_COMPILE prefix that names no compiler must make the build fail on it.
	if make -C "$m" KDIR="$kdir" ARCH="$arch" CROSS_COMPILE="$t/no-such-" >"$m.bad.log" 2>&1; then
		fail "$name: CROSS_COMPILE reaches kbuild" "a build with a missing compiler succeeded"
	else
		grep -q "$t/no-such-gcc" "$m.bad.log" && pass "$name: CROSS_COMPILE reaches kbuild" ||
			fail "$name: CROSS_COMPILE reaches kbuild" "$(tail -3 "$m.bad.log")"
	fi

	# Buildroot's infrastructure calls kbuild directly with M=: the Kbuild
	# file alone must do.
	local b=$t/$name-kbuild
	cp -a "$src/chardev" "$b"
	if make -C "$kdir" M="$b" "${kv[@]}" modules >"$b.log" 2>&1 && [ -f "$b/kestrimond.ko" ] &&
		make -C "$kdir" M="$b" "${kv[@]}" INSTALL_MOD_PATH="$t/$name-br" modules_install >>"$b.log" 2>&1 &&
		[ -f "$t/$name-br/lib/modules/$krel/extra/kestrimond.ko" ]; then
		pass "$name: Kbuild alone, as Buildroot calls it"
	else
		fail "$name: Kbuild alone, as Buildroot calls it" "$(tail -5 "$b.log")"
	fi
}

( set -e; guest_kernel_fetch "$cache/amd64" linux-image-amd64 "" && echo "$GUEST_KDIR $GUEST_KREL" ) \
	>"$t/kernel-amd64" || cannot_run "cannot fetch the amd64 kernel headers"
read -r kdir krel <"$t/kernel-amd64"
check_target amd64 "$kdir" "$krel" x86_64 x86_64-linux-gnu- "Advanced Micro Devices X86-64"

# The armv7 rig's own fetch of the armmp kernel.
if command -v arm-linux-gnueabihf-gcc >/dev/null && (
	set -e
	. "$src/scripts/arm-apt.sh"
	. "$src/scripts/guest/lib/armv7.sh"
	armhf_apt_ready >&2
	armmp_fetch "$cache/armhf" >&2
	echo "$armmp_kdir $armmp_release"
) >"$t/kernel-armhf"; then
	read -r kdir krel <"$t/kernel-armhf"
	check_target armv7 "$kdir" "$krel" arm arm-linux-gnueabihf- ARM
elif [ "${CI:-}" = true ]; then
	fail "armv7" "no ARM cross compiler or armmp headers"
else
	echo "SKIP armv7: no ARM cross compiler or armmp headers"
fi
finish
