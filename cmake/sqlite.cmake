# The vendored SQLite amalgamation, built as its own static library.
#
# The build refuses to configure unless sqlite3.c and sqlite3.h are byte for byte the
# pinned release: the tool's safety rests on fixes in that release (hot-journal
# super-journal handling, the WAL reset fix), so a silently swapped copy must not build.

set(SQLITE_DIR "${PROJECT_SOURCE_DIR}/third_party/sqlite")
set(SQLITE_PINNED_SHA3_sqlite3.c "67f423e9ebbbdc473cbc4772c872ee6b89f31fde4ed0279a5c25d5f65c043a16")
set(SQLITE_PINNED_SHA3_sqlite3.h "89d0de498b1012938bb78dc18b68fea52e26f7f7b6db6347d126a2e58b86a05c")

foreach(f sqlite3.c sqlite3.h)
  file(SHA3_256 "${SQLITE_DIR}/${f}" actual)
  if(NOT actual STREQUAL SQLITE_PINNED_SHA3_${f})
    message(FATAL_ERROR "third_party/sqlite/${f}: SHA3-256 ${actual} is not the pinned "
                        "${SQLITE_PINNED_SHA3_${f}} (SQLite 3.53.4)")
  endif()
endforeach()

add_library(sqlite3_vendored STATIC "${SQLITE_DIR}/sqlite3.c")
target_include_directories(sqlite3_vendored SYSTEM PUBLIC "${SQLITE_DIR}")
# Single-threaded, no run-time extension loading, and usleep() so the busy handler
# retries in fine steps rather than whole seconds.
#
# Secure delete, as Android's own SQLite library and Debian's are built: every page the
# DELETE frees, and every cell it removes from a page that stays, is overwritten with
# zeros, so a cleared table's rows are gone from the file rather than left readable on
# the free list. Set here rather than with PRAGMA secure_delete on the connection: no
# statement of the run can turn it off, the authorizer needs no pragma allowed, and the
# connection code stays as it is.
#
# Synchronous EXTRA (3): a rollback journal's deletion, the commit point of the
# transaction, is followed by a sync of its directory. At SQLite's default (FULL) the
# journal and the database are synced but the deletion stays in memory until the file
# system writes it back (ext4: within 5 s; f2fs: at its next checkpoint, often much
# later); a power cut before that brings the journal back, and the next connection rolls
# the committed clear back while the caller holds "cleared". In WAL mode the WAL is
# synced at each commit either way. Set here, as secure delete is, so no statement of
# the run can lower it.
#
# Everything else is SQLite's default.
set(TRC_SQLITE_OPTIONS
  SQLITE_THREADSAFE=0
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_SECURE_DELETE
  SQLITE_DEFAULT_SYNCHRONOUS=3
  HAVE_USLEEP=1)
target_compile_definitions(sqlite3_vendored PRIVATE ${TRC_SQLITE_OPTIONS})
# Upstream code: its warnings are not ours to fix.
target_compile_options(sqlite3_vendored PRIVATE -w)
find_library(MATH_LIBRARY m)
if(MATH_LIBRARY)
  target_link_libraries(sqlite3_vendored PUBLIC m)
endif()

# The same source built as Android's library has it for the programs that write fixture
# files (the test harness, the benchmark's fixture maker): with FTS3/FTS4, so that a
# fixture can hold the full-text tables apps create. Never linked into the tool, which
# has no use for them: it only needs to leave them alone. Cross builds make it only for
# the test driver (the virtual-machine stage builds the suite for ARM) and the power-cut
# stage's helper.
if(TRC_TESTS OR TRC_POWERCUT_BUILD OR NOT CMAKE_CROSSCOMPILING)
  add_library(sqlite3_fixtures STATIC "${SQLITE_DIR}/sqlite3.c")
  target_include_directories(sqlite3_fixtures SYSTEM PUBLIC "${SQLITE_DIR}")
  target_compile_definitions(sqlite3_fixtures PRIVATE ${TRC_SQLITE_OPTIONS}
    SQLITE_ENABLE_FTS3 SQLITE_ENABLE_FTS4)
  target_compile_options(sqlite3_fixtures PRIVATE -w)
  if(MATH_LIBRARY)
    target_link_libraries(sqlite3_fixtures PUBLIC m)
  endif()
endif()
