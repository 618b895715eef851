#!/usr/bin/env bash
# CI stage: power cuts under the shipped arm64 tool on ext4 and f2fs, in a Debian arm64
# kernel booted by qemu-system-aarch64 (TCG, -M virt, -no-reboot).
#
# What a printed line is worth after a power cut: `cleared` must mean the rows are gone
# for good, `failed` that they are all still there, and a cut at any moment must leave
# all of them or none, with every other table as it was and the file intact, once the
# next user of the file has rolled back its hot journal or recovered its WAL.
#
# The VM has a raw virtio disk image with a file system made on the host (mkfs.ext4,
# mkfs.f2fs, default options; mounted with default options). The disk keeps every write
# that reached it: qemu writes the image through the host's page cache and the host
# does not crash. What a case loses is therefore what the guest kernel and the file
# system had not written out by the cut, never what a device's volatile write cache
# would drop; storage that acknowledges a flush it has not done is outside what this
# stage can show.
#
# Each boot (tests/vm/powercut-init.sh) judges the case the previous boot left on the
# disk and then makes, runs and cuts the next one, so N cases take N + 1 boots. A case:
#   fixture  tests/vm/powercut_check.cpp: Android's file shape (4096-byte pages,
#            auto_vacuum=FULL, android_metadata, Room's tables, an index in LOCALIZED,
#            FTS4), 2,000 rows in task_record beside 2,000 in event and 100 notes, as an
#            app leaves it:
#              journal     rollback, TRUNCATE mode's empty DB-journal beside it
#              nojournal   rollback, no DB-journal
#              wal         WAL, task_record's rows still in DB-wal (never checkpointed)
#              wx-journal, wx-nojournal  rollback as above in a directory the caller may
#                          write and search but not read (mode 0300, owner 65534), the
#                          tool run as uid 65534: SQLite cannot open it to sync it
#   cut      line    sysrq b (an immediate restart that writes nothing back) as soon as
#                    the tool has printed its line and exited
#            random  sysrq b at a random moment of the run: 0 to twice the longest run
#                    of the same mode among this lane's line cuts (from the kernel's
#                    timestamps of the run's start and of the tool's line)
#            kill    SIGKILL of qemu from the host the moment its console shows the line
#   judge    the next boot opens the file with the project's SQLite: PRAGMA
#            integrity_check must say ok, every other table must hash as before the run,
#            task_record must hold all its rows or none; none after `cleared`, all after
#            `failed`.
# The tool's line is read from the host's copy of the console, where the VM puts it
# through /dev/kmsg as soon as the tool has written it (the VM writes nothing to the disk
# after it).
#
# One lane per file system, the two side by side (two VMs at a time, one vCPU each).
# Output: one line per case, a table per cell (fs, mode, cut), exit 1 on any violation,
# on a VM that did not come back and when no case ran. Logs: build/vm/powercut/logs/.
#
# Usage: scripts/powercut.sh [--cases N]   (N cases per cell; default 5, or
#        TRC_POWERCUT_CASES). 22 cells: 2 file systems x (3 modes x 3 cuts + the two
#        unreadable-directory modes with line cuts).
# Tools: scripts/deps.sh vm. Debian packages as scripts/vm-check.sh (scripts/vm-debs.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
readonly VM_DIR=build/vm
readonly PC_DIR=build/vm/powercut
readonly BOOT_TIMEOUT=${TRC_POWERCUT_BOOT_TIMEOUT:-180}   # seconds per boot
cases=${TRC_POWERCUT_CASES:-5}
start_time=$(date +%s)

fail() { echo "powercut: $*" >&2; exit 1; }
note() { printf '[powercut %4ds] %s\n' "$(($(date +%s) - start_time))" "$*"; }

while [ $# -gt 0 ]; do
  case "$1" in
    --cases) [ $# -ge 2 ] || fail "--cases needs a number"; cases=$2; shift 2 ;;
    --cases=*) cases=${1#--cases=}; shift ;;
    *) fail "usage: $0 [--cases N]" ;;
  esac
