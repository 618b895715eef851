# 64-bit ARM (Android's arm64-v8a) on musl.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TRC_GCC_TRIPLE aarch64-linux-gnu)
set(TRC_MUSL_TRIPLE aarch64-linux-musl)
set(TRC_ARCH_FLAGS "")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
