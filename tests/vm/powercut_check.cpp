// powercut-check: the power-cut stage's helper inside the VM (scripts/powercut.sh,
// tests/vm/powercut-init.sh), built statically for arm64 with the project's SQLite (the
// build the fixtures use: the tool's options plus FTS4).
//
//   powercut-check make MODE DB RECORD
//       writes an Android-shaped database (tests/android_schema.h: 4096-byte pages,
//       auto_vacuum=FULL, android_metadata, Room's tables, an index in LOCALIZED, FTS4)
//       with TASK_ROWS rows in task_record and OTHER_ROWS in event, in one of the states
//       an app leaves it in:
//         journal    rollback journal in TRUNCATE mode: an empty DB-journal stays beside it
//         nojournal  rollback journal, no DB-journal
//         wal        WAL, the last transactions (task_record's rows among them) still in
//                    DB-wal: no checkpoint, none on close
//       and writes RECORD: the row count of task_record and a checksum of everything else
//       (schema text and every other table's rows), read in the writing connection.
//   powercut-check judge DB RECORD
//       opens DB as the app's next start would (a hot journal rolled back, a WAL
//       recovered), runs PRAGMA integrity_check and prints one line:
//         integrity=ok|damaged|error rows_before=N rows_after=M others=same|changed
//   powercut-check as UID PROGRAM [ARG...]
//       drops to UID (group the same, no supplementary groups) and executes PROGRAM.
#include <grp.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "android_schema.h"
#include "sqlite3.h"

namespace {

const long long TASK_ROWS = 2000;
const long long OTHER_ROWS = 2000;

int compare_bytes(void *, int len_a, const void *a, int len_b, const void *b)
{
    int n = std::memcmp(a, b, static_cast<size_t>(len_a < len_b ? len_a : len_b));
    return n != 0 ? n : len_a - len_b;
}

// Android's connections define LOCALIZED; byte order stands in (the fixture maker's too).
int open_db(const char *path, sqlite3 **db)
{
    int rc = sqlite3_open_v2(path, db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_collation(*db, "LOCALIZED", SQLITE_UTF8, nullptr, compare_bytes);
    return rc;
}

int exec(sqlite3 *db, const char *sql)
{
    char *err = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK)
        std::fprintf(stderr, "powercut-check: %s: %s\n", sql, err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    return rc;
}

int insert(sqlite3 *db, const char *sql, long long first, long long count, int kind)
{
    sqlite3_stmt *ins = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &ins, nullptr);
    for (long long i = first; rc == SQLITE_OK && i < first + count; i++) {
        char text[96];
        int n;
        if (kind == 0)
            n = std::snprintf(text, sizeof text, "sync job %012lld for account %08llx", i,
                              (i * 2654435761LL) & 0xffffffffLL);
        else if (kind == 1)
            n = std::snprintf(text, sizeof text, "{\"device\":\"%08llx\",\"seq\":%012lld}",
                              (i * 40503LL) & 0xffffffffLL, i);
        else
            n = std::snprintf(text, sizeof text, "note %lld: call the office about ticket %06lld", i,
                              i * 37 % 1000000);
        if (kind == 1)
            sqlite3_bind_text(ins, 1, (i % 3) ? "sync" : "push", -1, SQLITE_STATIC);
        else
            sqlite3_bind_int64(ins, 1, i);
        sqlite3_bind_text(ins, 2, text, n, SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins, 3, 1700000000LL + (i * 7919) % 31536000);
        rc = sqlite3_step(ins) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    return rc;
}

// FNV-1a, 64 bits.
void mix(uint64_t *h, const void *p, size_t n)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++) {
        *h ^= b[i];
        *h *= 1099511628211ULL;
    }
}

