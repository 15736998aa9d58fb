#!/bin/bash
# The quota package of the cross build, looked at from the build machine:
# dpkg-deb says armhf, it holds the same paths as the native package, every
# ELF file in it is 32-bit hard-float ARM, and its Depends are what
# dpkg-shlibdeps gives for those binaries with the symbols files of Debian's
# armhf libraries (downloaded, never installed).
# Usage: package_armhf.sh PACKAGE_DIR VERSION SOURCE_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/package_lib.sh"
pkg=fuse-quota dir=$1 version=$2 src=$3
deb=$dir/${pkg}_${version}_armhf.deb native=$dir/${pkg}_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "FAIL no package $deb"; exit 1; }
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT

info=$(dpkg-deb --info "$deb")
for field in "Package: $pkg" "Version: $version" "Architecture: armhf"; do
	grep -qx " $field" <<<"$info" && pass "dpkg-deb --info: $field" || fail "dpkg-deb --info: $field" "$info"
done
paths() { dpkg-deb --contents "$1" | awk '{ print $6 }' | sort; }
out=$(diff <(paths "$native") <(paths "$deb"))
[ -z "$out" ] && pass "same paths as the native package" || fail "same paths as the native package" "$out"
grep -qx './usr/bin/quota' <(paths "$deb") && pass "dpkg-deb --contents: /usr/bin/quota" ||
	fail "dpkg-deb --contents: /usr/bin/quota" "$(paths "$deb")"

dpkg-deb -x "$deb" "$t/root"
elves=0
while read -r f; do
	[ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
	elves=$((elves + 1))
	h=$(readelf -h "$f")
	name=${f#"$t/root"}
	if grep -q 'Class: *ELF32' <<<"$h" && grep -q 'Machine: *ARM$' <<<"$h" &&
		grep -q 'Flags:.*hard-float ABI' <<<"$h"; then
		pass "$name is 32-bit hard-float ARM"
	else
		fail "$name is 32-bit hard-float ARM" "$(grep -E 'Class|Machine|Flags' <<<"$h" | tr -s ' ')"
	fi
done < <(find "$t/root" -type f)
[ "$elves" -ge 2 ] && pass "program and helper are ELF files" || fail "program and helper are ELF files" "$elves found"

# The library packages the package depends on, as apt serves them for armhf.
depends=$(deb_field "$deb" Depends)
grep -qE '(^|, )fuse(,|$)' <<<"$depends" && pass "depends on fuse" || fail "depends on fuse" "$depends"
libs=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -vx fuse)
GUEST_NAME=package-armhf
. "$src/scripts/arm-apt.sh"
if armhf_apt_ready && mkdir "$t/debs" && armhf_fetch "$t/debs" $libs >"$t/fetch.log" 2>&1; then
	mkdir -p "$t/pkgs" "$t/shlibs/debian"
	shlibdirs=()
	for d in "$t"/debs/*.deb; do
		p=$(deb_field "$d" Package)
		dpkg-deb -R "$d" "$t/pkgs/$p" && shlibdirs+=("-S$t/pkgs/$p")
	done
	printf 'Source: %s\n\nPackage: %s\nArchitecture: armhf\n' "$pkg" "$pkg" >"$t/shlibs/debian/control"
	mapfile -t bins < <(find "$t/root" -type f -perm -u+x)
	computed=$(cd "$t/shlibs" && DEB_HOST_ARCH=armhf dpkg-shlibdeps -O "${shlibdirs[@]}" "${bins[@]}" 2>"$t/shlibdeps.log" |
		sed -n 's/^shlibs:Depends=//p')
	stated=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//' | grep -vx fuse | paste -sd, | sed 's/,/, /g')
	[ -n "$computed" ] && [ "$computed" = "$stated" ] && pass "Depends as dpkg-shlibdeps gives for armhf" ||
		fail "Depends as dpkg-shlibdeps gives for armhf" "stated '$stated', dpkg-shlibdeps '$computed' $(cat "$t/shlibdeps.log")"
else
	cannot_run "cannot download the armhf libraries $libs: $(tail -3 "$t/fetch.log")"
fi
finish
