// make_fixture PATH ROWS: writes a database shaped like a real task_record store:
// an integer key, about 40 bytes of text and two integers per row, one secondary index,
// and a second table that the tool must leave alone. Used by the demo and the benchmark.
#include <cstdio>
#include <cstdlib>

#include "sqlite3.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_fixture PATH ROWS\n");
        return 2;
    }
    long long rows = std::atoll(argv[2]);
    sqlite3 *db = nullptr;
    sqlite3_stmt *ins = nullptr;
    int rc = sqlite3_open(argv[1], &db);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db,
                          "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                          "CREATE TABLE task_record(id INTEGER PRIMARY KEY, title TEXT NOT NULL,"
                          " created INTEGER NOT NULL, state INTEGER NOT NULL);"
                          "CREATE INDEX task_record_created ON task_record(created);"
                          "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT);"
                          "INSERT INTO settings VALUES ('owner', 'demo'), ('version', '7');"
                          "BEGIN",
                          nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db, "INSERT INTO task_record VALUES (?1, ?2, ?3, ?4)", -1, &ins,
                                nullptr);
    for (long long i = 1; rc == SQLITE_OK && i <= rows; i++) {
        char title[64];
        int n = std::snprintf(title, sizeof title, "sync job %012lld for account %08llx",
                              i, (i * 2654435761LL) & 0xffffffffLL);
        sqlite3_bind_int64(ins, 1, i);
        sqlite3_bind_text(ins, 2, title, n, SQLITE_STATIC);
        sqlite3_bind_int64(ins, 3, 1700000000LL + (i * 7919) % 31536000);
        sqlite3_bind_int64(ins, 4, i % 5);
        rc = sqlite3_step(ins) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "COMMIT; PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        std::fprintf(stderr, "make_fixture: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : 1;
}
