#!/usr/bin/env bash
# CI stage: the end-to-end suite on real ARM and x86 kernels, plain and inside Android's
# app seccomp filter. qemu user-mode emulation (scripts/check-arm.sh) hands every system
# call to the host's kernel and has no seccomp for the guest; here each shipped Android
# executable runs on a Debian kernel booted by qemu-system (TCG), so the kernel's own
# stat64 layout, its seccomp filter, the SIGSYS handler's register patch and 16 KiB pages
# are the real ones.
#
#   VM         kernel (Debian package)                         runs
#   arm64      linux-image-arm64 (bookworm, 4 KiB pages)       arm64 and, through the
#                                                              32-bit compat layer, arm
#   arm64-16k  linux-image-arm64-16k (bookworm-backports)      arm64
#   armmp      linux-image-armmp (bookworm, 32-bit ARMv7)      arm
#   x86        linux-image-686 (bookworm, 32-bit x86)          x86
#   amd64      linux-image-amd64 (bookworm)                    x86, through the 32-bit
#                                                              compat layer (IA32
#                                                              emulation), as on a
#                                                              64-bit x86 device
#
# Each VM boots its kernel with an initramfs and nothing else (no disk, no network, no
# kernel module): BusyBox (busybox-static of the VM's architecture), the shipped
# executables from dist/, the exchange build for the same target, the end-to-end driver
# cross-built for each ABI (static glibc, GoogleTest from /usr/src/googletest, libseccomp
# from Debian's libseccomp-dev of that architecture) and the launcher tests/vm/app_filter.c
# with the app list of docs/android-seccomp/ compiled in. tests/vm/init.sh runs the suite
# once per ABI plain and once with every run of the tool inside the app filter (an
# unlisted call kills it: SECCOMP_RET_KILL_PROCESS), then powers the VM off. The stage
# fails unless every VM reports the end of its run with this run's token and every run
# passed.
#
# Cases left out (TRC_VM_GTEST_FILTER, default below): LargeFiles.* (the database beyond
# 2 GiB needs a 2.2 GB file; the VM's /tmp is RAM), and the pipe filled by another writer
# (it needs the test-only build, made for the host only). Nothing else is left out: the VM
# runs as root, so the uid-65534 cases run too.
#
# Debian's packages are downloaded with apt-get download (kernels, busybox-static,
# libseccomp-dev; never installed) and cached in build/vm/debs/. Tools: scripts/deps.sh vm.
# Logs: build/vm/logs/VM.log (the whole serial console).
#
# Usage: scripts/vm-check.sh [VM...]     (default: arm64 arm64-16k armmp x86 amd64)
set -euo pipefail
cd "$(dirname "$0")/.."
readonly VM_DIR=build/vm
readonly GTEST_FILTER=${TRC_VM_GTEST_FILTER:-"-LargeFiles.*:Delivery.APipeFilledByAnotherWriterDoesNotHoldTheRun"}
# The bound on one VM, boot to power-off: the boot plus a bound per run of the suite, so
# arm64 (four runs: arm64 and 32-bit ARM, plain and filtered) gets twice the time of the
# others. A run takes 130-170 s under TCG on two busy host cores.
readonly VM_BOOT_TIMEOUT=120                 # seconds
readonly VM_RUN_TIMEOUT=${TRC_VM_RUN_TIMEOUT:-300}   # seconds per run of the suite
readonly VM_MEMORY=1024                      # MiB per VM
start_time=$(date +%s)

fail() { echo "vm-check: $*" >&2; exit 1; }
note() { printf '[vm-check %4ds] %s\n' "$(($(date +%s) - start_time))" "$*"; }

vms=("$@")
[ ${#vms[@]} -gt 0 ] || vms=(arm64 arm64-16k armmp x86 amd64)
for vm in "${vms[@]}"; do
  case "$vm" in
    arm64|arm64-16k|armmp|x86|amd64) ;;
    *) fail "unknown VM '$vm' (arm64, arm64-16k, armmp, x86, amd64)" ;;
  esac
