#!/bin/sh
# In-guest check of the modprobe.d file of kestrimond: its install line
# loads the module and makes /dev/kestrimond, its remove line unloads and
# deletes the node. The commands are taken from the installed file.
#
# With kmod's modprobe, modprobe itself reads the file. Busybox's modprobe
# reads no install or remove lines and lacks --ignore-install, so there the
# file's commands run through sh exactly as modprobe would run them, with
# only the nested modprobe call replaced by insmod or rmmod.
#
# Environment: KESTRIMOND_CONF (default /etc/modprobe.d/kestrimond.conf),
# KESTRIMOND_KO (the module file, for insmod; default: found below
# /lib/modules), KESTRIMOND_MAJOR (the expected major, default 243),
# KESTRIMOND_MODE (the expected mode in octal, default 600).
# Prints "PASS name" or "FAIL name: reason" per case, then "N passed, N failed".

conf=${KESTRIMOND_CONF:-/etc/modprobe.d/kestrimond.conf}
want_major=${KESTRIMOND_MAJOR:-243}
want_mode=${KESTRIMOND_MODE:-600}
node=/dev/kestrimond
passed=0
failed=0

pass() {
	echo "PASS $1"
	passed=$((passed + 1))
}
fail() {
	echo "FAIL $1: $2"
	failed=$((failed + 1))
}

# The command of the first "install kestrimond" or "remove kestrimond" line.
command_of() {
	sed -n "s/^[[:space:]]*$1[[:space:]][[:space:]]*kestrimond[[:space:]][[:space:]]*//p" "$conf" | head -n 1
}

install_cmd=$(command_of install)
remove_cmd=$(command_of remove)
if [ -n "$install_cmd" ] && [ -n "$remove_cmd" ]; then
	pass "conf has install and remove lines"
else
	fail "conf has install and remove lines" "none found in $conf"
	echo "$passed passed, $failed failed"
	exit 1
fi

# The lines call /sbin/modprobe: that one decides how the file is read.
if /sbin/modprobe --version 2>/dev/null | grep -q kmod; then
	echo "# kmod modprobe: it reads $conf itself"
	load() { /sbin/modprobe kestrimond; }
	unload() { /sbin/modprobe -r kestrimond; }
else
	ko=${KESTRIMOND_KO:-$(find /lib/modules -name kestrimond.ko 2>/dev/null | head -n 1)}
	echo "# busybox modprobe: running the file's commands, the nested modprobe as insmod $ko"
	load_cmd=$(echo "$install_cmd" |
		sed "s#/sbin/modprobe --ignore-install kestrimond \$CMDLINE_OPTS#insmod $ko#")
	unload_cmd=$(echo "$remove_cmd" | sed 's#/sbin/modprobe -r --ignore-remove kestrimond#rmmod kestrimond#')
	if [ "$load_cmd" = "$install_cmd" ] || [ "$unload_cmd" = "$remove_cmd" ]; then
		fail "nested modprobe calls found" "the lines do not call /sbin/modprobe as expected"
	fi
	load() { sh -c "$load_cmd"; }
	unload() { sh -c "$unload_cmd"; }
fi

loaded() { grep -q '^kestrimond ' /proc/modules; }
registered_major() { sed -n 's/^ *\([0-9][0-9]*\) kestrimond$/\1/p' /proc/devices; }

# "char MAJOR MINOR MODE" for a character node (numbers in decimal, mode in octal).
node_facts() {
	facts=$(stat -c '%F|%t|%T|%a' "$node" 2>/dev/null) || return 1
	IFS='|' read -r kind maj min mode <<EOF
$facts
EOF
	[ "$kind" = "character special file" ] && kind=char
	echo "$kind $((0x$maj)) $((0x$min)) $mode"
}

# Start from an unloaded module, whatever ran before.
if loaded; then
	echo "# unloading the kestrimond left loaded before this suite"
	rmmod kestrimond
fi

# A node left over from elsewhere, with the wrong kind and mode, is replaced.
rm -f "$node"
: >"$node"
chmod 666 "$node"

if load; then
	if loaded; then pass "install line loads the module"; else
		fail "install line loads the module" "not in /proc/modules"
	fi
else
	fail "install line loads the module" "exit status $?"
fi

major=$(registered_major)
if [ "$major" = "$want_major" ]; then pass "major $want_major registered"; else
	fail "major $want_major registered" "/proc/devices gives '$major'"
fi

facts=$(node_facts)
if [ "$facts" = "char $want_major 0 $want_mode" ]; then
	pass "node is character $want_major:0 mode $want_mode"
else
	fail "node is character $want_major:0 mode $want_mode" "found '${facts:-no node}'"
fi

# The node reaches the device: bytes written come back.
if printf hello >"$node" && [ "$(dd if="$node" bs=5 count=1 2>/dev/null)" = hello ]; then
	pass "node reaches the device"
else
	fail "node reaches the device" "write and read back failed"
fi

# While the node is held open the module cannot go, and the node stays.
exec 3<"$node"
if unload 2>/dev/null; then
	fail "remove refused while open" "unloaded"
else
	if loaded && [ -c "$node" ]; then pass "remove refused while open, node kept"; else
		fail "remove refused while open, node kept" "module or node gone"
	fi
fi
exec 3<&-

if unload; then
	if ! loaded && [ -z "$(registered_major)" ]; then pass "remove line unloads the module"; else
		fail "remove line unloads the module" "still loaded or registered"
	fi
else
	fail "remove line unloads the module" "exit status $?"
fi
if [ ! -e "$node" ]; then pass "remove line deletes the node"; else
	fail "remove line deletes the node" "$node still there"
fi

# A second round behaves the same (nothing left behind by the first).
if load && [ "$(node_facts)" = "char $want_major 0 $want_mode" ] && unload && [ ! -e "$node" ]; then
	pass "load and unload again"
else
	fail "load and unload again" "node '$(node_facts)', loaded: $(loaded && echo yes || echo no)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
