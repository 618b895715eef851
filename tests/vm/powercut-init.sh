#!/bin/busybox sh
# PID 1 of the power-cut VM of scripts/powercut.sh. The VM has one virtio disk with a
# file system made on the host; every boot does two things on it:
#   1. judges the case the previous boot left (if any): opens the database as the app's
#      next start would, with the project's SQLite (a hot journal rolled back, a WAL
#      recovered), and prints what it finds;
#   2. makes the next case (trc.next on the kernel command line), syncs it, runs the
#      shipped tool on it and cuts the power as the case says.
#
# Kernel command line:
#   trc.token=T   this boot's token, in every TRC-PC line
#   trc.fs=FS     ext4 or f2fs: the modules to load and the type to mount
#   trc.next=ID,MODE,CUT,DELAY_US   or none (judge, then power off)
#     MODE  journal, nojournal, wal (see tests/vm/powercut_check.cpp), or wx-journal,
#           wx-nojournal: the same in a directory of mode 0300 (write and search, no
#           read) owned by uid 65534, the tool run as 65534
#     CUT   line: echo b >/proc/sysrq-trigger as soon as the tool has exited (the kernel
#                 restarts at once, writing nothing back; qemu -no-reboot exits)
#           random: the same DELAY_US microseconds after the tool started, whatever it
#                 is doing then
#           kill: nothing; the host kills qemu when the tool's line is on the console
#
# The tool's standard output is a pipe, as a caller's usually is, to the shell, which
# hands each line to /dev/kmsg as it comes: printk puts it on the serial console inside
# that write(), so the host has it before anything else happens, whatever the cut.
# Nothing is written to the disk between the tool's line and the cut.
/bin/busybox mkdir -p /proc /sys /dev /tmp /mnt
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=1777 tmpfs /tmp

arg() { sed -n "s/.*trc\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
token=$(arg token)
fs=$(arg fs)
next=$(arg next)
say() { echo "TRC-PC $* token=$token"; }
stop() { say "$@"; umount /mnt 2>/dev/null; sync; poweroff -f; }

while read -r module; do
  insmod "/vm/modules/$module" || stop "error=insmod module=$module"
done </vm/modules.$fs
i=0
while [ ! -b /dev/vda ] && [ $i -lt 100 ]; do usleep 50000; i=$((i + 1)); done
mount -t "$fs" /dev/vda /mnt || stop "error=mount fs=$fs"
say "up kernel=$(uname -r) fs=$fs"

# 1. The previous case.
if [ -f /mnt/pc/case ]; then
  id=$(cat /mnt/pc/case)
  files=
  for f in /mnt/pc/d/*; do
    [ -e "$f" ] && files="$files${f##*/}:$(stat -c %s "$f"),"
  done
  verdict=$(/vm/powercut-check judge /mnt/pc/d/task.db /mnt/pc/record 2>/tmp/judge.err)
  sed 's/^/TRC-PC judge-detail: /' /tmp/judge.err | head -n 10
  say "judged id=$id $verdict files=${files%,}"
  rm -rf /mnt/pc
  sync
fi
[ "$next" != none ] || stop "end"

# 2. The next case.
IFS=, read -r id mode cut delay <<EOS
$next
EOS
mkdir -p /mnt/pc/d
db=/mnt/pc/d/task.db
run=/vm/task-record-clear
/vm/powercut-check make "${mode#wx-}" "$db" /mnt/pc/record || stop "error=make id=$id"
case "$mode" in
  wx-*)
    chown -R 65534:65534 /mnt/pc/d
    chmod 0300 /mnt/pc/d
    run="/vm/powercut-check as 65534 $run" ;;
esac
echo "$id" >/mnt/pc/case
sync
# Userspace lines to /dev/kmsg have the default level (4): shown from console level 5.
echo "5 4 1 7" >/proc/sys/kernel/printk
relay() { while IFS= read -r l; do echo "$l" >/dev/kmsg; done; }
echo "TRC-PC run id=$id mode=$mode cut=$cut delay_us=$delay token=$token" >/dev/kmsg
case "$cut" in
  line)
    $run "$db" | relay
    echo b >/proc/sysrq-trigger ;;
  random)
    $run "$db" | relay &
    usleep "$delay"
    echo b >/proc/sysrq-trigger ;;
  kill)
    $run "$db" | relay
    sleep 120 ;;
esac
say "error=no-cut id=$id"
poweroff -f
