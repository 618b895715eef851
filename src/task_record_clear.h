// task-record-clear: empties the table task_record of one SQLite database file.
//
// The only header of the tool: main() reaches each stage of a run through it, and
// the tests and the fuzz harness call the same stages in process.
#ifndef TASK_RECORD_CLEAR_H
#define TASK_RECORD_CLEAR_H

#include <sys/stat.h>

#include "sqlite3.h"

// A stage that did not end the run returns this; any other value is the exit status
// of a run that has already printed its outcome line.
enum { STAGE_CONTINUE = -1 };

// Outcome lines (outcome.cpp). Each prints exactly one line on standard output.
void print_absent();
void print_table_absent();
void print_cleared(sqlite3_int64 rows_deleted);
void print_failed(const char *reason, int sqlite_rc);

// Ends a run that failed once the connection may exist: rolls back whatever is open,
// closes db (which may be null) and prints the failed line. The caller returns 1.
void fail(sqlite3 *db, const char *reason, int sqlite_rc);

// Vets the file at path and opens it hardened (vet.cpp). Returns STAGE_CONTINUE with
// *db open, or the exit status of a run it has ended (connection closed, line printed).
int open_vetted_database(const char *path, sqlite3 **db);

// The clearing statement. Exposed so a test can check that SQLite compiles it, under
// the authorizer, into a whole-table clear rather than a row-by-row delete.
extern const char CLEAR_DELETE_SQL[];

// True while the path still names the vetted file and SQLite's own check agrees that
// the file it holds has not been moved or replaced (vet.cpp). Asked again just before
// COMMIT: the journal, the WAL and its index are found by name, next to whatever file
// bears the name at that moment.
bool still_the_vetted_file(sqlite3 *db);

// Empties task_record inside one immediate transaction (clear.cpp). Always ends the
// run: closes db, prints the outcome line and returns the exit status.
int clear_task_record(sqlite3 *db);

// Platform glue (platform.cpp): the only code that knows which system calls are made.
//
// Prepares the process before anything else runs: descriptors 0-2 open, SIGPIPE and
// SIGXFSZ ignored, a refused system call turned into an ENOSYS failure, and SQLite's
// file layer routed through the glue's own calls. Returns SQLITE_OK or an SQLite code.
int platform_init();
// lstat() through the calls every supported kernel and sandbox allows, with 64-bit sizes.
int platform_lstat(const char *path, struct stat *st);
// The names SQLite gives the files it opens beside the database: rollback journal,
// write-ahead log, and the WAL's shared-memory index (the database's name + suffix).
enum { COMPANION_COUNT = 3 };
extern const char *const COMPANION_SUFFIXES[COMPANION_COUNT];

// Names the vetted database file. SQLite may open it while the watch below is on, which
// is while it opens the database, and never under a companion's name. Every other file
// it opens must have exactly one name.
void platform_set_vetted(const struct stat *vetted);
// While on, notes every descriptor SQLite opens; turning it on starts a fresh list.
void platform_watch_opens(bool on);
// True when, of the descriptors noted, exactly one is still an open regular file and it
// is the file described by vetted (same device and inode).
bool platform_opened_only(const struct stat *vetted);

// The authorizer installed before the DELETE (authorize.cpp). Returns SQLITE_OK or
// SQLITE_DENY, never SQLITE_IGNORE.
int authorize(void *unused, int action, const char *arg1, const char *arg2,
              const char *schema, const char *trigger_or_view);

#endif
