// make_fixture [OPTIONS] PATH ROWS: writes a database with ROWS rows in task_record: an
// integer key, about 40 bytes of text and two integers per row, one secondary index.
// Used by the demo and the benchmark.
//
// Without options, the desktop shape: task_record and a second small table,
// rollback-journal mode, no auto-vacuum.
//
// --android: the file as an Android app keeps it (tests/android_schema.h, the same
// schema the end-to-end tests use): android_metadata, room_master_table, an index in the
// LOCALIZED collation, an FTS4 table with 100 notes beside task_record, and
//   --other=N           N rows (about 60 bytes each) in the app's other table, event,
//                       indexed in LOCALIZED (default 0);
//   --auto-vacuum=MODE  none or full (default full, as Android's library makes files);
//   --wal               WAL mode, as apps that enable write-ahead logging run
//                       (default: rollback journal).
//
// --no-task-record: the desktop shape without task_record (ROWS must be 0), the file of
// an app that has no task store; the caller's examples show table_absent on it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "android_schema.h"
#include "sqlite3.h"

namespace {

int compare_bytes(void *, int len_a, const void *a, int len_b, const void *b)
{
    int n = std::memcmp(a, b, static_cast<size_t>(len_a < len_b ? len_a : len_b));
    return n != 0 ? n : len_a - len_b;
}

int insert_rows(sqlite3 *db, const char *sql, long long rows, int kind)
{
    static const char *const KINDS[] = {"sync", "push", "alarm", "job", "boot", "upload"};
    sqlite3_stmt *ins = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &ins, nullptr);
    for (long long i = 1; rc == SQLITE_OK && i <= rows; i++) {
        char text[96];
        int n = 0;
        if (kind == 0) {  // task_record(title, created, state)
            n = std::snprintf(text, sizeof text, "sync job %012lld for account %08llx", i,
                              (i * 2654435761LL) & 0xffffffffLL);
            sqlite3_bind_text(ins, 1, text, n, SQLITE_STATIC);
            sqlite3_bind_int64(ins, 2, 1700000000LL + (i * 7919) % 31536000);
            sqlite3_bind_int64(ins, 3, i % 5);
        } else if (kind == 1) {  // event(kind, payload, created)
            n = std::snprintf(text, sizeof text, "{\"device\":\"%08llx\",\"seq\":%012lld,\"ok\":true}",
                              (i * 40503LL) & 0xffffffffLL, i);
            sqlite3_bind_text(ins, 1, KINDS[i % 6], -1, SQLITE_STATIC);
            sqlite3_bind_text(ins, 2, text, n, SQLITE_STATIC);
            sqlite3_bind_int64(ins, 3, 1700000000LL + (i * 104729) % 31536000);
        } else {  // note(id, body)
            n = std::snprintf(text, sizeof text, "note %lld: call the office about ticket %06lld", i,
                              i * 37 % 1000000);
            sqlite3_bind_int64(ins, 1, i);
            sqlite3_bind_text(ins, 2, text, n, SQLITE_STATIC);
        }
        rc = sqlite3_step(ins) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    bool android = false, wal = false, no_task_record = false;
    long long other = 0;
    std::string auto_vacuum = "full";
    int a = 1;
    for (; a < argc && std::strncmp(argv[a], "--", 2) == 0; a++) {
        if (std::strcmp(argv[a], "--android") == 0)
            android = true;
        else if (std::strcmp(argv[a], "--wal") == 0)
            wal = true;
        else if (std::strcmp(argv[a], "--no-task-record") == 0)
            no_task_record = true;
        else if (std::strncmp(argv[a], "--other=", 8) == 0)
            other = std::atoll(argv[a] + 8);
        else if (std::strcmp(argv[a], "--auto-vacuum=none") == 0 ||
                 std::strcmp(argv[a], "--auto-vacuum=full") == 0)
            auto_vacuum = argv[a] + 14;
        else
            break;
    }
    if (argc - a != 2 || (!android && (wal || other != 0)) ||
        (no_task_record && (android || std::atoll(argv[a + 1]) != 0))) {
        std::fprintf(stderr, "usage: make_fixture [--android [--other=N] [--auto-vacuum=none|full]"
                             " [--wal]] PATH ROWS\n       make_fixture --no-task-record PATH 0\n");
        return 2;
    }
    const char *path = argv[a];
    long long rows = std::atoll(argv[a + 1]);

    sqlite3 *db = nullptr;
    int rc = sqlite3_open(path, &db);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_collation(db, "LOCALIZED", SQLITE_UTF8, nullptr, compare_bytes);
    std::string schema;
    if (android) {
        schema = std::string(ANDROID_FILE_SETUP) + "PRAGMA auto_vacuum=" + auto_vacuum + ";" +
                 android_schema();
    } else if (no_task_record) {
        schema = "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT);"
                 "INSERT INTO settings VALUES ('owner', 'demo'), ('version', '7');";
    } else {
        schema = "CREATE TABLE task_record(id INTEGER PRIMARY KEY, title TEXT NOT NULL,"
                 " created INTEGER NOT NULL, state INTEGER NOT NULL);"
                 "CREATE INDEX task_record_created ON task_record(created);"
                 "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT);"
                 "INSERT INTO settings VALUES ('owner', 'demo'), ('version', '7');";
    }
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, ("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;" + schema + "BEGIN").c_str(),
                          nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && !no_task_record)
        rc = insert_rows(db, "INSERT INTO task_record(title, created, state) VALUES (?1, ?2, ?3)", rows, 0);
    if (rc == SQLITE_OK && android)
        rc = insert_rows(db, "INSERT INTO event(kind, payload, created) VALUES (?1, ?2, ?3)", other, 1);
    if (rc == SQLITE_OK && android)
        rc = insert_rows(db, "INSERT INTO note(id, body) VALUES (?1, ?2)", 100, 2);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, wal ? "COMMIT; PRAGMA journal_mode=WAL" : "COMMIT; PRAGMA journal_mode=DELETE",
                          nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        std::fprintf(stderr, "make_fixture: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : 1;
}
