#!/bin/bash
# In-guest checks of the board image, run at boot by board-checks.service
# on a Debian root filesystem with fuse-quota installed through apt and
# mounted from /etc/fstab: the mount that came up at boot, the quota at
# work through it, kestrimond loaded at boot (when BOARD_MODULE=yes), and
# apt purge. Prints "PASS name" or "FAIL name: reason" per case, then
# "N passed, N failed", then "MARKER: done rc=STATUS".
#
# Environment (from /etc/default/board-checks): BOARD_KERNEL, the release
# the boot must run; BOARD_MODULE=yes for the kestrimond part;
# BOARD_MARKER, the marker of the closing line.
# shellcheck disable=SC2016,SC2034 # the tests given to check expand in its eval
set -u
mnt=/mnt/data
node=/dev/kestrimond
marker=${BOARD_MARKER:-board-guest}
passed=0
failed=0

# check NAME REASON TEST: "PASS NAME" when the shell text TEST succeeds,
# "FAIL NAME: REASON" otherwise. TEST is single-quoted where it is written,
# so that it sees the values when it runs.
check() {
	if eval "$3"; then
		echo "PASS $1"
		passed=$((passed + 1))
	else
		echo "FAIL $1: $2"
		failed=$((failed + 1))
	fi
}

echo "# board checks at $(cut -d' ' -f1 /proc/uptime) s on $(uname -r)"
check "runs Linux ${BOARD_KERNEL:-?}" "uname -r gives $(uname -r)" '[ "$(uname -r)" = "${BOARD_KERNEL:-}" ]'

# The fstab line, as the README gives it: source, mount point, type
# quota, the quota in size=.
read -r src _ type opts _ < <(awk -v m="$mnt" '$2 == m' /etc/fstab)
size=$(tr ',' '\n' <<<"${opts:-}" | sed -n 's/^size=//p')
check "fstab has the quota line" "no line of type quota for $mnt with size= in /etc/fstab" \
	'[ "${type:-}" = quota ] && [ -n "$size" ] && [ -d "${src:-/nonexistent}" ]'

# apt took the libraries from the archive itself, for our package.
auto=$(apt-mark showauto)
for p in fuse libfuse2; do
	check "apt installed $p for the package" "apt-mark showauto: $(tr '\n' ' ' <<<"$auto")" 'grep -qx "$p" <<<"$auto"'
done

# Came up at boot: systemd mounted it from the line, nothing here did.
state=$(systemctl show -P ActiveState "$(systemd-escape -p --suffix=mount "$mnt")")
check "systemd mounted $mnt at boot" "its mount unit is '$state'" '[ "$state" = active ]'
found=$(findmnt -n -o SOURCE,FSTYPE "$mnt")
check "findmnt: $src on $mnt, type fuse.quota" "findmnt gives '$found'" \
	'[ "$(tr -s " " <<<"$found")" = "$src fuse.quota" ]'
kopts=$(findmnt -n -o OPTIONS "$mnt")
for o in default_permissions allow_other; do
	check "mounted with $o" "options '$kopts'" 'grep -qw "$o" <<<"$kopts"'
done
total=$(cat "$mnt/total_size" 2>&1)
check "total_size is the line's size=$size" "total_size gives '$total'" '[ "$total" = "$size" ]'

