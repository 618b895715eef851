// Test-only: linked with -Wl,--wrap=sqlite3_open_v2,--wrap=sqlite3_busy_handler,
// --wrap=sqlite3_exec,--wrap=sqlite3_wal_checkpoint_v2 into a second build of the tool, so a test can move, exchange or
// plant files at the exact points where an attacker racing the tool would: between the
// first look and the open, right after the open (before the identity checks), after those
// checks (before the transaction), just before COMMIT and right after it. And with
// --wrap of the glue's sys_poll_out(), the run stops itself as its line begins to wait for
// room, so a test can send it a signal exactly then. The shipped executable contains none
// of this and reads no environment.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sqlite3.h"

extern "C" int __real_sqlite3_open_v2(const char *name, sqlite3 **db, int flags, const char *vfs);
extern "C" int __real_sqlite3_busy_handler(sqlite3 *db, int (*handler)(void *, int), void *arg);
extern "C" int __real_sqlite3_wal_checkpoint_v2(sqlite3 *db, const char *schema, int mode,
                                                int *log, int *checkpointed);
extern "C" int __real_sqlite3_exec(sqlite3 *db, const char *sql,
                                   int (*callback)(void *, int, char **, char **), void *arg,
                                   char **errmsg);

// The hooks make the *at system calls themselves: the C libraries' rename(), link() and
// mkfifo() use older calls on some processors, which the system-call audit (which traces
// these runs too) would rightly flag, and musl has no renameat2() wrapper.
namespace {

const int EXCHANGE = 2;  // RENAME_EXCHANGE, which not every C library defines

// The path the tool was given, its only argument. SQLite is handed a name of the tool's
// own for the database, so the hooks read the path from the command line.
const char *database_path()
{
    static char path[8192];
    static bool read_once;
    if (read_once)
        return path[0] != '\0' ? path : nullptr;
    read_once = true;
    static char cmdline[sizeof path + 4096];
    long fd = syscall(SYS_openat, AT_FDCWD, "/proc/self/cmdline", O_RDONLY);
    if (fd < 0)
        return nullptr;
    long got = 0, n;
    while (got < static_cast<long>(sizeof cmdline) - 1 &&
           (n = syscall(SYS_read, fd, cmdline + got, sizeof cmdline - 1 - got)) > 0)
        got += n;
    syscall(SYS_close, fd);
    cmdline[got] = '\0';
    size_t program = strlen(cmdline);
    if (static_cast<long>(program) + 1 < got)
        snprintf(path, sizeof path, "%s", cmdline + program + 1);
    return path[0] != '\0' ? path : nullptr;
}

void exchange_with(const char *var)
{
    const char *other = getenv(var), *name = database_path();
    if (other != nullptr && name != nullptr)
        syscall(SYS_renameat2, AT_FDCWD, name, AT_FDCWD, other, EXCHANGE);
}

// "DIR:TARGET": DIR is renamed to DIR.moved and a symbolic link to TARGET takes its name,
// as the owner of a directory on the path can do while the tool runs.
void relink_directory(const char *var)
{
    const char *value = getenv(var);
    const char *colon = value != nullptr ? strchr(value, ':') : nullptr;
    if (colon == nullptr)
        return;
    char dir[4096], moved[4096 + 8];
    snprintf(dir, sizeof dir, "%.*s", static_cast<int>(colon - value), value);
    snprintf(moved, sizeof moved, "%s.moved", dir);
    syscall(SYS_renameat2, AT_FDCWD, dir, AT_FDCWD, moved, 0);
    syscall(SYS_symlinkat, colon + 1, AT_FDCWD, dir);
}

}  // namespace

extern "C" int __wrap_sqlite3_open_v2(const char *name, sqlite3 **db, int flags, const char *vfs)
{
    const char *path = database_path();
    const char *from = getenv("TRC_SWAP_FROM");
    if (from != nullptr && path != nullptr)
        syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, path, 0);
    if (const char *fifo = getenv("TRC_PLANT_FIFO"))
        syscall(SYS_mknodat, AT_FDCWD, fifo, S_IFIFO | 0600, 0);
    exchange_with("TRC_EXCHANGE_BEFORE_OPEN");
    relink_directory("TRC_RELINK_BEFORE_OPEN");
    int rc = __real_sqlite3_open_v2(name, db, flags, vfs);
    exchange_with("TRC_EXCHANGE_AFTER_OPEN");
    relink_directory("TRC_RELINK_AFTER_OPEN");
    return rc;
}

// The first call made on the connection once the identity checks have passed.
extern "C" int __wrap_sqlite3_busy_handler(sqlite3 *db, int (*handler)(void *, int), void *arg)
{
    const char *target = getenv("TRC_LINK_TARGET"), *name = getenv("TRC_LINK_NAME");
    if (target != nullptr && name != nullptr)
        syscall(SYS_linkat, AT_FDCWD, target, AT_FDCWD, name, 0);
    exchange_with("TRC_EXCHANGE_AFTER_CHECKS");
    relink_directory("TRC_RELINK_AFTER_CHECKS");
    return __real_sqlite3_busy_handler(db, handler, arg);
}

// Made right after a successful COMMIT, and only then; the first of the checkpoints
// (the copy, then the truncation) is the moment right after it.
extern "C" int __wrap_sqlite3_wal_checkpoint_v2(sqlite3 *db, const char *schema, int mode,
                                               int *log, int *checkpointed)
{
    static bool committed_before;
    if (!committed_before) {
        committed_before = true;
        exchange_with("TRC_EXCHANGE_AFTER_COMMIT");
        relink_directory("TRC_RELINK_AFTER_COMMIT");
    }
    return __real_sqlite3_wal_checkpoint_v2(db, schema, mode, log, checkpointed);
}

// Just before COMMIT: the rollback journal's name removed, or a directory relinked, as
// another process could.
extern "C" int __wrap_sqlite3_exec(sqlite3 *db, const char *sql,
                                   int (*callback)(void *, int, char **, char **), void *arg,
                                   char **errmsg)
{
    if (strcmp(sql, "COMMIT") == 0) {
        if (const char *journal = getenv("TRC_UNLINK_BEFORE_COMMIT"))
            syscall(SYS_unlinkat, AT_FDCWD, journal, 0);
        relink_directory("TRC_RELINK_BEFORE_COMMIT");
    }
    return __real_sqlite3_exec(db, sql, callback, arg, errmsg);
}

// long sys_poll_out(int fd, long long ms) of the kernel glue, by its linker name: the wait
// for room in standard output, asked with ms > 0 only once the line's write found none.
extern "C" long __real__Z12sys_poll_outix(int fd, long long ms);

// TRC_STOP_AT_LINE_WAIT: the first time the line waits for room, the run stops itself
// (SIGSTOP) just before the wait, for the test to send a signal and let it go on
// (SIGCONT). tgkill, which the tool already makes, keeps the system-call audit unchanged.
extern "C" long __wrap__Z12sys_poll_outix(int fd, long long ms)
{
    static bool stopped;
    if (ms > 0 && !stopped && getenv("TRC_STOP_AT_LINE_WAIT") != nullptr) {
        stopped = true;
        syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), SIGSTOP);
    }
    return __real__Z12sys_poll_outix(fd, ms);
}
