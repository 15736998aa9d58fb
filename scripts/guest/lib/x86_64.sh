# shellcheck shell=bash
# Sourced: the x86_64-specific parts of the guest rig, on top of common.sh
# (the architecture-neutral ones). Used by scripts/guest/x86_64 and the
# device benchmark.
here_x86=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/guest/lib/common.sh
. "$here_x86/common.sh"

# x86_fetch CACHE: Debian's current amd64 kernel, unpacked below CACHE, with
# the ELF kernel to boot. Sets x86_release, x86_version, x86_ktree, x86_kdir
# (headers for module builds) and x86_vmlinux.
x86_fetch() {
	local cache=$1
	guest_kernel_fetch "$cache" linux-image-amd64 ""
	# shellcheck disable=SC2034 # for the callers
	x86_release=$GUEST_KREL
	# shellcheck disable=SC2034
	x86_version=$GUEST_KVER
	x86_ktree=$GUEST_KTREE
	# shellcheck disable=SC2034
	x86_kdir=$GUEST_KDIR
	x86_vmlinux=$x86_ktree/vmlinux
	x86_vmlinux_of "$x86_ktree/boot/vmlinuz-$GUEST_KREL" "$x86_vmlinux"
}

# x86_vmlinux_of BZIMAGE ELF: the ELF kernel inside the bzImage boots
# straight through PVH, sparing the slow self-decompression under emulation.
x86_vmlinux_of() {
	[ -s "$2" ] || guest_xz_payload "$1" "$2" '\177ELF'
}

# x86_boot LOG SECONDS INITRD EXTRA: boots INITRD on two emulated CPUs with
# EXTRA on the kernel command line (later arguments win, so EXTRA may
# override loglevel=).
x86_boot() {
	local log=$1 limit=$2 initrd=$3 extra=$4
	guest_qemu "$log" "$limit" qemu-system-x86_64 -m 512 -smp 2 \
		-kernel "$x86_vmlinux" -initrd "$initrd" \
		-append "console=ttyS0 panic=-1 oops=panic quiet loglevel=5 $extra"
}