# The count: every file below the source, links followed, apparent sizes.
tree_bytes() { find -L "$src" -mindepth 1 ! -type d -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
used=$(cat "$mnt/used_size" 2>&1)
before=$(tree_bytes)
check "used_size counts the source tree ($before bytes)" "used_size gives '$used'" '[ "$used" = "$before" ]'

# Writes until the quota refuses one with ENOBUFS.
err=$(dd if=/dev/zero of="$mnt/fill" bs=4096 count=$((size / 4096 + 16)) 2>&1)
rc=$?
check "writing past the quota ends in ENOBUFS" "dd status $rc: $err" \
	'[ $rc -ne 0 ] && grep -q "No buffer space available" <<<"$err"'
used=$(cat "$mnt/used_size")
check "used_size is past the quota after the writes" "used_size $used, quota $size" '[ "$used" -gt "$size" ]'
err=$( (: >"$mnt/refused") 2>&1)
check "a new file is refused with ENOBUFS" "got '$err'" 'grep -q "No buffer space available" <<<"$err"'
check "the refused file is not in the source" "$src/refused exists" '[ ! -e "$src/refused" ]'
err=$(rm "$mnt/fill" 2>&1)
check "rm of the written file" "$err" '[ ! -e "$src/fill" ]'
used=$(cat "$mnt/used_size")
check "used_size back to $before after rm" "used_size gives '$used'" '[ "$used" = "$before" ]'
err=$( (echo again >"$mnt/again") 2>&1)
check "new files are taken again below the quota" "got '$err'" '[ "$(cat "$src/again" 2>&1)" = again ]'
rm -f "$mnt/again"

if [ "${BOARD_MODULE:-}" = yes ]; then
	ko=$(modinfo -n kestrimond 2>&1)
	check "modules_install put kestrimond.ko under /lib/modules/$(uname -r)" "modinfo -n gives '$ko'" \
		'[ "$ko" = "/lib/modules/$(uname -r)/extra/kestrimond.ko" ]'
	check "/etc/modprobe.d/kestrimond.conf installed" "missing" '[ -f /etc/modprobe.d/kestrimond.conf ]'
	# Nothing else here loads it: no device of it for udev, no use before.
	result=$(systemctl show -P Result systemd-modules-load.service)
	check "loaded at boot through /etc/modules-load.d" \
		"in /proc/modules: $(grep -c '^kestrimond ' /proc/modules), systemd-modules-load: $result" \
		'grep -qx kestrimond /etc/modules-load.d/*.conf && grep -q "^kestrimond " /proc/modules && [ "$result" = success ]'
	facts=$(stat -c '%F %t:%T %a' "$node" 2>&1)
	check "the install line made $node, character 243:0 mode 600" "found '$facts'" \
		'[ "$facts" = "character special file f3:0 600" ]'
	# Only through the device: writing to a missing node would make a file.
	# The read returns at once; its bound only tells one that never does.
	got=$([ -c "$node" ] && printf hello >"$node" && timeout 120 dd if="$node" bs=5 count=1 2>/dev/null)
	check "bytes written to $node come back" "read back '$got'" '[ "$got" = hello ]'
	err=$(grep -q '^kestrimond ' /proc/modules && [ -c "$node" ] && modprobe -r kestrimond 2>&1) ||
		err="not loaded, no node, or modprobe -r failed: $err"
	check "modprobe -r removes the module and the node" "$err" \
		'[ -z "$err" ] && [ ! -e "$node" ] && ! grep -q "^kestrimond " /proc/modules'
fi

# apt purge takes every file the package installed with it.
check "umount $mnt" "$(umount "$mnt" 2>&1)" '! mountpoint -q "$mnt"'
mapfile -t files < <(dpkg-query -L fuse-quota | while read -r f; do
	# Not the directories, nor /sbin and the like, links to them on a merged /usr.
	{ [ -e "$f" ] || [ -L "$f" ]; } && [ ! -d "$f" ] && echo "$f"
done)
check "dpkg lists the package's files" "${#files[@]} files: ${files[*]}" '[ ${#files[@]} -ge 3 ]'
out=$(apt-get purge -y -q fuse-quota 2>&1)
status=$(dpkg-query -W -f='${Status}' fuse-quota 2>/dev/null)
check "apt purge fuse-quota" "dpkg status '$status': $(tail -3 <<<"$out")" \
	'[ -z "$status" ] || [ "$status" = "unknown ok not-installed" ]'
left=()
for f in "${files[@]}"; do
	if [ -e "$f" ] || [ -L "$f" ]; then left+=("$f"); fi
done
check "apt purge leaves none of its ${#files[@]} files" "left: ${left[*]}" '[ ${#left[@]} -eq 0 ]'

echo "$passed passed, $failed failed"
rc=0
[ "$failed" -eq 0 ] || rc=1
echo "$marker: done rc=$rc at $(cut -d' ' -f1 /proc/uptime) s"
exit $rc
