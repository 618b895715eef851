# Shared part of the musl toolchain files: Debian's GCC (the cross compiler named by
# TRC_GCC_TRIPLE) driven by the musl-gcc specs of the musl-dev package for TRC_MUSL_TRIPLE.
#
# The specs put musl's headers and start files in place of glibc's. Debian's libstdc++
# is built for glibc, so C++ sources see no C++ library headers at all (-nostdinc++ on
# top of the specs' -nostdinc): the tool includes only C headers and links no C++
# runtime (the executables are linked by the C driver, see CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TRC_GCC_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TRC_GCC_TRIPLE}-g++)
set(TRC_MUSL_SPECS "/usr/lib/${TRC_MUSL_TRIPLE}/musl-gcc.specs")
set(CMAKE_C_FLAGS_INIT "${TRC_ARCH_FLAGS} -specs=${TRC_MUSL_SPECS}")
set(CMAKE_CXX_FLAGS_INIT "${TRC_ARCH_FLAGS} -specs=${TRC_MUSL_SPECS} -nostdinc++")
# Compiler checks build a static library: a test program linked by g++ would pull in
# the glibc-built libstdc++.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH /usr/lib/${TRC_MUSL_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
