// Database file vetting and connection set-up: decides whether the path names a file
// the tool may open, opens it without following a symbolic link, makes sure the
// connection holds the vetted file, and hardens the connection.
#include <string.h>
#include <sys/stat.h>

#include "task_record_clear.h"

namespace {

// An SQLite database header alone is 100 bytes; anything shorter cannot be one.
const off_t MIN_DATABASE_SIZE = 100;

// Standard output and standard error.
const int OUTPUT_FD = 1;
const int ERROR_FD = 2;

// What the database's name named when vetted, for the checks after the open.
struct stat vetted;

// The database's -wal and -shm as they were before SQLite opened the file, when both were
// there: the application left them (it is running, or it died before its last close).
bool wal_left_by_application;
struct stat wal_left, shm_left;

// True when the companion status() describes is still the file *was.
bool still_same(int (*status)(struct stat *), const struct stat *was)
{
    struct stat now;
    return status(&now) == 0 && now.st_dev == was->st_dev && now.st_ino == was->st_ino;
}

// Ends a run refused before the open: lets go of the directory and prints the line.
int refuse(const char *reason)
{
    files_release();
    print_failed(reason, SQLITE_CANTOPEN);
    return 1;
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
    if (files_lstat(&now) != 0 || now.st_dev != vetted.st_dev || now.st_ino != vetted.st_ino)
        return false;
    // SQLite compares the file under its own name for the database with the descriptor
    // it holds; a failure to ask counts as moved.
    int moved = 1;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK)
        return false;
    return moved == 0;
}

void keep_wal_on_close(sqlite3 *db)
{
    // Only a WAL the application left is kept, and only with the -shm it left beside it:
    // both must be the very files that were there before the open. One the run's own open
    // created (the file is in WAL mode and no connection had it open, or the application
    // closed it in the moment before the open, or it left a -wal without its -shm) is
    // removed by the close as before: kept, it would be a new file beside the
    // application's, made by the run's user, which may not be the application's, and the
    // application could not open its database. The run's connection holds its shared lock
    // until the close, so no other close removes them after this look. Result ignored:
    // should the option be refused, the close checkpoints as SQLite always did, which
    // loses nothing committed.
    if (wal_left_by_application && still_same(files_lstat_wal, &wal_left) &&
        still_same(files_lstat_shm, &shm_left))
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int *>(nullptr));
}

int open_vetted_database(const char *path, sqlite3 **db)
{
    // The path is looked up once, here: its directory is held from now on, and every
    // later look at the file, the companions or the directory goes through it. The final
    // name is described itself, so a symbolic link is refused by type below.
    // The signals the run answers with a line wait while standard output or error may be
    // the database (see below). Where neither is a regular file (a pipe, a terminal, a
    // socket: the usual case) they cannot be, and a request to stop is answered at once
    // even while the path is walked (a stalled FUSE mount, say).
    if (!files_is_regular(OUTPUT_FD) && !files_is_regular(ERROR_FD))
        release_signals();
    switch (files_pin(path, &vetted)) {
    case FILES_OK: break;
    case FILES_ABSENT: print_absent(); return 0;
    case FILES_LINKED: print_failed("open_failed", SQLITE_CANTOPEN); return 1;
    default: print_failed("stat_failed", SQLITE_CANTOPEN); return 1;
    }
    // Standard output opened on the database or a companion (a redirection gone wrong,
    // `1<>DB`) would take the line, or a signal's line, over the database's header, a hot
    // journal's magic or the WAL's frames. The run stops before anything is opened or
    // written, and with no line, since its only place is that file; with only standard
    // error there, the line says so on standard output. Until this is known every signal
    // the run answers with a line waits; from here on they are answered.
    if (files_is_database_or_companion(OUTPUT_FD, &vetted)) {
        files_release();
        return 1;
    }
    if (files_is_database_or_companion(ERROR_FD, &vetted)) {
        files_release();
        print_failed("open_failed", SQLITE_MISUSE);
        return 1;
    }
    release_signals();
    if ((vetted.st_mode & S_IFMT) != S_IFREG || vetted.st_size < MIN_DATABASE_SIZE)
        return refuse("invalid_database_file");
    files_set_vetted(&vetted);

    // Each companion must be absent or a plain file of its own, before SQLite creates or
    // deletes anything beside the database. SQLite's opens refuse whatever is planted
    // after this look.
    switch (files_check_companions()) {
    case FILES_OK: break;
    case FILES_NOT_PLAIN: return refuse("invalid_database_file");
    default: return refuse("stat_failed");
    }
    wal_left_by_application = files_lstat_wal(&wal_left) == 0 && files_lstat_shm(&shm_left) == 0;

    // No SQLITE_OPEN_CREATE: a file that vanished since the look is not recreated.
    // NOFOLLOW refuses a symbolic link planted in place of the file after the look. The
    // watch notes the descriptors SQLite opens, so that the connection's own file can be
    // told apart from any the tool inherited.
    files_watch_opens(true);
    int rc = sqlite3_open_v2(files_database_name(), db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    files_watch_opens(false);
    if (rc != SQLITE_OK) {
        fail(*db, "open_failed", rc);
        *db = nullptr;
        return 1;
    }

    // The file may have been exchanged between the look and the open: its name must
    // still lead to the same device and inode, and so must the descriptor SQLite holds.
    // The name alone is not enough: exchanged before the open and back after it, the name
    // leads to the vetted file while the connection holds another.
    struct stat after;
    if (files_lstat(&after) != 0 || after.st_dev != vetted.st_dev ||
        after.st_ino != vetted.st_ino || !files_opened_only_vetted()) {
        fail(*db, "database_identity_changed", SQLITE_CANTOPEN);
        *db = nullptr;
        return 1;
    }
    // Results ignored: these only fail on a misused handle, which this one is not.
    // sqlite3_db_config() always reads an int* after the value, so the "no previous
    // value wanted" pointer must be passed explicitly. How long each wait for a lock may
    // last is the clearing stage's to say.
    waits_attach(*db);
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
