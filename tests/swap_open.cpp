// Test-only: linked with -Wl,--wrap=sqlite3_open_v2,--wrap=sqlite3_busy_timeout into a
// second build of the tool, so a test can move or exchange files at the exact points
// where an attacker racing the tool would: between the status check and the open, right
// after the open (before the identity checks), after those checks (before the
// transaction) and right after the COMMIT; or plant a hard link there. The shipped executable contains none of this and reads no environment.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sqlite3.h"

extern "C" int __real_sqlite3_open_v2(const char *name, sqlite3 **db, int flags, const char *vfs);
extern "C" int __real_sqlite3_busy_timeout(sqlite3 *db, int ms);

// The hooks make the *at system calls themselves: the C libraries' rename(), link() and
// mkfifo() use older calls on some processors, which the system-call audit (which traces
// these runs too) would rightly flag, and musl has no renameat2() wrapper.
namespace {

const int EXCHANGE = 2;  // RENAME_EXCHANGE, which not every C library defines

const char *database_name;

void exchange_with(const char *var)
{
    const char *other = getenv(var);
    if (other != nullptr && database_name != nullptr)
        syscall(SYS_renameat2, AT_FDCWD, database_name, AT_FDCWD, other, EXCHANGE);
}

}  // namespace

extern "C" int __wrap_sqlite3_open_v2(const char *name, sqlite3 **db, int flags, const char *vfs)
{
    database_name = name;
    if (const char *from = getenv("TRC_SWAP_FROM"))
        syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, name, 0);
    if (const char *fifo = getenv("TRC_PLANT_FIFO"))
        syscall(SYS_mknodat, AT_FDCWD, fifo, S_IFIFO | 0600, 0);
    exchange_with("TRC_EXCHANGE_BEFORE_OPEN");
    int rc = __real_sqlite3_open_v2(name, db, flags, vfs);
    exchange_with("TRC_EXCHANGE_AFTER_OPEN");
    return rc;
}

// The first call made on the connection once the identity checks have passed.
extern "C" int __wrap_sqlite3_busy_timeout(sqlite3 *db, int ms)
{
    const char *target = getenv("TRC_LINK_TARGET"), *name = getenv("TRC_LINK_NAME");
    if (target != nullptr && name != nullptr)
        syscall(SYS_linkat, AT_FDCWD, target, AT_FDCWD, name, 0);
    // The tool's only other call, with no wait, comes right after a successful COMMIT.
    exchange_with(ms == 0 ? "TRC_EXCHANGE_AFTER_COMMIT" : "TRC_EXCHANGE_AFTER_CHECKS");
    return __real_sqlite3_busy_timeout(db, ms);
}

extern "C" int __real_sqlite3_exec(sqlite3 *db, const char *sql,
                                   int (*callback)(void *, int, char **, char **), void *arg,
                                   char **errmsg);

// Just before COMMIT: the rollback journal's name removed, as another process could.
extern "C" int __wrap_sqlite3_exec(sqlite3 *db, const char *sql,
                                   int (*callback)(void *, int, char **, char **), void *arg,
                                   char **errmsg)
{
    const char *journal = getenv("TRC_UNLINK_BEFORE_COMMIT");
    if (journal != nullptr && strcmp(sql, "COMMIT") == 0)
        syscall(SYS_unlinkat, AT_FDCWD, journal, 0);
    return __real_sqlite3_exec(db, sql, callback, arg, errmsg);
}
