# shellcheck shell=bash
# Sourced: lets apt see Debian's armhf packages, for downloading only.
# shellcheck source=scripts/guest/lib/common.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/guest/lib/common.sh"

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

# armhf_fetch DIR NAME...: downloads apt's current armhf build of each NAME
# into DIR. Lists that name a build no longer served are refreshed once.
armhf_fetch() {
	local dir=$1 want
	shift
	mapfile -t want < <(armhf_candidates "$@")
	if [ ${#want[@]} -eq $# ] && guest_apt_download "$dir" "${want[@]}"; then
		return 0
	fi
	apt-get update -q >&2 || return 1
	mapfile -t want < <(armhf_candidates "$@")
	[ ${#want[@]} -eq $# ] || { echo "armhf: apt offers no armhf build of one of: $*" >&2; return 1; }
	guest_apt_download "$dir" "${want[@]}"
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
