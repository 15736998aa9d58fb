# shellcheck shell=bash
# Sourced, on top of common.sh and arm-apt.sh: the board image, a Debian 12
# armhf root filesystem as the board's users build one. mmdebstrap makes it
# from the archive apt uses here (its armhf stages run through qemu-user),
# apt installs our package into it, and it goes onto an ext4 SD-card image.
#
# The bare root filesystem is cached as a tarball keyed by its package list,
# the archive and the recipe; it is built in a temporary file renamed into
# place when done, under a lock, so parallel runs build it once and a killed
# run leaves nothing that looks finished.

# On top of mmdebstrap's apt variant (the Essential packages and apt):
# systemd as init, udev for its devices, kmod's modprobe, mount(8) for the
# fstab line.
board_packages=(systemd-sysv udev kmod mount)
board_suite=bookworm
# Left out of the cached root only; our package later gets all its files.
board_excludes=('/usr/share/doc/*' '/usr/share/man/*' '/usr/share/info/*' '/usr/share/locale/*')

# board_sources: "deb URI SUITE COMPONENT" for each Debian archive apt takes
# armhf packages of board_suite from here.
board_sources() {
	# shellcheck disable=SC2016 # apt's own $(FIELD)s
	apt-get indextargets --format 'deb $(REPO_URI) $(RELEASE) $(COMPONENT)' \
		'Identifier: Packages' 'Origin: Debian' 'Architecture: armhf' |
		grep -E " $board_suite(-[a-z]+)? " | sort -u
}

# board_rootfs_build OUT SOURCES: the bare root filesystem as a tarball.
board_rootfs_build() {
	local out=$1 sources=$2 e opts=()
	for e in "${board_excludes[@]}"; do
		opts+=(--dpkgopt="path-exclude=$e")
	done
	# The package lists stay for the apt install that follows; the
	# excludes go, so that what is installed later is installed in full.
	# mmdebstrap hands apt's hook a pipe by its number, which sh (dash)
	# cannot redirect past 9: descriptors this shell was given (a lock, a
	# caller's) would push it there, so the subshell closes them first.
	# shellcheck disable=SC2016 # mmdebstrap's hook shell expands $1
	(
		for fd in /proc/"$BASHPID"/fd/*; do
			fd=${fd##*/}
			[ "$fd" -le 2 ] || eval "exec $fd>&-"
		done
		exec mmdebstrap --variant=apt --arch=armhf --format=tar \
			--include="$(IFS=,; echo "${board_packages[*]}")" "${opts[@]}" \
			--skip=cleanup/apt/lists \
			--customize-hook='rm "$1/etc/dpkg/dpkg.cfg.d/99mmdebstrap"' \
			--customize-hook='echo board >"$1/etc/hostname"' \
			"$board_suite" "$out" -
	) <<<"$sources"
}

# board_rootfs CACHE: prints the path of the cached bare root filesystem,
# building it when the cache has none for the current key.
board_rootfs() {
	local cache=$1 sources key tar tmp start
	armhf_apt_ready || guest_cannot_run "apt cannot take armhf packages"
	sources=$(board_sources)
	[ -n "$sources" ] || guest_cannot_run "apt here takes no Debian $board_suite armhf packages"
	key=$({
		echo "$board_suite ${board_packages[*]} ${board_excludes[*]}"
		echo "$sources"
		declare -f board_rootfs_build
	} | sha256sum | cut -c1-16)
	tar=$cache/board-rootfs-$key.tar
	if [ ! -f "$tar" ]; then
		{
			flock 9
			if [ ! -f "$tar" ]; then
				rm -f "$cache"/.board-rootfs.*	# left by a run that was killed
				tmp=$(mktemp --suffix=.tar "$cache/.board-rootfs.XXXXXX")
				guest_say "building the Debian $board_suite armhf root filesystem (key $key, log in $cache/board-rootfs.log)"
				start=$(date +%s)
				if ! board_rootfs_build "$tmp" "$sources" >"$cache/board-rootfs.log" 2>&1; then
					tail -30 "$cache/board-rootfs.log" >&2
					rm -f "$tmp"
					guest_die "mmdebstrap failed (log: $cache/board-rootfs.log)"
				fi
				rm -f "$cache"/board-rootfs-*.tar
				mv "$tmp" "$tar"
				guest_say "root filesystem built in $(($(date +%s) - start)) s"
			fi
		} 9>"$cache/.board-lock"
	fi
	echo "$tar"
}

# board_chroot ROOT CMD...: runs CMD inside ROOT with /proc and /dev
# mounted, in a mount namespace of its own that takes them away at the end.
board_chroot() {
	local root=$1
	shift
	# shellcheck disable=SC2016 # the inner sh expands these
	unshare --mount --propagation private --fork -- sh -c \
		'r=$1; shift; mount -t proc proc "$r/proc" && mount --rbind /dev "$r/dev" && exec chroot "$r" "$@"' \
		sh "$root" "$@"
}

