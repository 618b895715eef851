# 32-bit ARM with Debian's cross compiler, tuned to Android's armeabi-v7a ABI: ARMv7-A,
# Thumb-2, VFPv3-D16, floating point passed in integer registers (softfp), which is also
# what Debian's armel C library expects, so the static link is consistent.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(TRC_ARCH_FLAGS "-march=armv7-a -mthumb -mfloat-abi=softfp -mfpu=vfpv3-d16")
set(CMAKE_C_FLAGS_INIT "${TRC_ARCH_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TRC_ARCH_FLAGS}")
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