done
[[ "$cases" =~ ^[0-9]+$ ]] || fail "--cases: not a number: $cases"

bash scripts/deps.sh vm
# shellcheck source=scripts/vm-debs.sh
. scripts/vm-debs.sh
note "building dist/"
bash scripts/dist.sh >/dev/null
[ -x dist/task-record-clear-android-arm64 ] || fail "scripts/dist.sh made no dist/task-record-clear-android-arm64"

# ---- the kernel, its modules, BusyBox --------------------------------------------------
note "Debian packages"
kernel=$(apt-cache depends linux-image-arm64:arm64 | awk '/^ +Depends: linux-image-/ {print $2; exit}')
[ -n "$kernel" ] || fail "linux-image-arm64:arm64 names no linux-image package (scripts/deps.sh vm adds the sources)"
resolve_candidates "$kernel" busybox-static:arm64
kernel_deb=$(deb "$kernel")
deb busybox-static:arm64 >/dev/null
kver=${kernel%:*}
kver=${kver#linux-image-}
echo "kernel: $(basename "$kernel_deb")"

# The kernel and its whole module tree, unpacked once per package.
kdir="$PC_DIR/kernel"
if [ "$(cat "$kdir/deb" 2>/dev/null)" != "$kernel_deb" ]; then
  rm -rf "$kdir" && mkdir -p "$kdir"
  dpkg-deb --fsys-tarfile "$kernel_deb" | tar -x -C "$kdir" "./boot/vmlinuz-$kver" ./lib/modules
  echo "$kernel_deb" >"$kdir/deb"
fi
mods="$kdir/lib/modules/$kver/kernel"
[ -s "$kdir/boot/vmlinuz-$kver" ] && [ -d "$mods" ] || fail "$kernel_deb: no vmlinuz-$kver or modules"

# The package has no modules.dep (depmod makes it on the device): each module's
# .modinfo names what it needs. declare -A path_of: module name -> file under $mods,
# plain or compressed with xz (BusyBox's insmod takes plain ones: unpacked on the host).
declare -A path_of=()
while read -r f; do
  m=$(basename "$f"); m=${m%.xz}; m=${m%.ko}; m=${m//-/_}
  path_of[$m]=${f#"$mods"/}
done < <(find "$mods" -name '*.ko' -o -name '*.ko.xz')
[ ${#path_of[@]} -gt 0 ] || fail "no modules under $mods"
module_bytes() { case "$1" in *.xz) xz -dc "$1" ;; *) cat "$1" ;; esac; }

# place MODULE: appends MODULE's file to order[] after what it needs (the files to
# insmod, in that order). A soft dependency is an algorithm (crypto-crc32c, crc32)
# served by NAME or NAME_generic, or built in when neither file exists.
declare -A placed=()
order=()
place() {
  local m=${1//-/_} d info
  [ -n "${path_of[$m]:-}" ] || m=${m#crypto_}
  if [ -z "${path_of[$m]:-}" ]; then
    if [ -n "${path_of[${m}_generic]:-}" ]; then m=${m}_generic; else return 0; fi
  fi
  [ -z "${placed[$m]:-}" ] || return 0
  placed[$m]=1
  info=$(module_bytes "$mods/${path_of[$m]}" | grep -aoE '(depends|softdep)=[^[:cntrl:]]*' || true)
  for d in $(sed -n 's/^softdep=.*pre: *//p' <<<"$info" | sed 's/ *post:.*//') \
           $(sed -n 's/^depends=//p' <<<"$info" | tr , ' '); do
    place "$d"
  done
  order+=("${path_of[$m]}")
}

# ---- the helper and the initramfs ------------------------------------------------------
note "building the helper (arm64, static)"
mkdir -p "$PC_DIR/sysroot"
cmake -S . -B "$PC_DIR/check" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/vm-driver.cmake" \
  -DTRC_GCC_TRIPLE=aarch64-linux-gnu -DTRC_VM_SYSROOT="$PWD/$PC_DIR/sysroot" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DTRC_TESTS=OFF -DTRC_POWERCUT_BUILD=ON >/dev/null
cmake --build "$PC_DIR/check" --target powercut-check -j2 | grep -vE "^\[|^ninja: no work" || true
[ -x "$PC_DIR/check/powercut-check" ] || fail "no powercut-check built"

# The judge must be able to say no: under qemu-user on the host, a fresh fixture is judged
# intact and whole, a record of other contents is "changed", a damaged page is not "ok".
(
  t="$PC_DIR/selftest" c="$PC_DIR/check/powercut-check"
  rm -rf "$t" && mkdir -p "$t"
  qemu-aarch64 "$c" make nojournal "$t/task.db" "$t/record"
  got=$(qemu-aarch64 "$c" judge "$t/task.db" "$t/record" 2>/dev/null)
  [ "$got" = "integrity=ok rows_before=2000 rows_after=2000 others=same" ] || fail "judge of a fresh fixture: $got"
  read -r rows sum <"$t/record"
  echo "$rows $(printf '%016x' $((0x$sum ^ 1)))" >"$t/other"
  got=$(qemu-aarch64 "$c" judge "$t/task.db" "$t/other" 2>/dev/null)
  [ "$got" = "integrity=ok rows_before=2000 rows_after=2000 others=changed" ] || fail "judge against another record: $got"
  # The middle of the file: a page of some b-tree, its cells' pointers now garbage.
  dd if=/dev/urandom of="$t/task.db" bs=4096 seek=$(($(stat -c %s "$t/task.db") / 8192)) count=1 \
    conv=notrunc status=none
  got=$(qemu-aarch64 "$c" judge "$t/task.db" "$t/record" 2>/dev/null)
  case "$got" in integrity=ok*others=same) fail "judge of a damaged file: $got" ;; esac
) || exit 1

note "initramfs"
root="$PC_DIR/root"
rm -rf "$root" && mkdir -p "$root/bin" "$root/vm/modules"
unpack_deb busybox-static:arm64 "$PC_DIR/busybox" >/dev/null
cp "$PC_DIR/busybox/bin/busybox" "$root/bin/busybox"
install -m 0755 tests/vm/powercut-init.sh "$root/init"
cp dist/task-record-clear-android-arm64 "$root/vm/task-record-clear"
aarch64-linux-gnu-strip -o "$root/vm/powercut-check" "$PC_DIR/check/powercut-check"
for fs in ext4 f2fs; do
  order=()
  placed=()
  for m in virtio_mmio virtio_blk "$fs"; do place "$m"; done
  [ -n "${placed[$fs]:-}" ] && [ -n "${placed[virtio_blk]:-}" ] || fail "no $fs or virtio_blk module in $kernel_deb"
  for f in "${order[@]}"; do
    b=$(basename "$f" .xz)
    module_bytes "$mods/$f" >"$root/vm/modules/$b"
    echo "$b"
  done >"$root/vm/modules.$fs"
  echo "modules for $fs: $(tr '\n' ' ' <"$root/vm/modules.$fs")"
done
chmod -R go-w "$root" && chmod 0755 "$root" "$root/vm" "$root"/vm/* "$root/vm/modules"
(cd "$root" && find . -print0 | LC_ALL=C sort -z |
   cpio --null -o -H newc --owner=0:0 --quiet | gzip -1) >"$PC_DIR/initramfs.cpio.gz"

# ---- the cases -------------------------------------------------------------------------
# Per lane, in this order: the line cuts (which measure the run's length for the random
# cuts), the kills, the random cuts.
plan=()
for cut in line kill random; do
  for mode in journal nojournal wal wx-journal wx-nojournal; do
    case "$mode" in wx-*) [ "$cut" = line ] || continue ;; esac
    for ((i = 0; i < cases; i++)); do plan+=("$mode $cut"); done
  done
done

mkdir -p "$PC_DIR/logs"
rm -f "$PC_DIR"/logs/*

# boot FS N NEXT CUT: boot N of the lane, judging what the disk holds and starting NEXT
# (ID,MODE,CUT,DELAY_US or none). Returns 1 when the VM did not end as it should.
boot() {
  local fs=$1 n=$2 next=$3 cut=$4 log="$PC_DIR/logs/$1-$2.log" token pid t=0 end rc=0
  token=$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')
  qemu-system-aarch64 -M virt -cpu cortex-a76 -smp 1 -m 512 -nodefaults -no-reboot \
    -display none -monitor none -serial "file:$log" -nic none \
    -kernel "$kdir/boot/vmlinuz-$kver" -initrd "$PC_DIR/initramfs.cpio.gz" \
    -drive "if=none,id=disk,file=$PC_DIR/$fs.img,format=raw,cache=writeback" \
    -device virtio-blk-device,drive=disk \
    -append "console=ttyAMA0 panic=-1 quiet loglevel=4 trc.token=$token trc.fs=$fs trc.next=$next" \
    </dev/null >"$log.qemu" 2>&1 &
  pid=$!
  echo "$token" >"$log.token"
  end=$((SECONDS + BOOT_TIMEOUT))
  while kill -0 "$pid" 2>/dev/null; do
    # The whole line, up to the console's carriage return: qemu writes the console to
    # the file as the bytes come.
    if [ "$cut" = kill ] && grep -q $'TASK_RECORD_CLEAR [^\r]*\r' "$log" 2>/dev/null; then
      kill -KILL "$pid"
      echo killed >"$log.cut"
      break
    fi
    if [ "$SECONDS" -ge "$end" ]; then
      kill -KILL "$pid"
      echo timeout >"$log.cut"
      break
    fi
    sleep 0.01
  done
  wait "$pid" 2>/dev/null || rc=$?
  [ "$(cat "$log.cut" 2>/dev/null)" != timeout ] || return 1
  # sysrq b and poweroff end qemu with status 0; only the host's SIGKILL ends it otherwise.
  [ "$rc" -eq 0 ] || [ "$(cat "$log.cut" 2>/dev/null)" = killed ]
}

# console FS N: boot N's console without carriage returns, and only its own TRC-PC lines.
console() {
  local log="$PC_DIR/logs/$1-$2.log" token
  token=$(cat "$log.token")
  tr -d '\r' <"$log" | grep -E "TASK_RECORD_CLEAR |TRC-PC .*token=$token|TRC-PC judge-detail" || true
}

# lane FS: every case of the plan on one disk image; one result line per case into
# $PC_DIR/FS.results: FS MODE CUT ID|TOOL LINE|JUDGE LINE|VERDICT
lane() {
  local fs=$1 img="$PC_DIR/$1.img" results="$PC_DIR/$1.results" n=0 prev=
  local -A longest_us=()   # mode -> the longest run of this lane's line cuts
  rm -f "$img" "$results"
  truncate -s 256M "$img"
  case "$fs" in
    ext4) mkfs.ext4 -q -F "$img" ;;
    f2fs) mkfs.f2fs -q -f "$img" >/dev/null ;;
  esac
  local entry mode cut delay next line judged vm_ok out t_run t_line
  for ((n = 0; n <= ${#plan[@]}; n++)); do
    next=none mode= cut= delay=0
    if [ "$n" -lt ${#plan[@]} ]; then
      entry=${plan[$n]}
      mode=${entry% *} cut=${entry#* }
      if [ "$cut" = random ]; then
        # Twice the line cuts' longest: started in the background beside the timer, the
        # run takes longer than they did, and cuts on both sides of its line are wanted.
        local span=$((2 * ${longest_us[$mode]:-500000}))
        delay=$(( ($(od -An -N4 -tu4 /dev/urandom | tr -d ' ') % span) ))
      fi
      next="$n,$mode,$cut,$delay"
    fi
    vm_ok=1
    boot "$fs" "$n" "$next" "${cut:-none}" || vm_ok=0
    out=$(console "$fs" "$n")
    # The previous case's verdict comes with this boot.
    if [ -n "$prev" ]; then
      judged=$(sed -n "s/.*TRC-PC judged id=$((n - 1)) \(.*\) token=.*/\1/p" <<<"$out" | head -n 1)
      echo "$prev|${judged:-none}" >>"$results"
    fi
    prev=
    if [ "$vm_ok" -eq 0 ] || ! grep -q "TRC-PC up " <<<"$out"; then
      echo "$fs boot $n: the VM did not come back or did not end as it should (log $PC_DIR/logs/$fs-$n.log)" >&2
      echo "$fs - - $n|vm-failed|none" >>"$results"
      return 1
    fi
    [ "$n" -lt ${#plan[@]} ] || grep -q "TRC-PC end " <<<"$out" || {
      echo "$fs boot $n: no end line" >&2; return 1; }
    [ "$n" -lt ${#plan[@]} ] || break
    line=$(sed -n 's/.*\(TASK_RECORD_CLEAR .*\)/\1/p' <<<"$out" | head -n 1)
    # The run's length from the kernel's timestamps of the run line and the tool's line.
    t_run=$(sed -n "s/^\[ *\([0-9.]*\)\] TRC-PC run id=$n .*/\1/p" <<<"$out" | head -n 1)
    t_line=$(sed -n 's/^\[ *\([0-9.]*\)\] TASK_RECORD_CLEAR .*/\1/p' <<<"$out" | head -n 1)
    if [ -n "$t_run" ] && [ -n "$t_line" ]; then
      local us; us=$(awk -v a="$t_run" -v b="$t_line" 'BEGIN { printf "%d", (b - a) * 1000000 }')
      [ "$cut" != line ] || [ "$us" -le "${longest_us[$mode]:-0}" ] || longest_us[$mode]=$us
    fi
    prev="$fs $mode $cut $n $delay|${line:-none}"
  done
}

note "cases: ${#plan[@]} per file system (${cases} per cell), two VMs at a time"
rm -f "$PC_DIR"/*.rc "$PC_DIR"/*.results
# A lane that stops early (errexit included) leaves no status 0 behind.
for fs in ext4 f2fs; do
  { lane "$fs"; echo $? >"$PC_DIR/$fs.rc"; } >"$PC_DIR/logs/lane-$fs.out" 2>&1 &
done
wait

# ---- verdicts --------------------------------------------------------------------------
# verdict MODE CUT TOOL-LINE JUDGE-LINE: ok-none, ok-all, or what went wrong.
verdict() {
  local cut=$2 line=$3 judged=$4 integ before after others
  [ "$judged" != none ] || { echo vm-lost-case; return; }
  integ=$(sed -n 's/.*integrity=\([^ ]*\).*/\1/p' <<<"$judged")
  before=$(sed -n 's/.*rows_before=\([^ ]*\).*/\1/p' <<<"$judged")
  after=$(sed -n 's/.*rows_after=\([^ ]*\).*/\1/p' <<<"$judged")
  others=$(sed -n 's/.*others=\([^ ]*\).*/\1/p' <<<"$judged")
  [ "$integ" = ok ] || { echo "damaged"; return; }
  [ "$others" = same ] || { echo "others-changed"; return; }
  [ "$after" = 0 ] || [ "$after" = "$before" ] || { echo "partial"; return; }
  case "$line" in
    "TASK_RECORD_CLEAR status=cleared rows_deleted=$before")
      [ "$after" = 0 ] || { echo "rows-back-after-cleared"; return; } ;;
    "TASK_RECORD_CLEAR status=failed "*)
      [ "$after" = "$before" ] || { echo "rows-gone-after-failed"; return; } ;;
    none)
      [ "$cut" = random ] || { echo "no-line"; return; } ;;
    *) echo "unexpected-line"; return ;;
  esac
  [ "$after" = 0 ] && echo ok-none || echo ok-all
}

total=0 violations=0 vm_failures=0
declare -A cell_n=() cell_cleared=() cell_failed=() cell_noline=() cell_none=() cell_all=() cell_bad=()
cells=()
printf '%-5s %-12s %-6s %4s  %-52s %s\n' fs mode cut id "tool line" verdict
for fs in ext4 f2fs; do
  [ "$(cat "$PC_DIR/$fs.rc" 2>/dev/null || echo 1)" -eq 0 ] || vm_failures=$((vm_failures + 1))
  [ -f "$PC_DIR/$fs.results" ] || continue
  while IFS='|' read -r head line judged; do
    read -r f mode cut id delay <<<"$head"
    if [ "$line" = vm-failed ]; then continue; fi
    v=$(verdict "$mode" "$cut" "$line" "$judged")
    total=$((total + 1))
    c="$f $mode $cut"
    [ -n "${cell_n[$c]:-}" ] || { cells+=("$c"); cell_n[$c]=0 cell_cleared[$c]=0 cell_failed[$c]=0
      cell_noline[$c]=0 cell_none[$c]=0 cell_all[$c]=0 cell_bad[$c]=0; }
    cell_n[$c]=$((cell_n[$c] + 1))
    case "$line" in
      *status=cleared*) cell_cleared[$c]=$((cell_cleared[$c] + 1)) ;;
      *status=failed*) cell_failed[$c]=$((cell_failed[$c] + 1)) ;;
      none) cell_noline[$c]=$((cell_noline[$c] + 1)) ;;
    esac
    case "$judged" in *rows_after=0\ *) cell_none[$c]=$((cell_none[$c] + 1)) ;;
      *rows_after=*) cell_all[$c]=$((cell_all[$c] + 1)) ;; esac
    case "$v" in ok-*) ;; *) cell_bad[$c]=$((cell_bad[$c] + 1)); violations=$((violations + 1)) ;; esac
    extra=; [ "$cut" != random ] || extra=" (cut at ${delay} us)"
    printf '%-5s %-12s %-6s %4s  %-52s %s%s  [%s]\n' "$f" "$mode" "$cut" "$id" "$line" "$v" "$extra" \
      "$(sed -n 's/.*\(files=.*\)/\1/p' <<<"$judged")"
  done <"$PC_DIR/$fs.results"
done

echo
echo "cell                        cases  cleared  failed  no-line  rows-none  rows-all  violations"
for c in "${cells[@]}"; do
  printf '%-27s %5d  %7d  %6d  %7d  %9d  %8d  %10d\n' "$c" "${cell_n[$c]}" "${cell_cleared[$c]}" \
    "${cell_failed[$c]}" "${cell_noline[$c]}" "${cell_none[$c]}" "${cell_all[$c]}" "${cell_bad[$c]}"
done
note "done: $total cases, $violations violations, $vm_failures lanes with a VM that did not come back"
for fs in ext4 f2fs; do
  [ "$(cat "$PC_DIR/$fs.rc" 2>/dev/null || echo 1)" -eq 0 ] || {
    echo "---- lane $fs"; cat "$PC_DIR/logs/lane-$fs.out"; }
done
[ "$vm_failures" -eq 0 ] || fail "a VM did not come back (consoles in $PC_DIR/logs/)"
[ "$total" -gt 0 ] || fail "no case ran"
[ "$violations" -eq 0 ] || fail "$violations cases lost or damaged data after a power cut"
echo "ok: every power cut left all rows or none, as the tool's line said"
