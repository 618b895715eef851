# 32-bit ARM on musl, tuned to Android's armeabi-v7a ABI: ARMv7-A, Thumb-2, VFPv3-D16,
# floating point passed in integer registers (softfp), which is also what Debian's armel
# musl expects, so the static link is consistent.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TRC_GCC_TRIPLE arm-linux-gnueabi)
set(TRC_MUSL_TRIPLE arm-linux-musleabi)
set(TRC_ARCH_FLAGS "-march=armv7-a -mthumb -mfloat-abi=softfp -mfpu=vfpv3-d16")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
