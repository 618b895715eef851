// Database file vetting and connection set-up: decides whether the path names a file
// the tool may open, opens it without following a symbolic link, makes sure the
// opened path still names the vetted file, and hardens the connection.
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>

#include "task_record_clear.h"

namespace {

// An SQLite database header alone is 100 bytes; anything shorter cannot be one.
const off_t MIN_DATABASE_SIZE = 100;
const int BUSY_TIMEOUT_MS = 5000;

// SQLite gives some file names a meaning of their own (":memory:" opens a fresh
// in-memory database rather than the file of that name). A relative name is handed
// over as "./name": the same file, but never one of those special names.
const char *as_file_name(const char *path, char *buf, size_t size)
{
    if (path[0] == '/')
        return path;
    size_t len = std::strlen(path);
    if (len + 3 > size)
        return path;  // unreachable: lstat() already accepted the name
    std::memcpy(buf, "./", 2);
    std::memcpy(buf + 2, path, len + 1);
    return buf;
}

}  // namespace

int open_vetted_database(const char *path, sqlite3 **db)
{
    // lstat() describes a symbolic link itself, so a link is refused by type below.
    struct stat before;
    if (lstat(path, &before) != 0) {
        if (errno == ENOENT) {
            print_absent();
            return 0;
        }
        print_failed("stat_failed", SQLITE_CANTOPEN);
        return 1;
    }
    if ((before.st_mode & S_IFMT) != S_IFREG || before.st_size < MIN_DATABASE_SIZE) {
        print_failed("invalid_database_file", SQLITE_CANTOPEN);
        return 1;
    }

    // No SQLITE_OPEN_CREATE: a file that vanished since the lstat() is not recreated.
    // NOFOLLOW refuses a symbolic link planted in place of the file after the check.
    char buf[PATH_MAX + 3];
    int rc = sqlite3_open_v2(as_file_name(path, buf, sizeof buf), db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        fail(*db, "open_failed", rc);
        *db = nullptr;
        return 1;
    }

    // The file may have been exchanged between the lstat() and the open: the path must
    // still name the same device and inode.
    struct stat after;
    if (lstat(path, &after) != 0 || after.st_dev != before.st_dev ||
        after.st_ino != before.st_ino) {
        fail(*db, "database_identity_changed", SQLITE_CANTOPEN);
        *db = nullptr;
        return 1;
    }

    // Results ignored: these only fail on a misused handle, which this one is not.
    // sqlite3_db_config() always reads an int* after the value, so the "no previous
    // value wanted" pointer must be passed explicitly.
    sqlite3_busy_timeout(*db, BUSY_TIMEOUT_MS);
    sqlite3_db_config(*db, SQLITE_DBCONFIG_DEFENSIVE, 1, static_cast<int *>(nullptr));
    sqlite3_db_config(*db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, static_cast<int *>(nullptr));
    return STAGE_CONTINUE;
}
