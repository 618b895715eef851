#!/usr/bin/env bash
# The sources compiled as the NDK would compile them, against Android's own C library
# headers (bionic), for the four ABIs: a type bionic declares otherwise than musl (ino_t
# and dev_t of 32 bits on 32-bit ABIs, while st_ino and st_dev are 64) must not be
# narrowed. Syntax only: nothing is linked, bionic's headers are used from a checkout.
# Usage: scripts/check-bionic.sh BIONIC_CHECKOUT [SOURCE...]
#   (BIONIC_CHECKOUT: a clone of https://android.googlesource.com/platform/bionic;
#    SOURCE: default src/*.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."
bionic=${1:?usage: $0 BIONIC_CHECKOUT [SOURCE...]}/libc
shift
sources=("$@")
[ ${#sources[@]} -gt 0 ] || sources=(src/*.cpp)
resource=$(clang -print-resource-dir)/include
status=0
# target, kernel's asm directory. The API levels are the lowest each ABI ships for.
for abi in armv7a-linux-androideabi19:arm aarch64-linux-android21:arm64 \
           i686-linux-android19:x86 x86_64-linux-android21:x86; do
    target=${abi%%:*} asm=${abi##*:}
    for src in "${sources[@]}"; do
        # -nostdinc: nothing of the host's C library; clang's own headers (stddef.h,
        # stdarg.h) as the NDK's clang has them.
        if ! clang --target="$target" -std=c++17 -fsyntax-only -nostdinc \
                -isystem "$resource" -isystem "$bionic/include" \
                -isystem "$bionic/kernel/uapi" -isystem "$bionic/kernel/uapi/asm-$asm" \
                -isystem "$bionic/kernel/android/uapi" -I third_party/sqlite \
                -DTRC_VERSION="\"$(sed -n 's/^project(task_record_clear VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)\"" \
                -Wall -Wextra -Werror -Wshorten-64-to-32 -fno-exceptions -fno-rtti "$src"; then
            echo "FAIL $target $src"
            status=1
        fi
    done
    echo "checked $target"
done
exit $status
