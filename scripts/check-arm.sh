#!/usr/bin/env bash
# CI stage for the shipped executables: builds dist/, checks that each is a static ELF
# file of the right kind (arm64 loadable on 16 KiB-page devices), the 32-bit ARM and
# 32-bit x86 ones within their size budgets, and runs the end-to-end suite against each
# of them: the ARM and x86 ones under qemu user-mode emulation, the x86_64 one natively.
# Usage: scripts/check-arm.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/dist.sh >/dev/null
readonly BUDGET=524288   # bytes, for the stripped 32-bit ARM executable
# bytes, for the stripped 32-bit x86 executable: i386 code is about half again as large
# as Thumb-2 for the same source (this script prints both sizes; docs/benchmarks.md keeps
# the last measured)
readonly X86_BUDGET=786432
readonly ARM64_PAGE=16384  # Android 15 devices may use 16 KiB pages

fail() { echo "check-arm: $*" >&2; exit 1; }

# expect_elf FILE CLASS MACHINE [FLAGS-SUBSTRING]
expect_elf() {
  local f=$1 class=$2 machine=$3 flags=${4:-}
  local hdr; hdr=$(readelf -h "$f")
  grep -Eq "Class:[[:space:]]+$class\$" <<<"$hdr" || fail "$f: not $class"
  grep -Eq "Machine:[[:space:]]+$machine\$" <<<"$hdr" || fail "$f: not $machine"
  [ -z "$flags" ] || grep -q "Flags:.*$flags" <<<"$hdr" || fail "$f: flags lack '$flags'"
  ! readelf -l "$f" | grep -q 'INTERP' || fail "$f: has a program interpreter"
  ! readelf -d "$f" | grep -q 'NEEDED' || fail "$f: needs shared libraries"
  echo "ok: $f is $class $machine${flags:+ $flags}, no interpreter, no NEEDED"
}

expect_elf dist/task-record-clear-android-arm ELF32 ARM "Version5 EABI"
expect_elf dist/task-record-clear-android-arm64 ELF64 AArch64
expect_elf dist/task-record-clear-linux-x86_64 ELF64 "Advanced Micro Devices X86-64"
expect_elf dist/task-record-clear-android-x86 ELF32 "Intel 80386"

# Every LOAD segment of the arm64 executable aligned to at least 16 KiB, with file
# offset and address congruent modulo that page size, so the kernel can map it there.
n=0
while read -r off vaddr align; do
  n=$((n + 1))
  (( align >= ARM64_PAGE )) || fail "arm64 LOAD segment aligned to $align, under $ARM64_PAGE"
  (( (off - vaddr) % ARM64_PAGE == 0 )) || fail "arm64 LOAD segment at $off / $vaddr not congruent"
done < <(readelf -lW dist/task-record-clear-android-arm64 | awk '$1 == "LOAD" {print $2, $3, $NF}')
[ "$n" -ge 1 ] || fail "arm64 executable has no LOAD segment"
echo "ok: arm64 executable's $n LOAD segments are aligned to >= $ARM64_PAGE bytes"

echo "sizes (bytes):"
for f in dist/task-record-clear-*; do printf '  %-40s %9d\n' "$f" "$(stat -c %s "$f")"; done
arm_size=$(stat -c %s dist/task-record-clear-android-arm)
[ "$arm_size" -le "$BUDGET" ] || fail "32-bit ARM executable is $arm_size bytes, budget $BUDGET"
echo "ok: 32-bit ARM executable $arm_size <= $BUDGET bytes"
x86_size=$(stat -c %s dist/task-record-clear-android-x86)
[ "$x86_size" -le "$X86_BUDGET" ] || fail "32-bit x86 executable is $x86_size bytes, budget $X86_BUDGET"
echo "ok: 32-bit x86 executable $x86_size <= $X86_BUDGET bytes"

# The test driver stays a host program; it starts the shipped executable, through qemu
# for the ARM and x86 ones, and the test-only exchange build made for the same target with the
# same toolchain, so the races around the open run on each target too.
cmake --preset default >/dev/null
cmake --build --preset default --target e2e_tests >/dev/null
for target in android-arm:android-arm:qemu-arm android-arm64:android-arm64:qemu-aarch64 \
              android-x86:android-x86:qemu-i386 linux-x86_64:host-release:; do
  IFS=: read -r name preset emu <<<"$target"
  swap_dir=build/$preset-swap
  cmake --preset "$preset" -B "$swap_dir" -DTRC_SWAP_BUILD=ON >/dev/null
  cmake --build "$swap_dir" --target task-record-clear-swap >/dev/null
  echo "== end-to-end suite: $name${emu:+ under $emu}"
  TRC_TOOL="$PWD/dist/task-record-clear-$name" TRC_SWAP_TOOL="$PWD/$swap_dir/task-record-clear-swap" \
    TRC_LAUNCHER="$emu" build/default/tests/e2e_tests --gtest_brief=1
done