# board_install_deb ROOT DEB: apt install ./DEB in ROOT, apt resolving the
# package's dependencies from the archive, as on the board; the package
# lists and downloads are dropped afterwards, as a board image would. apt's
# output goes to standard error; fails when any step does.
board_install_deb() {
	local root=$1 deb=$2 name apt_install
	name=$(basename "$deb")
	cp "$deb" "$root/tmp/$name" && cp -L /etc/resolv.conf "$root/etc/resolv.conf" || return 1
	# chroot starts in the new root, where ./tmp/NAME is the package.
	apt_install=(env DEBIAN_FRONTEND=noninteractive apt install -y -q "./tmp/$name")
	if ! board_chroot "$root" "${apt_install[@]}" >&2; then
		# Lists older than the archive name builds it no longer serves.
		board_chroot "$root" apt-get update -q >&2 && board_chroot "$root" "${apt_install[@]}" >&2 || return 1
	fi
	rm -f "$root/tmp/$name"
	board_chroot "$root" apt-get clean >&2 || return 1
	rm -rf "$root"/var/lib/apt/lists/*
	mkdir -p "$root/var/lib/apt/lists/partial"
	: >"$root/etc/resolv.conf"
}

# board_module_closure KTREE KREL NAME...: the named modules of the unpacked
# kernel in KTREE and every module they depend on, as paths below
# lib/modules/KREL, each after the modules it needs. Fails on a module the
# kernel does not have.
board_module_closure() {
	local dir=$1/lib/modules/$2 name
	shift 2
	local -A seen=()
	for name in "$@"; do
		board_module_visit "$dir" "$name" || return 1
	done
}
board_module_visit() {
	local dir=$1 name=${2//-/_} path dep
	[ -z "${seen[$name]+x}" ] || return 0
	seen[$name]=1
	# modules.order lists every module by path; names take - and _ alike.
	path=$(awk -v n="$name" '{ b = $0; sub(".*/", "", b); gsub("-", "_", b) } b == n ".ko" { print; exit }' \
		"$dir/modules.order")
	[ -n "$path" ] || { echo "no module $2 in $dir" >&2; return 1; }
	for dep in $(modinfo -F depends "$dir/$path" | tr ',' ' '); do
		board_module_visit "$dir" "$dep" || return 1
	done
	echo "$path"
}

# board_image ROOT IMAGE: ROOT as an ext4 filesystem on a 512 MiB SD card
# (qemu takes only powers of two). 4.4 as vexpress_defconfig builds it has
# no large block devices, so no huge_file.
board_image() {
	rm -f "$2"
	mkfs.ext4 -q -F -O ^huge_file -L board -d "$1" "$2" 512M >&2 ||
		guest_die "mkfs.ext4 failed on $2"
}

# board_binfmt: armhf programs must run here through qemu-user, for the
# maintainer scripts mmdebstrap and apt run inside the root filesystem.
board_binfmt() {
	local entry=/proc/sys/fs/binfmt_misc/qemu-arm
	[ -e "$entry" ] && return 0
	[ -e /proc/sys/fs/binfmt_misc/register ] ||
		mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || true
	update-binfmts --enable qemu-arm >/dev/null 2>&1 || true
	[ -e "$entry" ] || guest_cannot_run "the kernel here runs no armhf programs through qemu-user (no $entry)"
}

# board_initramfs DIR BUSYBOX MODDIR MODULE...: an initramfs in DIR that
# loads each MODULE (paths below MODDIR, in order), mounts the SD card's
# root filesystem and hands over to its /sbin/init; for kernels that have
# the card's driver or ext4 as modules.
board_initramfs() {
	local dir=$1 busybox=$2 moddir=$3 m
	shift 3
	guest_tree "$dir" "$busybox"
	mkdir -p "$dir/root"
	for m in "$@"; do
		cp "$moddir/$m" "$dir/lib/modules/"
		echo "${m##*/}"
	done >"$dir/lib/modules/load-order"
	cat >"$dir/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
while read -r m; do
	insmod "/lib/modules/$m" || echo "initramfs: insmod $m failed"
done </lib/modules/load-order
n=0
while [ ! -b /dev/mmcblk0 ] && [ $n -lt 3000 ]; do
	sleep 0.1
	n=$((n + 1))
done
if ! mount -t ext4 /dev/mmcblk0 /root; then
	echo "initramfs: cannot mount /dev/mmcblk0"
	poweroff -f
fi
umount /proc /sys
mount --move /dev /root/dev
exec switch_root /root /sbin/init
INIT
	chmod 755 "$dir/init"
}
