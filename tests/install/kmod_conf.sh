#!/bin/bash
# The modprobe.d file of kestrimond as kmod's modprobe carries it out.
# In a private mount namespace, /sbin/modprobe (the nested call that
# loads or unloads) is a recording stand-in, /proc/devices says what the
# kernel registered, and /dev is a scratch tmpfs; the real modprobe reads
# the file and runs its commands. The guest suite does the same on a real
# kernel.
# Usage: kmod_conf.sh CONF
set -uo pipefail
. "$(dirname "$0")/lib.sh"

if [ "${1:-}" != --inside ]; then
	[ "$(id -u)" -eq 0 ] || cannot_run "needs root"
	command -v unshare >/dev/null || cannot_run "unshare (util-linux) is missing"
	modprobe --version 2>/dev/null | grep -q kmod || cannot_run "kmod's modprobe is missing"
	grep -qw overlay /proc/filesystems || cannot_run "the kernel has no overlay filesystem"
	run_in_private_namespace "$(readlink -f "$1")"
	exit
fi
conf=$2
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir "$t/conf.d" "$t/sbin" "$t/bin"
cp "$conf" "$t/conf.d/kestrimond.conf"
cp "$(readlink -f "$(command -v modprobe)")" "$t/bin/kmod"
ln -s kmod "$t/bin/modprobe"
modprobe=("$t/bin/modprobe" -C "$t/conf.d")

# The stand-in: records its arguments, exits with the status in $t/status.
cat >"$t/sbin/modprobe" <<STUB
#!/bin/sh
echo "\$*" >>"$t/calls"
exit \$(cat "$t/status")
STUB
chmod +x "$t/sbin/modprobe"
overlay_dir "$t/sbin" /sbin || cannot_run "cannot lay a stand-in over /sbin in a namespace"
: >"$t/devices"
mount --bind "$t/devices" /proc/devices || cannot_run "cannot bind over /proc/devices"
mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 && ln -s /proc/self/fd /dev/fd ||
	cannot_run "cannot mount a scratch /dev"
node=/dev/kestrimond

# set_kernel STATUS [MAJOR]: what the nested modprobe returns and what it registered.
set_kernel() {
	echo "$1" >"$t/status"
	{
		echo "Character devices:"
		echo "  1 mem"
		[ -n "${2:-}" ] && echo "$2 kestrimond"
		echo ""
		echo "Block devices:"
		echo "  7 loop"
	} >"$t/devices"
	: >"$t/calls"
}
facts() { stat -c '%F %t:%T %a' "$node" 2>/dev/null | sed 's/character special file/char/' || echo none; }
hex() { printf '%x' "$1"; }

# The lines reach modprobe unchanged (it would drop backslashes, for one).
if diff <("${modprobe[@]}" -c | grep ' kestrimond ') <(grep -E '^(install|remove) kestrimond ' "$conf") >/dev/null
then pass "modprobe reads the lines unchanged"; else fail "modprobe reads the lines unchanged" "$("${modprobe[@]}" -c | grep kestrimond)"; fi

# Loads that succeed make the node with the registered major; a stale file there is replaced.
for major in 243 250; do
	set_kernel 0 "$major"
	rm -f "$node" && : >"$node" && chmod 666 "$node"
	"${modprobe[@]}" kestrimond
	status=$? got=$(facts) calls=$(cat "$t/calls")
	if [ "$status" -eq 0 ] && [ "$got" = "char $(hex "$major"):0 600" ] && [ "$calls" = "--ignore-install kestrimond" ]; then
		pass "load with major $major makes the node"
	else fail "load with major $major makes the node" "status $status, node '$got', calls '$calls'"; fi
done

set_kernel 0 243
"${modprobe[@]}" kestrimond flag=1 >/dev/null
calls=$(cat "$t/calls")
[ "$calls" = "--ignore-install kestrimond flag=1" ] && pass "module options passed on" ||
	fail "module options passed on" "calls '$calls'"

rm -f "$node"
set_kernel 1 243
"${modprobe[@]}" kestrimond 2>/dev/null
status=$?
[ "$status" -ne 0 ] && [ ! -e "$node" ] && pass "failed load: error, no node" ||
	fail "failed load: error, no node" "status $status, node '$(facts)'"

set_kernel 0
"${modprobe[@]}" kestrimond 2>/dev/null
status=$?
[ "$status" -ne 0 ] && [ ! -e "$node" ] && pass "nothing registered: error, no node" ||
	fail "nothing registered: error, no node" "status $status, node '$(facts)'"

set_kernel 1 243
mknod -m 600 "$node" c 243 0
"${modprobe[@]}" -r kestrimond 2>/dev/null
status=$?
[ "$status" -ne 0 ] && [ -c "$node" ] && pass "failed unload (module busy) keeps the node" ||
	fail "failed unload (module busy) keeps the node" "status $status, node '$(facts)'"

set_kernel 0 243
"${modprobe[@]}" -r kestrimond
status=$? calls=$(cat "$t/calls")
[ "$status" -eq 0 ] && [ ! -e "$node" ] && [ "$calls" = "-r --ignore-remove kestrimond" ] &&
	pass "unload deletes the node" || fail "unload deletes the node" "status $status, node '$(facts)', calls '$calls'"

# The mode is written once in the file.
count=$(grep -v '^#' "$conf" | grep -o 'mode=[0-7][0-7]*' | wc -l)
[ "$count" -eq 1 ] && pass "mode set in one place" || fail "mode set in one place" "$count settings"
finish