done

bash scripts/deps.sh vm
# shellcheck source=scripts/vm-debs.sh
. scripts/vm-debs.sh
note "building dist/"
bash scripts/dist.sh >/dev/null

# ---- what each VM needs ----------------------------------------------------------------
# ABI: Debian architecture of its libraries, cross triple, musl preset of the tool.
declare -A deb_arch=([arm64]=arm64 [arm]=armel [x86]=i386)
declare -A triple=([arm64]=aarch64-linux-gnu [arm]=arm-linux-gnueabi [x86]=i686-linux-gnu)
declare -A preset=([arm64]=android-arm64 [arm]=android-arm [x86]=android-x86)
# VM: kernel metapackage, BusyBox's architecture.
declare -A kernel_meta=([arm64]=linux-image-arm64:arm64 [arm64-16k]=linux-image-arm64-16k:arm64
                        [armmp]=linux-image-armmp:armhf [x86]=linux-image-686:i386
                        [amd64]=linux-image-amd64:amd64)
declare -A busybox_arch=([arm64]=arm64 [arm64-16k]=arm64 [armmp]=armel [x86]=i386 [amd64]=amd64)
abis=()
for vm in "${vms[@]}"; do
  case "$vm" in
    arm64) abis+=(arm64 arm) ;;
    arm64-16k) abis+=(arm64) ;;
    armmp) abis+=(arm) ;;
    x86|amd64) abis+=(x86) ;;
  esac
done
mapfile -t abis < <(printf '%s\n' "${abis[@]}" | sort -u)

