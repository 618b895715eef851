# 32-bit x86 on musl, tuned to Android's x86 ABI: i686 with SSSE3, floating point in SSE
# registers rather than the x87 stack. Debian names the musl triple i386-linux-musl.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TRC_GCC_TRIPLE i686-linux-gnu)
set(TRC_MUSL_TRIPLE i386-linux-musl)
set(TRC_ARCH_FLAGS "-march=i686 -mssse3 -mfpmath=sse")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
