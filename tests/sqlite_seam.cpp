// Test-only: linked with -Wl,--wrap=sqlite3_prepare_v2,--wrap=sqlite3_step,
// --wrap=sqlite3_exec into a build of the tool, so a test can make one of the tool's own
// statements fail, or do nothing, exactly where no fixture file can. The shipped
// executable contains none of this.
//
// TRC_SEAM="CALL:RC:SQL": when the tool calls CALL (prepare, step or exec) for the
// statement whose text is exactly SQL, the call returns RC without running. "exec:0:..."
// is a statement that reports success and changes nothing.
//
// TRC_SEAM="directory-sync": every fsync() of a directory fails with EIO, as when the
// storage fails while SQLite syncs the directory after deleting a journal.
//
// TRC_SEAM="fill-output": just before the run's first write to standard output, a pipe
// there is filled to the brim, as another writer sharing it would between the run's look
// for room and its write (the tool's calls go through syscall(), wrapped here too).
//
// TRC_SEAM="raise:N:SQL": the run raises signal N in itself (raise(), a tgkill as abort()
// makes) as it is about to exec the statement SQL, before running it.
//
// TRC_PAUSE_AT=BOUNDARY[,BOUNDARY...]: the run stops at each such boundary, writes its
// name to descriptor 3 and waits for a byte on descriptor 4, so that a test can act as
// the application there, exactly between two steps of the run, with no sleep:
//   first-read     WAL: the snapshot is open and its journal mode read; the schema's rows
//                  are about to be kept, the check (and its timing) not begun;
//                  rollback journal: the first read transaction has ended
//   after-check    the first read transaction (and in WAL mode the check on it) has ended
//   waiting        the run waits for another connection's write lock for the first time
//                  (the test holds it): its first sleep, in BEGIN IMMEDIATE or, in
//                  rollback-journal mode, before its check on a held read
//   checking       a check on a held read has begun (each try)
//   stepped-aside  such a check was cut for a writer and its read ended (each time)
//   checked        such a check passed; the DELETE is about to upgrade its read
//   after-delete   the DELETE has run, under the write lock
//   before-commit  COMMIT is about to run
//
// TRC_SEAM="signal-at-checkpoint:N": the run sends itself signal N as it starts the
// checkpoint after COMMIT, where only a fault (a -shm cut under it) or a request to stop
// can still land; the line must then be the committed one.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "sqlite3.h"

extern "C" {
int __real_sqlite3_prepare_v2(sqlite3 *db, const char *sql, int bytes, sqlite3_stmt **stmt,
                              const char **tail);
int __real_sqlite3_step(sqlite3_stmt *stmt);
int __real_sqlite3_exec(sqlite3 *db, const char *sql, sqlite3_callback cb, void *arg,
                        char **errmsg);
void __real_sqlite3_progress_handler(sqlite3 *db, int steps, int (*handler)(void *), void *arg);
int __real_sqlite3_sleep(int ms);
int __real_fsync(int fd);
int __real_sqlite3_wal_checkpoint_v2(sqlite3 *db, const char *schema, int mode, int *log,
                                     int *done);
long __real_syscall(long number, ...);
}

namespace {

// True when TRC_SEAM names this call and this statement text; *rc is then its result.
bool seam_hits(const char *call, const char *sql, int *rc)
{
    const char *seam = std::getenv("TRC_SEAM");
    if (seam == nullptr || sql == nullptr)
        return false;
    size_t call_len = std::strlen(call);
    if (std::strncmp(seam, call, call_len) != 0 || seam[call_len] != ':')
        return false;
    char *end = nullptr;
    long value = std::strtol(seam + call_len + 1, &end, 10);
    if (end == seam + call_len + 1 || *end != ':' || std::strcmp(end + 1, sql) != 0)
        return false;
    *rc = static_cast<int>(value);
    return true;
}

}  // namespace

namespace {

// Where the run is, told from the statements it runs.
bool writing;      // BEGIN IMMEDIATE has been asked for
bool read_ended;   // the first read transaction has ended
bool first_read_paused;

// True when the comma-separated list names boundary.
bool listed(const char *list, const char *boundary)
{
    size_t len = std::strlen(boundary);
    for (const char *p = list; p != nullptr && *p != '\0';) {
        const char *comma = std::strchr(p, ',');
        size_t n = comma != nullptr ? static_cast<size_t>(comma - p) : std::strlen(p);
        if (n == len && std::strncmp(p, boundary, len) == 0)
            return true;
        p = comma != nullptr ? comma + 1 : nullptr;
    }
    return false;
}

void pause_at(const char *boundary)
{
    const char *at = std::getenv("TRC_PAUSE_AT");
    if (at == nullptr || !listed(at, boundary))
        return;
    char byte;
    if (write(3, boundary, std::strlen(boundary)) > 0)
        while (read(4, &byte, 1) < 0 && errno == EINTR) {
        }
}

int (*tool_progress_handler)(void *);
bool progress_called;
bool cut;  // the tool's progress handler stopped a statement

int progress_handler_with_pause(void *arg)
{
    if (!progress_called) {
        progress_called = true;
        pause_at("checking");
    }
    int stop = tool_progress_handler(arg);
    if (stop != 0)
        cut = true;
    return stop;
}

}  // namespace

