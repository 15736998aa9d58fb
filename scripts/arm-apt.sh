# shellcheck shell=bash
# Sourced: lets apt see Debian's armhf packages, for downloading only.

# Adds the armhf architecture and refreshes the package lists once when apt
# does not know armhf packages yet. Installs nothing.
armhf_apt_ready() {
	if ! dpkg --print-foreign-architectures | grep -qx armhf; then
		[ "$(id -u)" -eq 0 ] || {
			echo "armhf: run once as root to add the armhf architecture to apt" >&2
			return 1
		}
		dpkg --add-architecture armhf
	fi
	if [ -z "$(armhf_candidates libc6)" ]; then
		apt-get update -q >&2
	fi
}

# Prints NAME:armhf=VERSION for each named package that apt would take now,
# in one apt query (each query reparses every list here).
armhf_candidates() {
	apt-cache policy "${@/%/:armhf}" 2>/dev/null | awk '
		/^[^ ].*:armhf:$/ { name = substr($0, 1, length($0) - 1) }
		/^  Candidate:/ && $2 != "(none)" { print name "=" $2 }'
}

# Downloads packages (NAME:armhf=VERSION words) into a directory.
armhf_download() {
	local dir=$1
	shift
	# apt drops to its own user for downloads when it may write there.
	chown _apt "$dir" 2>/dev/null || true
	(cd "$dir" && apt-get download -q "$@" >&2)
}

# Turns absolute symbolic links below an unpacked tree into links inside it.
unpacked_links_relative() {
	local tree=$1 l t
	find "$tree" -type l | while read -r l; do
		t=$(readlink "$l")
		case $t in
		/*) ln -sfn "$(realpath -m --relative-to="$(dirname "$l")" "$tree$t")" "$l" ;;
		esac
	done
}
