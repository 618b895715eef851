# x86_64 on musl (emulators and desktop use), with the host's own GCC.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TRC_GCC_TRIPLE x86_64-linux-gnu)
set(TRC_MUSL_TRIPLE x86_64-linux-musl)
set(TRC_ARCH_FLAGS "")
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