# ---- Debian packages -------------------------------------------------------------------
note "Debian packages"
mkdir -p "$VM_DIR/debs"
# One apt-cache call for all names at a time: each call reads every package list. apt
# names a package of the machine's own architecture without it (the amd64 kernel).
declare -A kernel_of=()
metas=()
for vm in "${vms[@]}"; do metas+=("${kernel_meta[$vm]}"); done
while read -r meta dep; do kernel_of[$meta]=$dep; done < <(
  apt-cache depends "${metas[@]}" |
    awk -v native="$(dpkg --print-architecture)" '
      function full(n) { return n ~ /:/ ? n : n ":" native }
      /^[^ ]/ {m = full($1)}
      /^ +Depends: linux-image-/ && !(m in seen) {seen[m] = 1; print m, full($2)}')
wanted=()
for vm in "${vms[@]}"; do
  [ -n "${kernel_of[${kernel_meta[$vm]}]:-}" ] ||
    fail "${kernel_meta[$vm]} names no linux-image package (scripts/deps.sh vm adds the sources)"
  wanted+=("${kernel_of[${kernel_meta[$vm]}]}" "busybox-static:${busybox_arch[$vm]}")
done
for abi in "${abis[@]}"; do wanted+=("libseccomp-dev:${deb_arch[$abi]}"); done
resolve_candidates "${wanted[@]}"

# unpack_kernel VM: the kernel image of its package as $VM_DIR/VM/vmlinuz, and its
# config beside it. Nothing else of the package is needed: no module is loaded.
unpack_kernel() {
  local vm=$1 pkg file dir kver
  pkg=${kernel_of[${kernel_meta[$vm]}]}
  file=$(deb "$pkg")
  dir="$VM_DIR/$vm"
  kver=${pkg%:*}
  kver=${kver#linux-image-}
  if [ ! -s "$dir/vmlinuz" ] || [ "$(cat "$dir/kernel-deb" 2>/dev/null)" != "$file" ]; then
    rm -rf "$dir/boot" && mkdir -p "$dir/boot"
    # Both files are at the start of the archive: tar stops there (--occurrence), and
    # dpkg-deb's broken pipe is no error; the files' presence is checked instead.
    { dpkg-deb --fsys-tarfile "$file" 2>/dev/null || true; } |
      tar -x -C "$dir/boot" --strip-components=2 --occurrence \
        "./boot/config-$kver" "./boot/vmlinuz-$kver"
    [ -s "$dir/boot/vmlinuz-$kver" ] || fail "$file holds no ./boot/vmlinuz-$kver"
    cp "$dir/boot/vmlinuz-$kver" "$dir/vmlinuz"
    echo "$file" >"$dir/kernel-deb"
  fi
  echo "$vm: $(basename "$file")"
}
# Every download here, one after the other, before the builds use some in parallel.
for p in "${wanted[@]}"; do deb "$p" >/dev/null; done
for vm in "${vms[@]}"; do unpack_kernel "$vm"; done

# ---- builds per ABI --------------------------------------------------------------------
build_abi() {
  local abi=$1 a=${deb_arch[$1]} t=${triple[$1]} out="$VM_DIR/abi-$1"
  local sysroot="$PWD/$out/sysroot" gtest="$PWD/$out/gtest"
  mkdir -p "$out/stage"
  unpack_deb "libseccomp-dev:$a" "$sysroot" >/dev/null
  # The exchange build of the tool, on musl like the shipped one.
  cmake --preset "${preset[$abi]}" -B "build/${preset[$abi]}-swap" -DTRC_SWAP_BUILD=ON >/dev/null
  cmake --build "build/${preset[$abi]}-swap" --target task-record-clear-swap >/dev/null
  # GoogleTest for the target, then the project's own e2e_tests target: whatever tests
  # the project adds to it run in the VM too.
  # -O1: the driver's own speed hardly matters, and it halves SQLite's compile time.
  local tc=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/vm-driver.cmake"
            -DTRC_GCC_TRIPLE="$t" -DTRC_VM_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release
            -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG")
  if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$out/gtest-build" "${tc[@]}" -DBUILD_GMOCK=OFF \
      -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
    cmake --build "$out/gtest-build" >/dev/null
    cmake --install "$out/gtest-build" >/dev/null
  fi
  cmake -S . -B "$out/driver" "${tc[@]}" -DTRC_TESTS=ON -DGTest_DIR="$gtest/lib/cmake/GTest" >/dev/null
  # Ninja reports a failed compile on standard output: keep it for the log.
  cmake --build "$out/driver" --target e2e_tests | tail -n 40
  # The launcher with this ABI's app list (numbers from this ABI's kernel headers).
  mkdir -p "$out/launcher"
  awk 'NF { m = ($1 ~ /^__ARM_NR_/) ? $1 : "__NR_" $1
            printf "#ifdef %s\nALLOW(\"%s\", %s)\n#endif\n", m, $1, m }' \
    "docs/android-seccomp/seccomp-app-$abi.txt" >"$out/launcher/allowed.h"
  "$t-gcc" -static -O2 -Wall -Wextra -Werror -I "$out/launcher" tests/vm/app_filter.c \
    -o "$out/launcher/app-filter"
  # What goes into the initramfs as /vm/ABI.
  rm -rf "$out/stage" && mkdir -p "$out/stage"
  cp "dist/task-record-clear-android-$abi" "$out/stage/task-record-clear"
  cp "build/${preset[$abi]}-swap/task-record-clear-swap" "$out/stage/"
  "$t-strip" -o "$out/stage/e2e_tests" "$out/driver/tests/e2e_tests"
  cp "$out/launcher/app-filter" "$out/stage/"
  chmod 0755 "$out/stage" "$out/stage"/*
}

note "building the drivers and launchers for: ${abis[*]}"
pids=()
for abi in "${abis[@]}"; do
  build_abi "$abi" >"$VM_DIR/build-$abi.log" 2>&1 &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { tail -n 40 "$VM_DIR/build-${abis[$i]}.log"; fail "building for ${abis[$i]} failed"; }
done

# ---- initramfs per VM ------------------------------------------------------------------
# The runs of each VM: NAME ABI MODE, one per line (see tests/vm/init.sh).
declare -A plan=(
  [arm64]=$'arm64-plain arm64 plain\narm64-filter arm64 filter\narm-plain arm plain\narm-filter arm filter'
  [arm64-16k]=$'arm64-plain arm64 plain\narm64-filter arm64 filter'
  [armmp]=$'arm-plain arm plain\narm-filter arm filter'
  [x86]=$'x86-plain x86 plain\nx86-filter x86 filter'
  [amd64]=$'x86-plain x86 plain\nx86-filter x86 filter')

# make_initramfs VM: $VM_DIR/VM/initramfs.cpio.gz with BusyBox, the init, the plan, the
# exclusion filter and /vm/ABI for each ABI the plan names.
make_initramfs() {
  local vm=$1 root="$VM_DIR/$1/root" abi
  rm -rf "$root" && mkdir -p "$root/bin" "$root/vm" "$root/proc" "$root/sys" "$root/dev" "$root/tmp" "$root/run"
  unpack_deb "busybox-static:${busybox_arch[$vm]}" "$VM_DIR/$vm/busybox" >/dev/null
  cp "$VM_DIR/$vm/busybox/bin/busybox" "$root/bin/busybox"
  install -m 0755 tests/vm/init.sh "$root/init"
  printf '%s\n' "$GTEST_FILTER" >"$root/vm/gtest-filter"
  printf '%s\n' "${plan[$vm]}" >"$root/vm/plan"
  for abi in $(awk '{print $2}' "$root/vm/plan" | sort -u); do
    cp -a "$VM_DIR/abi-$abi/stage" "$root/vm/$abi"
  done
  chmod -R go-w "$root" && chmod 0755 "$root" "$root/vm" && chmod 1777 "$root/tmp"
  (cd "$root" && find . -print0 | LC_ALL=C sort -z |
     cpio --null -o -H newc --owner=0:0 --quiet | gzip -1) >"$VM_DIR/$vm/initramfs.cpio.gz"
}

note "initramfs images"
for vm in "${vms[@]}"; do make_initramfs "$vm"; done

# ---- the VMs ---------------------------------------------------------------------------
mkdir -p "$VM_DIR/logs"

# run_vm VM: boots it, waits for power-off (or the timeout), checks its console log.
run_vm() {
  local vm=$1 log="$VM_DIR/logs/$1.log" token rc=0 t0=$SECONDS
  token=$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')
  local console=ttyAMA0 qemu
  case "$vm" in
    arm64|arm64-16k) qemu=(qemu-system-aarch64 -M virt -cpu cortex-a76) ;;
    armmp) qemu=(qemu-system-arm -M virt,highmem=off -cpu cortex-a15) ;;
    # The Atom N270: i686 with SSSE3 and no 64-bit mode, the oldest processor Android's
    # x86 ABI runs on.
    x86) qemu=(qemu-system-i386 -M pc -cpu n270) console=ttyS0 ;;
    # Nehalem: SSE4.2 and POPCNT, the least Android's x86_64 ABI asks of a processor.
    amd64) qemu=(qemu-system-x86_64 -M pc -cpu Nehalem) console=ttyS0 ;;
  esac
  local runs planned end limit
  planned=$(grep -c . "$VM_DIR/$vm/root/vm/plan")
  limit=$((VM_BOOT_TIMEOUT + planned * VM_RUN_TIMEOUT))
  local append="console=$console panic=-1 quiet loglevel=4 trc.token=$token"
  # An emulated PC on a loaded host may miss the kernel's early check that the timer
  # reaches the IO-APIC, which then panics ("IO-APIC + timer doesn't work"); seen once
  # in four boots beside other builds. The timer works; the check is what a VM skips.
  [ "$console" = ttyAMA0 ] || append+=" no_timer_check"
  timeout "$limit" "${qemu[@]}" -smp 1 -m "$VM_MEMORY" -nodefaults -no-reboot \
    -display none -monitor none -serial "file:$log" -nic none \
    -kernel "$VM_DIR/$vm/vmlinuz" -initrd "$VM_DIR/$vm/initramfs.cpio.gz" \
    -append "$append" </dev/null >"$VM_DIR/logs/$vm.qemu" 2>&1 || rc=$?
  end=$(tr -d '\r' <"$log" | grep -E "^TRC-VM end token=$token " || true)
  {
    echo "== $vm: qemu exit $rc after $((SECONDS - t0)) s"
    tr -d '\r' <"$log" | grep -E '^TRC-VM (begin|run=)|^\[  FAILED  \] [^ ]+ \(' || true
  } >"$VM_DIR/logs/$vm.summary"
  if [ "$rc" -ne 0 ]; then
    echo "$vm: qemu exited $rc (124: the VM did not power off within $limit s)" >>"$VM_DIR/logs/$vm.summary"
    return 1
  fi
  if [ -z "$end" ]; then
    echo "$vm: no end line with this run's token on the console" >>"$VM_DIR/logs/$vm.summary"
    return 1
  fi
  runs=$(tr -d '\r' <"$log" | grep -cE '^TRC-VM run=[^ ]+ status=0 ' || true)
  if [ "$end" != "TRC-VM end token=$token runs=$planned failed=0" ] || [ "$runs" -ne "$planned" ]; then
    echo "$vm: $runs of $planned runs passed ($end)" >>"$VM_DIR/logs/$vm.summary"
    return 1
  fi
}

# Two VMs at a time (two cores, one vCPU each), in two lanes: each VM goes to the lane
# with fewer runs of the suite so far (arm64, four runs, first).
note "booting: ${vms[*]} (suite filter: $GTEST_FILTER)"
declare -A vm_rc=()
# A VM whose emulated kernel itself panicked (seen once: the 686 kernel under TCG on a
# loaded host, in its slab allocator) says nothing about the tool: it is booted once more,
# its first console kept as VM.panic.log. A failed test, or a second panic, fails the stage.
kernel_panicked() { tr -d '\r' <"$VM_DIR/logs/$1.log" | grep -q 'Kernel panic - not syncing'; }
lane() {
  local vm r
  for vm in "$@"; do
    r=0; run_vm "$vm" || r=$?
    if [ "$r" -ne 0 ] && kernel_panicked "$vm"; then
      cp "$VM_DIR/logs/$vm.log" "$VM_DIR/logs/$vm.panic.log"
      note "$vm: the kernel panicked; booting it once more"
      r=0; run_vm "$vm" || r=$?
    fi
    echo "$r" >"$VM_DIR/logs/$vm.rc"
  done
}
lane1=() lane2=()
load1=0 load2=0
for vm in "${vms[@]}"; do
  n=$(grep -c . <<<"${plan[$vm]}")
  if [ "$load1" -le "$load2" ]; then lane1+=("$vm") load1=$((load1 + n)); else lane2+=("$vm") load2=$((load2 + n)); fi
done
rm -f "$VM_DIR"/logs/*.rc
lane "${lane1[@]}" &
l1=$!
l2=
if [ ${#lane2[@]} -gt 0 ]; then lane "${lane2[@]}" & l2=$!; fi
wait "$l1"; [ -z "$l2" ] || wait "$l2"

failed=()
for vm in "${vms[@]}"; do
  cat "$VM_DIR/logs/$vm.summary"
  vm_rc[$vm]=$(cat "$VM_DIR/logs/$vm.rc" 2>/dev/null || echo 1)
  [ "${vm_rc[$vm]}" -eq 0 ] || failed+=("$vm")
done
note "done"
if [ ${#failed[@]} -gt 0 ]; then
  for vm in "${failed[@]}"; do
    echo "---- $vm: last lines of $VM_DIR/logs/$vm.log"
    tr -d '\r' <"$VM_DIR/logs/$vm.log" | tail -n 60
  done
  fail "failed on: ${failed[*]} (consoles in $VM_DIR/logs/)"
fi
echo "ok: the end-to-end suite passed on ${vms[*]}, plain and inside Android's app filter"
