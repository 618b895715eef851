// Database file vetting and connection set-up: decides whether the path names a file
// the tool may open, opens it without following a symbolic link, makes sure the
// connection holds the vetted file, and hardens the connection.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>

#include "task_record_clear.h"

namespace {

// An SQLite database header alone is 100 bytes; anything shorter cannot be one.
const off_t MIN_DATABASE_SIZE = 100;
const int BUSY_TIMEOUT_MS = 5000;

// The path as given and what it named when vetted, for the checks after the open.
const char *vetted_path;
struct stat vetted;

// SQLite gives some file names a meaning of their own (":memory:" opens a fresh
// in-memory database rather than the file of that name). A relative name is handed
// over as "./name": the same file, but never one of those special names.
const char *as_file_name(const char *path, char *buf, size_t size)
{
    if (path[0] == '/')
        return path;
    size_t len = strlen(path);
    if (len + 3 > size)
        return path;  // unreachable: lstat() already accepted the name
    memcpy(buf, "./", 2);
    memcpy(buf + 2, path, len + 1);
    return buf;
}

// Each companion must be absent or a plain regular file with no other name. SQLite
// would otherwise block opening a FIFO, truncate or write through a second hard link
// into some other file, or create a WAL beside a directory it can never map. Returns
// STAGE_CONTINUE or the exit status of a run it has ended.
int vet_companions(const char *path)
{
    for (const char *suffix : COMPANION_SUFFIXES) {
        char name[PATH_MAX];
        size_t len = strlen(path), slen = strlen(suffix);
        if (len + slen + 1 > sizeof name) {
            print_failed("stat_failed", SQLITE_CANTOPEN);
            return 1;
        }
        memcpy(name, path, len);
        memcpy(name + len, suffix, slen + 1);
        struct stat st;
        if (platform_lstat(name, &st) != 0) {
            if (errno == ENOENT)
                continue;
            print_failed("stat_failed", SQLITE_CANTOPEN);
            return 1;
        }
        // A link count of 0: another connection is deleting its journal right now.
        if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
            print_failed("invalid_database_file", SQLITE_CANTOPEN);
            return 1;
        }
    }
    return STAGE_CONTINUE;
}

const char SQL_IGNORE_CHECKS[] = "PRAGMA ignore_check_constraints=ON";

// Byte order, for collations the file names and this connection lacks. PRAGMA
// quick_check walks pages and rows without comparing index keys, and the DELETE empties
// whole b-trees, so nothing here depends on the application's real order.
int compare_bytes(void *, int len_a, const void *a, int len_b, const void *b)
{
    int n = memcmp(a, b, static_cast<size_t>(len_a < len_b ? len_a : len_b));
    return n != 0 ? n : len_a - len_b;
}

void stand_in_collation(void *, sqlite3 *db, int encoding, const char *name)
{
    sqlite3_create_collation_v2(db, name, encoding, nullptr, compare_bytes, nullptr);
}

}  // namespace

bool still_the_vetted_file(sqlite3 *db)
{
    struct stat now;
    if (platform_lstat(vetted_path, &now) != 0 || now.st_dev != vetted.st_dev ||
        now.st_ino != vetted.st_ino)
        return false;
    // SQLite compares the file under its own name for the database with the descriptor
    // it holds; a failure to ask counts as moved.
    int moved = 1;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK)
        return false;
    return moved == 0;
}

int open_vetted_database(const char *path, sqlite3 **db)
{
    // lstat() describes a symbolic link itself, so a link is refused by type below.
    struct stat before;
    if (platform_lstat(path, &before) != 0) {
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
    // Refused before SQLite creates or deletes anything beside the file. The glue's open
    // refuses whatever is planted after this look.
    int status = vet_companions(path);
    if (status != STAGE_CONTINUE)
        return status;

    vetted_path = path;
    vetted = before;
    platform_set_vetted(&before);

    // No SQLITE_OPEN_CREATE: a file that vanished since the lstat() is not recreated.
    // NOFOLLOW refuses a symbolic link planted in place of the file after the check.
    // The watch notes the descriptors SQLite opens, so that the connection's own file
    // can be told apart from any the tool inherited.
    char buf[PATH_MAX + 3];
    platform_watch_opens(true);
    int rc = sqlite3_open_v2(as_file_name(path, buf, sizeof buf), db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    platform_watch_opens(false);
    if (rc != SQLITE_OK) {
        fail(*db, "open_failed", rc);
        *db = nullptr;
        return 1;
    }

    // The file may have been exchanged between the lstat() and the open: the path must
    // still name the same device and inode, and so must the descriptor SQLite holds. The
    // path alone is not enough: exchanged before the open and back after it, the path
    // names the vetted file while the connection holds another.
    struct stat after;
    if (platform_lstat(path, &after) != 0 || after.st_dev != before.st_dev ||
        after.st_ino != before.st_ino || !platform_opened_only(&before)) {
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
    // The file check before COMMIT judges the file's structure, not rows written under
    // the application's own rules: an index in a collation only the application defines
    // (Android's LOCALIZED and UNICODE), or CHECK constraints it did not enforce, would
    // otherwise fail it on a sound file. CHECK constraints can also cost seconds a row.
    sqlite3_collation_needed(*db, nullptr, stand_in_collation);
    sqlite3_exec(*db, SQL_IGNORE_CHECKS, nullptr, nullptr, nullptr);
    return STAGE_CONTINUE;
}