extern "C" void __wrap_sqlite3_progress_handler(sqlite3 *db, int steps, int (*handler)(void *),
                                                void *arg)
{
    if (handler == nullptr) {
        __real_sqlite3_progress_handler(db, steps, handler, arg);
        return;
    }
    tool_progress_handler = handler;
    progress_called = false;
    __real_sqlite3_progress_handler(db, steps, progress_handler_with_pause, arg);
}

extern "C" int __wrap_sqlite3_sleep(int ms)
{
    static bool slept;
    if (!slept) {
        slept = true;
        pause_at("waiting");
    }
    return __real_sqlite3_sleep(ms);
}

extern "C" int __wrap_sqlite3_prepare_v2(sqlite3 *db, const char *sql, int bytes,
                                         sqlite3_stmt **stmt, const char **tail)
{
    int rc;
    if (seam_hits("prepare", sql, &rc)) {
        *stmt = nullptr;
        return rc;
    }
    if (!read_ended && sql != nullptr &&
        std::strcmp(sql, "SELECT type,name,tbl_name,rootpage,sql FROM main.sqlite_schema") == 0 &&
        !first_read_paused) {
        first_read_paused = true;
        pause_at("first-read");
    }
    return __real_sqlite3_prepare_v2(db, sql, bytes, stmt, tail);
}

extern "C" int __wrap_sqlite3_step(sqlite3_stmt *stmt)
{
    int rc;
    if (seam_hits("step", sqlite3_sql(stmt), &rc))
        return rc;
    return __real_sqlite3_step(stmt);
}

extern "C" int __wrap_sqlite3_exec(sqlite3 *db, const char *sql, sqlite3_callback cb, void *arg,
                                   char **errmsg)
{
    int rc;
    if (seam_hits("raise", sql, &rc))
        std::raise(rc);
    if (seam_hits("exec", sql, &rc))
        return rc;
    bool commit = sql != nullptr && std::strcmp(sql, "COMMIT") == 0;
    bool begin_write = sql != nullptr && std::strcmp(sql, "BEGIN IMMEDIATE") == 0;
    if (commit && writing)
        pause_at("before-commit");
    bool is_delete = sql != nullptr && std::strcmp(sql, "DELETE FROM main.task_record") == 0;
    if (is_delete && !writing)
        pause_at("checked");
    if (begin_write || is_delete)
        writing = true;
    rc = __real_sqlite3_exec(db, sql, cb, arg, errmsg);
    if (sql != nullptr && std::strcmp(sql, "ROLLBACK") == 0 && cut) {
        cut = false;
        pause_at("stepped-aside");
    }
    if (commit && !writing && !read_ended) {
        read_ended = true;
        if (!first_read_paused) {
            first_read_paused = true;
            pause_at("first-read");
        }
        pause_at("after-check");
    }
    if (is_delete)
        pause_at("after-delete");
    return rc;
}

extern "C" int __wrap_fsync(int fd)
{
    const char *seam = std::getenv("TRC_SEAM");
    struct stat st;
    if (seam != nullptr && std::strcmp(seam, "directory-sync") == 0 && fstat(fd, &st) == 0 &&
        S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return __real_fsync(fd);
}

namespace {

bool seam_is(const char *name)
{
    const char *seam = std::getenv("TRC_SEAM");
    return seam != nullptr && std::strcmp(seam, name) == 0;
}

// Another writer's bytes: a whole pipe of dots, handed over without blocking.
char dots_page[65536];

void fill_standard_output()
{
    std::memset(dots_page, '.', sizeof dots_page);
    struct iovec all = {dots_page, sizeof dots_page};
    while (__real_syscall(SYS_vmsplice, 1, &all, 1, SPLICE_F_NONBLOCK) > 0) {
    }
}

bool filled;

}  // namespace

// Forwards six arguments whatever the call takes, as the C library's syscall() does; the
// ones a caller did not pass are read from where they would be, which AddressSanitizer
// would report.
extern "C" __attribute__((no_sanitize_address)) long __wrap_syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &arg : a)
        arg = va_arg(ap, long);
    va_end(ap);
    bool writes_output = number == SYS_write || number == SYS_vmsplice || number == SYS_sendto;
    if (writes_output && a[0] == 1 && !filled && seam_is("fill-output")) {
        filled = true;
        fill_standard_output();
    }
    return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" int __wrap_sqlite3_wal_checkpoint_v2(sqlite3 *db, const char *schema, int mode,
                                                int *log, int *done)
{
    const char *seam = std::getenv("TRC_SEAM");
    const char PREFIX[] = "signal-at-checkpoint:";
    if (seam != nullptr && std::strncmp(seam, PREFIX, sizeof PREFIX - 1) == 0)
        kill(getpid(), std::atoi(seam + sizeof PREFIX - 1));
    return __real_sqlite3_wal_checkpoint_v2(db, schema, mode, log, done);
}
