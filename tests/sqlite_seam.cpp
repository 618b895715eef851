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
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "sqlite3.h"

extern "C" {
int __real_sqlite3_prepare_v2(sqlite3 *db, const char *sql, int bytes, sqlite3_stmt **stmt,
                              const char **tail);
int __real_sqlite3_step(sqlite3_stmt *stmt);
int __real_sqlite3_exec(sqlite3 *db, const char *sql, sqlite3_callback cb, void *arg,
                        char **errmsg);
int __real_fsync(int fd);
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

extern "C" int __wrap_sqlite3_prepare_v2(sqlite3 *db, const char *sql, int bytes,
                                         sqlite3_stmt **stmt, const char **tail)
{
    int rc;
    if (seam_hits("prepare", sql, &rc)) {
        *stmt = nullptr;
        return rc;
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
    if (seam_hits("exec", sql, &rc))
        return rc;
    return __real_sqlite3_exec(db, sql, cb, arg, errmsg);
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
