// Test-only: linked with -Wl,--wrap=sqlite3_open_v2 into a second build of the tool, so a
// test can exchange the database file exactly between the tool's status check and its
// open. The shipped executable contains none of this.
#include <cstdio>
#include <cstdlib>

#include "sqlite3.h"

extern "C" int __real_sqlite3_open_v2(const char *name, sqlite3 **db, int flags, const char *vfs);

extern "C" int __wrap_sqlite3_open_v2(const char *name, sqlite3 **db, int flags, const char *vfs)
{
    if (const char *from = std::getenv("TRC_SWAP_FROM"))
        std::rename(from, name);
    return __real_sqlite3_open_v2(name, db, flags, vfs);
}
