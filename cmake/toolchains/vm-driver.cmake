# The end-to-end test driver cross-built for an ARM or x86 kernel in a virtual machine
# (scripts/vm-check.sh): Debian's glibc cross compiler named by TRC_GCC_TRIPLE, linked
# statically so it runs from a BusyBox initramfs. Only the driver is built this way; the
# tool under test is the shipped musl executable from dist/.
#
# TRC_VM_SYSROOT: a folder with libseccomp's static library and headers unpacked from
# Debian's libseccomp-dev for the target architecture (dpkg-deb -x, not installed).
set(CMAKE_SYSTEM_NAME Linux)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TRC_GCC_TRIPLE TRC_VM_SYSROOT)
if(NOT TRC_GCC_TRIPLE OR NOT TRC_VM_SYSROOT)
  message(FATAL_ERROR "vm-driver.cmake needs TRC_GCC_TRIPLE and TRC_VM_SYSROOT")
endif()
# Debian's folder for the target's libraries: the triple, but i386 for 32-bit x86.
set(trc_multiarch ${TRC_GCC_TRIPLE})
if(TRC_GCC_TRIPLE MATCHES "^aarch64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
elseif(TRC_GCC_TRIPLE MATCHES "^i686")
  set(CMAKE_SYSTEM_PROCESSOR i686)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386)
  set(trc_multiarch i386-linux-gnu)
else()
  set(CMAKE_SYSTEM_PROCESSOR arm)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
endif()
set(CMAKE_C_COMPILER ${TRC_GCC_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TRC_GCC_TRIPLE}-g++)
# libseccomp's header after the compiler's own, so nothing of the host's /usr/include.
set(CMAKE_C_FLAGS_INIT "-idirafter ${TRC_VM_SYSROOT}/usr/include")
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${TRC_VM_SYSROOT}/usr/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_FIND_ROOT_PATH ${TRC_VM_SYSROOT})
set(CMAKE_LIBRARY_ARCHITECTURE ${trc_multiarch})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
