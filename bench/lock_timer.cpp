// Benchmark-only build of the tool (task-record-clear-timed): the same run, with the
// write lock's hold time written down. Linked with --wrap for sqlite3_exec and
// sqlite3_wal_checkpoint_v2 and sqlite3_close, so the tool's own sources are not touched.
//
// The lock is taken by "BEGIN IMMEDIATE", or, where the check ran on a held read (rollback
// journal), by the DELETE that upgrades it; in rollback-journal mode it is released at
// the end of "COMMIT". In WAL mode the TRUNCATE checkpoint after COMMIT takes the writer lock
// again, for as long as it copies what is left of the WAL into the file and empties it; a
// PASSIVE checkpoint before it (the tool's own since the check moved before the lock)
// copies without the writer lock. With $TRC_LOCK_LOG set, a run that committed appends,
// as it closes the database,
// "SECONDS_TO_END_OF_COMMIT SECONDS_TO_END_OF_CHECKPOINT SECONDS_UNDER_THE_LOCK", the first
// two counted from just before BEGIN IMMEDIATE on the monotonic clock (the second to the
// end of the last checkpoint), the third the time to the end of COMMIT plus the TRUNCATE
// checkpoint's own.
//
// With $TRC_CACHE_SIZE set, "PRAGMA cache_size=$TRC_CACHE_SIZE" runs just before BEGIN:
// the page cache experiment of bench/cache.sh.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "sqlite3.h"

extern "C" {
int __real_sqlite3_exec(sqlite3 *, const char *, int (*)(void *, int, char **, char **), void *,
                        char **);
int __real_sqlite3_wal_checkpoint_v2(sqlite3 *, const char *, int, int *, int *);
int __wrap_sqlite3_exec(sqlite3 *, const char *, int (*)(void *, int, char **, char **), void *,
                        char **);
int __wrap_sqlite3_wal_checkpoint_v2(sqlite3 *, const char *, int, int *, int *);
int __real_sqlite3_close(sqlite3 *);
int __wrap_sqlite3_close(sqlite3 *);
}

namespace {

double begin_at = -1, commit_end = -1, checkpoint_end = -1;
double truncate_s = 0;  // time in TRUNCATE checkpoints, which take the writer lock

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int __wrap_sqlite3_exec(sqlite3 *db, const char *sql, int (*cb)(void *, int, char **, char **),
                        void *arg, char **err)
{
    if (strcmp(sql, "BEGIN IMMEDIATE") == 0) {
        const char *cache = getenv("TRC_CACHE_SIZE");
        if (cache != nullptr && *cache != '\0') {
            char pragma[64];
            snprintf(pragma, sizeof pragma, "PRAGMA cache_size=%d", atoi(cache));
            __real_sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
        }
        begin_at = now();
        return __real_sqlite3_exec(db, sql, cb, arg, err);
    }
    if (strcmp(sql, "DELETE FROM main.task_record") == 0 && begin_at < 0)
        begin_at = now();
    int rc = __real_sqlite3_exec(db, sql, cb, arg, err);
    if (strcmp(sql, "COMMIT") == 0)
        commit_end = now();
    return rc;
}

int __wrap_sqlite3_wal_checkpoint_v2(sqlite3 *db, const char *schema, int mode, int *log,
                                     int *done)
{
    double start = now();
    int rc = __real_sqlite3_wal_checkpoint_v2(db, schema, mode, log, done);
    double end = now();
    checkpoint_end = end;
    if (mode == SQLITE_CHECKPOINT_TRUNCATE)
        truncate_s += end - start;
    return rc;
}

// The close ends every run that committed: the line is written there, once.
int __wrap_sqlite3_close(sqlite3 *db)
{
    const char *path = getenv("TRC_LOCK_LOG");
    if (path != nullptr && begin_at >= 0 && commit_end >= 0) {
        double last = checkpoint_end >= 0 ? checkpoint_end : commit_end;
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char line[128];
            int n = snprintf(line, sizeof line, "%.6f %.6f %.6f\n", commit_end - begin_at,
                             last - begin_at, commit_end - begin_at + truncate_s);
            if (write(fd, line, static_cast<size_t>(n)) != n)
                n = -1;
            close(fd);
        }
    }
    return __real_sqlite3_close(db);
}