int hash_query(sqlite3 *db, const std::string &sql, uint64_t *h)
{
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        rc = SQLITE_OK;
        for (int c = 0; c < sqlite3_column_count(st); c++) {
            unsigned char type = static_cast<unsigned char>(sqlite3_column_type(st, c));
            const void *v = sqlite3_column_blob(st, c);
            int n = sqlite3_column_bytes(st, c);
            mix(h, &type, 1);
            mix(h, &n, sizeof n);
            if (n > 0)
                mix(h, v, static_cast<size_t>(n));
        }
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The schema's text (not its root pages: auto-vacuum may move pages when rows go) and
// every row of every real table but task_record, FTS4's shadow tables included.
int checksum_others(sqlite3 *db, uint64_t *h)
{
    *h = 14695981039346656037ULL;
    int rc = hash_query(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name", h);
    sqlite3_stmt *st = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db,
                                "SELECT name FROM sqlite_schema WHERE type = 'table' AND name <> 'task_record'"
                                " AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name",
                                -1, &st, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::string name = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        mix(h, name.c_str(), name.size() + 1);
        char *sql = sqlite3_mprintf("SELECT * FROM \"%w\"", name.c_str());
        rc = hash_query(db, sql, h);
        sqlite3_free(sql);
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int count_tasks(sqlite3 *db, long long *n)
{
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM task_record", -1, &st, nullptr);
    if (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        *n = sqlite3_column_int64(st, 0);
        rc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    return rc;
}

int make(const char *mode, const char *path, const char *record)
{
    bool wal = std::strcmp(mode, "wal") == 0;
    if (!wal && std::strcmp(mode, "journal") != 0 && std::strcmp(mode, "nojournal") != 0) {
        std::fprintf(stderr, "powercut-check: unknown mode %s\n", mode);
        return 2;
    }
    sqlite3 *db = nullptr;
    int rc = open_db(path, &db);
    // The schema and the app's other rows first, in rollback mode; an app in WAL mode
    // then writes task_record's rows and more of its own in transactions that stay in the
    // WAL. A rollback app writes them in TRUNCATE mode, which leaves an empty journal.
    if (rc == SQLITE_OK)
        rc = exec(db, ANDROID_FILE_SETUP);
    if (rc == SQLITE_OK)
        rc = exec(db, std::strcmp(mode, "journal") == 0 ? "PRAGMA journal_mode=TRUNCATE" : "PRAGMA journal_mode=DELETE");
    if (rc == SQLITE_OK)
        rc = exec(db, ("BEGIN;" + android_schema()).c_str());
    if (rc == SQLITE_OK)
        rc = insert(db, "INSERT INTO event(kind, payload, created) VALUES (?1, ?2, ?3)", 1, OTHER_ROWS / 2, 1);
    if (rc == SQLITE_OK)
        rc = insert(db, "INSERT INTO note(id, body) VALUES (?1, ?2)", 1, 100, 2);
    if (rc == SQLITE_OK)
        rc = exec(db, "COMMIT");
    if (rc == SQLITE_OK && wal) {
        rc = exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0");
        if (rc == SQLITE_OK)
            rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    for (int part = 0; rc == SQLITE_OK && part < 4; part++) {
        rc = exec(db, "BEGIN");
        if (rc == SQLITE_OK)
            rc = insert(db, "INSERT INTO task_record(id, title, created, state) VALUES (?1, ?2, ?3, ?1 % 5)",
                        1 + part * TASK_ROWS / 4, TASK_ROWS / 4, 0);
        if (rc == SQLITE_OK)
            rc = insert(db, "INSERT INTO event(kind, payload, created) VALUES (?1, ?2, ?3)",
                        1 + OTHER_ROWS / 2 + part * OTHER_ROWS / 8, OTHER_ROWS / 8, 1);
        if (rc == SQLITE_OK)
            rc = exec(db, "COMMIT");
    }
    uint64_t h = 0;
    long long rows = 0;
    if (rc == SQLITE_OK)
        rc = checksum_others(db, &h);
    if (rc == SQLITE_OK)
        rc = count_tasks(db, &rows);
    if (rc != SQLITE_OK)
        std::fprintf(stderr, "powercut-check: make %s: %s\n", path, sqlite3_errmsg(db));
    if (sqlite3_close(db) != SQLITE_OK)
        rc = SQLITE_ERROR;
    FILE *f = rc == SQLITE_OK ? std::fopen(record, "w") : nullptr;
    if (f == nullptr)
        return 1;
    std::fprintf(f, "%lld %016" PRIx64 "\n", rows, h);
    return std::fclose(f) == 0 ? 0 : 1;
}

int judge(const char *path, const char *record)
{
    long long before = -1;
    uint64_t want = 0;
    FILE *f = std::fopen(record, "r");
    if (f == nullptr || std::fscanf(f, "%lld %" SCNx64, &before, &want) != 2) {
        std::printf("integrity=error rows_before=? rows_after=? others=? (no record)\n");
        return 1;
    }
    std::fclose(f);
    sqlite3 *db = nullptr;
    int rc = open_db(path, &db);
    // The first read rolls a hot journal back or recovers the WAL.
    const char *integrity = "error";
    sqlite3_stmt *st = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
    int answers = 0;
    bool ok = false;
    while (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const char *a = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        ok = answers == 0 && a != nullptr && std::strcmp(a, "ok") == 0;
        if (!ok && answers < 5)
            std::fprintf(stderr, "integrity_check: %s\n", a ? a : "(null)");
        answers++;
    }
    if (rc == SQLITE_OK && sqlite3_finalize(st) == SQLITE_OK && answers > 0)
        integrity = ok && answers == 1 ? "ok" : "damaged";
    long long after = -1;
    uint64_t h = 0;
    bool counted = rc == SQLITE_OK && count_tasks(db, &after) == SQLITE_OK;
    bool summed = rc == SQLITE_OK && checksum_others(db, &h) == SQLITE_OK;
    if (!counted || !summed)
        std::fprintf(stderr, "powercut-check: judge %s: %s\n", path, sqlite3_errmsg(db));
    sqlite3_close(db);
    std::printf("integrity=%s rows_before=%lld rows_after=", integrity, before);
    if (counted)
        std::printf("%lld", after);
    else
        std::printf("?");
    std::printf(" others=%s\n", !summed ? "?" : h == want ? "same" : "changed");
    return 0;
}

int run_as(const char *uid_text, char **argv)
{
    char *end = nullptr;
    long uid = std::strtol(uid_text, &end, 10);
    if (*end != '\0' || uid <= 0) {
        std::fprintf(stderr, "powercut-check: bad uid %s\n", uid_text);
        return 2;
    }
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
        setuid(static_cast<uid_t>(uid)) != 0 || setuid(0) == 0) {
        std::perror("powercut-check: dropping to the uid");
        return 1;
    }
    execv(argv[0], argv);
    std::perror("powercut-check: exec");
    return 127;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "make") == 0)
        return make(argv[2], argv[3], argv[4]);
    if (argc == 4 && std::strcmp(argv[1], "judge") == 0)
        return judge(argv[2], argv[3]);
    if (argc >= 4 && std::strcmp(argv[1], "as") == 0)
        return run_as(argv[2], argv + 3);
    std::fprintf(stderr, "usage: powercut-check make journal|nojournal|wal DB RECORD\n"
                         "       powercut-check judge DB RECORD\n"
                         "       powercut-check as UID PROGRAM [ARG...]\n");
    return 2;
}
