// Which build a device runs, readable without running it (`strings`, `readelf -n`): the
// tool's version and the SQLite release compiled in, in an ELF note. The outcome line and
// the command line carry no version, so that callers parse one fixed shape; a note is
// kept by the linker's --gc-sections and survives -s, which drops symbols, not sections.
#include "sqlite3.h"

#ifndef TRC_VERSION
#error "TRC_VERSION is set by CMakeLists.txt from the project's VERSION"
#endif

// name "task-record-clear", type 1, description the text. '%note', not '@note': '@'
// starts a comment in ARM assembly.
asm(".pushsection .note.task-record-clear, \"a\", %note\n"
    ".balign 4\n"
    ".long 2f - 1f\n"
    ".long 4f - 3f\n"
    ".long 1\n"
    "1: .asciz \"task-record-clear\"\n"
    "2: .balign 4\n"
    "3: .asciz \"task-record-clear " TRC_VERSION " sqlite " SQLITE_VERSION "\"\n"
    "4: .balign 4\n"
    ".popsection\n");
