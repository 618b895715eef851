// engine-floor DB [--no-check]: the benchmark's floor. Only the tool's clearing
// transaction, on the same SQLite built the same way and with the connection set up the
// same way (busy timeout, defensive, untrusted schema, stand-in collations, CHECK
// constraints ignored): BEGIN IMMEDIATE, DELETE, PRAGMA quick_check, count, COMMIT, close.
// None of the tool's vetting, identity checks, authorizer or system-call glue.
// --no-check leaves the file check out, to measure what it costs.
//
// Exit status 0 when the table was cleared with the check answering "ok". With
// $TRC_LOCK_LOG set, appends "SECONDS_TO_END_OF_COMMIT SECONDS_TO_END_OF_CLOSE", counted
// from just before BEGIN IMMEDIATE. $TRC_CACHE_SIZE sets PRAGMA cache_size first.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "sqlite3.h"

namespace {

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int compare_bytes(void *, int len_a, const void *a, int len_b, const void *b)
{
    int n = memcmp(a, b, static_cast<size_t>(len_a < len_b ? len_a : len_b));
    return n != 0 ? n : len_a - len_b;
}

void stand_in_collation(void *, sqlite3 *db, int encoding, const char *name)
{
    sqlite3_create_collation_v2(db, name, encoding, nullptr, compare_bytes, nullptr);
}

// The first column of the only row sql returns, or null; *ok false on any error.
bool single_text_is(sqlite3 *db, const char *sql, const char *want)
{
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
        return false;
    bool ok = sqlite3_step(st) == SQLITE_ROW;
    const unsigned char *text = ok ? sqlite3_column_text(st, 0) : nullptr;
    ok = text != nullptr && strcmp(reinterpret_cast<const char *>(text), want) == 0;
    ok = ok && sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "--no-check") != 0)) {
        fprintf(stderr, "usage: engine-floor DB [--no-check]\n");
        return 2;
    }
    bool check = argc == 2;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return 1;
    sqlite3_busy_timeout(db, 5000);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, static_cast<int *>(nullptr));
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, static_cast<int *>(nullptr));
    sqlite3_collation_needed(db, nullptr, stand_in_collation);
    sqlite3_exec(db, "PRAGMA ignore_check_constraints=ON", nullptr, nullptr, nullptr);
    const char *cache = getenv("TRC_CACHE_SIZE");
    if (cache != nullptr && *cache != '\0') {
        char pragma[64];
        snprintf(pragma, sizeof pragma, "PRAGMA cache_size=%d", atoi(cache));
        sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
    }

    double begin_at = now();
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, "DELETE FROM main.task_record", nullptr, nullptr, nullptr) == SQLITE_OK &&
              (!check || single_text_is(db, "PRAGMA quick_check", "ok")) &&
              single_text_is(db, "SELECT count(*) FROM main.task_record", "0") &&
              sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    double commit_end = now();
    if (!ok)
        fprintf(stderr, "engine-floor: %s\n", sqlite3_errmsg(db));
    ok = sqlite3_close(db) == SQLITE_OK && ok;
    double close_end = now();

    const char *path = getenv("TRC_LOCK_LOG");
    if (ok && path != nullptr) {
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char line[96];
            int n = snprintf(line, sizeof line, "%.6f %.6f\n", commit_end - begin_at,
                             close_end - begin_at);
            if (write(fd, line, static_cast<size_t>(n)) != n)
                ok = false;
            close(fd);
        }
    }
    return ok ? 0 : 1;
}
