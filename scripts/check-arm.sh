#!/usr/bin/env bash
# CI stage for the device builds: builds dist/, checks that the ARM executables are
# static ELF files of the right kind within the size budget, and runs the end-to-end
# suite against each of them under qemu user-mode emulation.
# Usage: scripts/check-arm.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/dist.sh >/dev/null
readonly BUDGET=1048576   # bytes, for the stripped 32-bit ARM executable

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

echo "sizes (bytes):"
for f in dist/task-record-clear-*; do printf '  %-40s %9d\n' "$f" "$(stat -c %s "$f")"; done
arm_size=$(stat -c %s dist/task-record-clear-android-arm)
[ "$arm_size" -le "$BUDGET" ] || fail "32-bit ARM executable is $arm_size bytes, budget $BUDGET"
echo "ok: 32-bit ARM executable $arm_size <= $BUDGET bytes"

# The test driver stays a host program; it starts the ARM executable through qemu.
cmake --preset default >/dev/null
cmake --build --preset default --target e2e_tests >/dev/null
for target in arm:qemu-arm arm64:qemu-aarch64; do
  arch=${target%%:*} emu=${target#*:}
  echo "== end-to-end suite: android-$arch under $emu"
  TRC_TOOL="$PWD/dist/task-record-clear-android-$arch" TRC_LAUNCHER="$emu" \
    build/default/tests/e2e_tests --gtest_brief=1
done
