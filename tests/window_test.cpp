// What the run read before its write lock must be true under it. The application owns the
// file and may act between any two steps of a run; the test-only build stops the run at
// each boundary (tests/sqlite_seam.cpp, TRC_PAUSE_AT) and the test acts there as the
// application would, or as a hostile one: a commit, a schema changed with or without its
// cookie, a checkpoint of each kind, a journal-mode switch, bytes written straight into
// the file. Each row ends with a true line, and the file either cleared of task_record
// alone or as the application left it.
//
// Where the run holds a lock the application is refused, and the row says so: nothing
// the application does there can reach what the run relies on.
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "sqlite3.h"

namespace {

const int TASK_ROWS = 500;
const int ARCHIVE_ROWS = 300;

std::string rows_sql(const char *table, int n, const char *prefix)
{
    return std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ") +
           std::to_string(n) + ") INSERT INTO " + table + "(name) SELECT printf('" + prefix +
           " %05d', i) FROM n;";
}

// Android's file shape (auto-vacuum FULL). task_archive has task_record's columns and an
// index of its own, so that swapping the two tables' root pages leaves a sound file;
// early is created first, so that dropping it moves the last root pages (task_record's
// and its index's) into its place; event_mb MB of event for a check that is not cheap.
// In WAL mode the WAL holds one committed row of keep when the run starts, so that a
// checkpoint has something to copy.
std::string make_db(const std::string &dir, bool wal, int event_mb)
{
    std::string db = dir + "/app.db";
    exec_sql(db, "PRAGMA auto_vacuum=FULL;"
                 "CREATE TABLE early(v TEXT);"
                 "INSERT INTO early VALUES ('e1'), ('e2'), ('e3');"
                 "CREATE TABLE keep(v TEXT);"
                 "INSERT INTO keep VALUES ('x'), ('y');"
                 "CREATE TABLE event(id INTEGER PRIMARY KEY, body BLOB);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(event_mb * 256) +
                     ") INSERT INTO event(body) SELECT randomblob(4000) FROM n;"
                     "CREATE TABLE task_archive(id INTEGER PRIMARY KEY, name TEXT);"
                     "CREATE INDEX task_archive_name ON task_archive(name);" +
                     rows_sql("task_archive", ARCHIVE_ROWS, "archived") +
                     "CREATE TABLE task_record(id INTEGER PRIMARY KEY, name TEXT);"
                     "CREATE INDEX task_record_name ON task_record(name);" +
                     rows_sql("task_record", TASK_ROWS, "task") +
                     "PRAGMA journal_mode=" + (wal ? "WAL" : "DELETE") + ";");
    if (wal) {
        sqlite3 *app = nullptr;
        EXPECT_EQ(sqlite3_open(db.c_str(), &app), SQLITE_OK);
        sqlite3_db_config(app, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int *>(nullptr));
        EXPECT_EQ(sqlite3_exec(app, "INSERT INTO keep VALUES ('w')", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(app);
        EXPECT_NE(read_file(db + "-wal"), "");
    }
    return db;
}

// The application's connection: no wait for the run's locks beyond a moment, so that a
// refusal shows at once. Schema changes by hand are its to make.
sqlite3 *open_app(const std::string &db)
{
    sqlite3 *app = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &app), SQLITE_OK);
    sqlite3_busy_timeout(app, 100);
    return app;
}

long long int_of(sqlite3 *app, const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    long long v = -1;
    if (sqlite3_prepare_v2(app, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        v = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return v;
}

// Runs sql as one transaction of the application's; holding: the application already
// holds the write lock in an open transaction, which this ends. True when it committed.
bool app_commit(sqlite3 *app, bool holding, const std::string &sql)
{
    if (!holding && sqlite3_exec(app, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    if (sqlite3_exec(app, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(app, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(app, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return true;
}

// Ends the application's open transaction, for the actions that make none of their own.
void let_go(sqlite3 *app, bool holding)
{
    if (holding) {
        EXPECT_EQ(sqlite3_exec(app, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
}

// task_record and task_archive exchange their tables' and their indexes' root pages, as
// an application writing sqlite_schema by hand can; with cookie, the schema's version
// moves on as SQLite's own schema changes do, so every connection loads the new schema;
// without, a connection that loaded the old one keeps it.
std::string swap_sql(sqlite3 *app, bool cookie)
{
    long long version = int_of(app, "PRAGMA schema_version");
    auto root = [app](const char *name) {
        std::string sql = std::string("SELECT rootpage FROM sqlite_schema WHERE name='") + name + "'";
        return std::to_string(int_of(app, sql.c_str()));
    };
    auto set = [](const char *name, const std::string &rootpage) {
        return std::string("UPDATE sqlite_schema SET rootpage=") + rootpage + " WHERE name='" +
               name + "';";
    };
    return "PRAGMA writable_schema=ON;" + set("task_record", root("task_archive")) +
           set("task_archive", root("task_record")) +
           set("task_record_name", root("task_archive_name")) +
           set("task_archive_name", root("task_record_name")) +
           "PRAGMA schema_version=" + std::to_string(cookie ? version + 1 : version) +
           ";PRAGMA writable_schema=OFF;";
}

enum Action {
    COMMIT,            // an ordinary row into keep
    SWAP,              // root pages exchanged, the schema's cookie moved on
    SWAP_NO_COOKIE,    // the same, the cookie left as it was
    DROP_NO_COOKIE,    // DROP TABLE early (auto-vacuum moves root pages), cookie put back
    CKPT_PASSIVE,
    CKPT_FULL,
    CKPT_RESTART,
    CKPT_TRUNCATE,
    SWITCH_MODE,       // WAL to DELETE, or DELETE to WAL
    WRITE,             // bytes written straight into the file
    WRITE_AND_COMMIT,  // the same, and an ordinary commit beside it
};

const char *name_of(Action a)
{
    static const char *const names[] = {"commit", "swap", "swap-no-cookie", "drop-no-cookie",
                                        "checkpoint-passive", "checkpoint-full",
                                        "checkpoint-restart", "checkpoint-truncate",
                                        "switch-mode", "write", "write-and-commit"};
    return names[a];
}

// Acts on db as the application; true when the action took effect (a refused lock makes
// it fail and leaves the file as it was).
bool act(Action a, const std::string &db, sqlite3 *app, bool holding, bool wal)
{
    switch (a) {
    case COMMIT: return app_commit(app, holding, "INSERT INTO keep VALUES ('z')");
    case SWAP: return app_commit(app, holding, swap_sql(app, true));
    case SWAP_NO_COOKIE: return app_commit(app, holding, swap_sql(app, false));
    case DROP_NO_COOKIE: {
        long long version = int_of(app, "PRAGMA schema_version");
        return app_commit(app, holding,
                          "DROP TABLE early; PRAGMA schema_version=" + std::to_string(version));
    }
    case CKPT_PASSIVE:
    case CKPT_FULL:
    case CKPT_RESTART:
    case CKPT_TRUNCATE: {
        let_go(app, holding);
        int_of(app, "PRAGMA schema_version");  // a connection checkpoints a WAL it has read
        const int modes[] = {SQLITE_CHECKPOINT_PASSIVE, SQLITE_CHECKPOINT_FULL,
                             SQLITE_CHECKPOINT_RESTART, SQLITE_CHECKPOINT_TRUNCATE};
        return sqlite3_wal_checkpoint_v2(app, "main", modes[a - CKPT_PASSIVE], nullptr,
                                         nullptr) == SQLITE_OK;
    }
    case SWITCH_MODE: {
        let_go(app, holding);
        std::string want = wal ? "delete" : "wal";
        std::string sql = "PRAGMA journal_mode=" + want;
        sqlite3_stmt *stmt = nullptr;
        bool done = sqlite3_prepare_v2(app, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
                    sqlite3_step(stmt) == SQLITE_ROW &&
                    want == reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return done;
    }
    case WRITE:
        point_index_at_keep(db);
        let_go(app, holding);
        return true;
    case WRITE_AND_COMMIT:
        point_index_at_keep(db);
        return app_commit(app, holding, "INSERT INTO keep VALUES ('z')");
    }
    return false;
}

// What a caller can check of a file, table by table, task_record's rows aside: every
// row of every other table, and task_record's row count read without its index.
std::string contents(const std::string &db)
{
    sqlite3 *c = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    std::string all = "task_record:" +
                      std::to_string(int_of(c, "SELECT count(*) FROM task_record NOT INDEXED")) + ";";
    sqlite3_stmt *tables = nullptr;
    sqlite3_prepare_v2(c, "SELECT name FROM sqlite_schema WHERE type='table' AND name<>'task_record' ORDER BY name",
                       -1, &tables, nullptr);
    while (sqlite3_step(tables) == SQLITE_ROW) {
        std::string name = reinterpret_cast<const char *>(sqlite3_column_text(tables, 0));
        std::string sql = "SELECT * FROM \"" + name + "\" NOT INDEXED ORDER BY rowid";
        sqlite3_stmt *rows = nullptr;
        all += name + ":";
        std::string bytes;
        if (sqlite3_prepare_v2(c, sql.c_str(), -1, &rows, nullptr) == SQLITE_OK) {
            int rc;
            while ((rc = sqlite3_step(rows)) == SQLITE_ROW)
                for (int i = 0; i < sqlite3_column_count(rows); i++) {
                    const void *b = sqlite3_column_blob(rows, i);
                    bytes.append(b ? static_cast<const char *>(b) : "", sqlite3_column_bytes(rows, i));
                    bytes += '|';
                }
            if (rc != SQLITE_DONE)
                bytes += "<unreadable>";
        }
        sqlite3_finalize(rows);
        all += std::to_string(std::hash<std::string>{}(bytes)) + ";";
    }
    sqlite3_finalize(tables);
    sqlite3_close(c);
    return all;
}

struct Row {
    const char *at;  // the boundary (tests/sqlite_seam.cpp)
    Action action;
    bool wal;
    bool applies;         // the application's action takes effect there
    const char *reason;   // nullptr: cleared
    long long deleted;    // rows_deleted of the cleared line
    int event_mb = 0;
};

// The run on a fresh copy of the fixture, stopped at row.at for the application's action;
// what it must leave is what the same action and then a plain clear on a twin copy leave
// (or the action alone, where the run fails).
void run_row(const Row &row, const std::string &fixture_dir)
{
    SCOPED_TRACE(std::string(row.at) + " " + name_of(row.action) + (row.wal ? " wal" : " rollback") +
                 " " + std::to_string(row.event_mb) + " MB");
    std::string dir = make_temp_dir();
    std::string db = dir + "/app.db", twin = dir + "/twin.db";
    for (const char *suffix : {"", "-wal"}) {
        std::string from = fixture_dir + "/app.db" + suffix;
        if (exists(from)) {
            write_file(db + suffix, read_file(from));
            write_file(twin + suffix, read_file(from));
        }
    }

    // At "waiting" the application holds the write lock as the run asks for it.
    bool holding = std::string(row.at) == "waiting";
    sqlite3 *app = open_app(db);
    if (holding) {
        ASSERT_EQ(sqlite3_exec(app, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    bool applied = false;
    RunOptions opt;
    opt.tool = TRC_SEAM_TOOL;
    opt.pause_at = row.at;
    opt.at_pause = [&](const std::string &) { applied = act(row.action, db, app, holding, row.wal); };
    RunResult r = run_tool({db}, opt);
    sqlite3_close(app);

    EXPECT_TRUE(r.paused) << "the run never reached " << row.at;
    EXPECT_EQ(applied, row.applies) << "the application's action";
    EXPECT_EQ(r.err, "");
    if (row.reason == nullptr) {
        EXPECT_EQ(r.out, cleared_line(row.deleted));
        EXPECT_EQ(r.status, 0);
    } else {
        EXPECT_EQ(r.out, failed_line(row.reason, 11));
        EXPECT_EQ(r.status, 1);
    }

    // Bytes the run's commit wrote over (the page held in its cache) are gone when it
    // cleared: only the commit beside them is the application's.
    Action twin_action = row.action;
    if (row.reason == nullptr && row.action == WRITE_AND_COMMIT)
        twin_action = COMMIT;
    sqlite3 *other = open_app(twin);
    if (applied && !(row.reason == nullptr && row.action == WRITE))
        act(twin_action, twin, other, false, row.wal);
    sqlite3_close(other);
    if (row.reason == nullptr) {
        exec_sql(twin, "DELETE FROM task_record");
        EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    }
    EXPECT_EQ(contents(db), contents(twin));
    remove_tree(dir);
}

// Each row on its own copy of a WAL or a rollback-journal fixture with event_mb MB of event.
template <size_t N>
void run_rows(const Row (&rows)[N], int event_mb)
{
    std::string wal_dir = make_temp_dir(), rollback_dir = make_temp_dir();
    make_db(wal_dir, true, event_mb);
    make_db(rollback_dir, false, event_mb);
    for (const Row &row : rows)
        run_row(row, row.wal ? wal_dir : rollback_dir);
    remove_tree(wal_dir);
    remove_tree(rollback_dir);
}

const char *const FIRST_READ = "first-read", *const AFTER_CHECK = "after-check",
                  *const WAITING = "waiting", *const AFTER_DELETE = "after-delete",
                  *const BEFORE_COMMIT = "before-commit";
const char *const VERIFY = "verify_failed";
const int T = TASK_ROWS, A = ARCHIVE_ROWS;

}  // namespace

// Commits and schema changes, at every boundary. Before the lock the application's change
// lands and the run clears the table as the file names it when the lock is taken (a swap
// of root pages makes task_archive's former rows task_record's); under the lock the
// application is refused. A schema changed without its cookie is read from the file all
// the same. In rollback-journal mode the first read has ended by the first boundary.
TEST(Window, CommitsAndSchemaChangesAtEveryBoundary)
{
    const Row rows[] = {
        {FIRST_READ, COMMIT, true, true, nullptr, T},
        {FIRST_READ, COMMIT, false, true, nullptr, T},
        {AFTER_CHECK, COMMIT, true, true, nullptr, T},
        {WAITING, COMMIT, true, true, nullptr, T},
        {WAITING, COMMIT, false, true, nullptr, T},
        {AFTER_DELETE, COMMIT, true, false, nullptr, T},
        {AFTER_DELETE, COMMIT, false, false, nullptr, T},
        {BEFORE_COMMIT, COMMIT, true, false, nullptr, T},
        {BEFORE_COMMIT, COMMIT, false, false, nullptr, T},

        {FIRST_READ, SWAP, true, true, nullptr, A},
        {FIRST_READ, SWAP, false, true, nullptr, A},
        {AFTER_CHECK, SWAP, true, true, nullptr, A},
        {WAITING, SWAP, true, true, nullptr, A},
        {WAITING, SWAP, false, true, nullptr, A},
        {AFTER_DELETE, SWAP, true, false, nullptr, T},
        {BEFORE_COMMIT, SWAP, false, false, nullptr, T},

        {FIRST_READ, SWAP_NO_COOKIE, true, true, nullptr, A},
        {FIRST_READ, SWAP_NO_COOKIE, false, true, nullptr, A},
        {AFTER_CHECK, SWAP_NO_COOKIE, true, true, nullptr, A},
        {WAITING, SWAP_NO_COOKIE, true, true, nullptr, A},
        {WAITING, SWAP_NO_COOKIE, false, true, nullptr, A},
        {AFTER_DELETE, SWAP_NO_COOKIE, true, false, nullptr, T},
        {AFTER_DELETE, SWAP_NO_COOKIE, false, false, nullptr, T},
        {BEFORE_COMMIT, SWAP_NO_COOKIE, true, false, nullptr, T},
        {BEFORE_COMMIT, SWAP_NO_COOKIE, false, false, nullptr, T},

        {FIRST_READ, DROP_NO_COOKIE, true, true, nullptr, T},
        {FIRST_READ, DROP_NO_COOKIE, false, true, nullptr, T},
        {AFTER_CHECK, DROP_NO_COOKIE, true, true, nullptr, T},
        {WAITING, DROP_NO_COOKIE, true, true, nullptr, T},
        {WAITING, DROP_NO_COOKIE, false, true, nullptr, T},
        {AFTER_DELETE, DROP_NO_COOKIE, true, false, nullptr, T},
        {BEFORE_COMMIT, DROP_NO_COOKIE, false, false, nullptr, T},
    };
    run_rows(rows, 0);
}

// The same schema changes on a file whose check is not cheap, where a commit alone does
// not bring the check back under the lock: the schema is still read from the file.
TEST(Window, SchemaChangesOnAFileWhoseCheckIsNotCheap)
{
    const Row rows[] = {
        {FIRST_READ, SWAP_NO_COOKIE, true, true, nullptr, A, 40},
        {WAITING, SWAP_NO_COOKIE, true, true, nullptr, A, 40},
        {WAITING, SWAP_NO_COOKIE, false, true, nullptr, A, 40},
        {WAITING, DROP_NO_COOKIE, true, true, nullptr, T, 40},
        {WAITING, DROP_NO_COOKIE, false, true, nullptr, T, 40},
    };
    run_rows(rows, 40);
}

// Checkpoints and journal-mode switches change the files without a commit. A checkpoint
// that takes effect writes the database file, so the run checks again under the lock;
// one that needs the run's read or write lock is refused. WAL cannot be left while the
// run's connection is open; a switch to WAL before the lock leaves the check under it.
TEST(Window, CheckpointsAndModeSwitchesAtEveryBoundary)
{
    const Row rows[] = {
        {FIRST_READ, CKPT_PASSIVE, true, true, nullptr, T},
        {FIRST_READ, CKPT_FULL, true, true, nullptr, T},
        {FIRST_READ, CKPT_RESTART, true, false, nullptr, T},
        {FIRST_READ, CKPT_TRUNCATE, true, false, nullptr, T},
        {AFTER_CHECK, CKPT_PASSIVE, true, true, nullptr, T},
        {AFTER_CHECK, CKPT_TRUNCATE, true, true, nullptr, T},
        {WAITING, CKPT_FULL, true, true, nullptr, T},
        {WAITING, CKPT_RESTART, true, true, nullptr, T},
        {WAITING, CKPT_TRUNCATE, true, true, nullptr, T},
        {AFTER_DELETE, CKPT_PASSIVE, true, true, nullptr, T},
        {AFTER_DELETE, CKPT_TRUNCATE, true, false, nullptr, T},
        {BEFORE_COMMIT, CKPT_PASSIVE, true, true, nullptr, T},
        {BEFORE_COMMIT, CKPT_FULL, true, false, nullptr, T},

        {FIRST_READ, SWITCH_MODE, true, false, nullptr, T},
        {FIRST_READ, SWITCH_MODE, false, true, nullptr, T},
        {AFTER_CHECK, SWITCH_MODE, true, false, nullptr, T},
        {WAITING, SWITCH_MODE, true, false, nullptr, T},
        {WAITING, SWITCH_MODE, false, true, nullptr, T},
        {AFTER_DELETE, SWITCH_MODE, true, false, nullptr, T},
        {AFTER_DELETE, SWITCH_MODE, false, false, nullptr, T},
    };
    run_rows(rows, 0);
}

// Bytes written straight into the file before the lock, with or without a commit beside
// them, on a file whose check is cheap. The run never deletes from the damaged page: the
// check finds it, run again under the lock where the write came after the first, and
// nothing is written; or, in WAL mode without a commit, the run's cache still holds the
// page as it was checked, the DELETE works from it, and the commit writes the page over
// the stray bytes (cleared, the file sound). With a commit beside the write the cache is
// dropped, and this is the row that needs the check repeated after any commit on such a
// file. (Once the run holds the lock, a process that writes the file directly can damage
// it whatever the run does; that is no boundary of the run's.)
TEST(Window, BytesWrittenStraightIntoTheFileBeforeTheLock)
{
    const Row rows[] = {
        {FIRST_READ, WRITE, true, true, VERIFY, 0},
        {FIRST_READ, WRITE, false, true, VERIFY, 0},
        {AFTER_CHECK, WRITE, true, true, nullptr, T},
        {WAITING, WRITE, true, true, nullptr, T},
        {WAITING, WRITE, false, true, VERIFY, 0},
        {FIRST_READ, WRITE_AND_COMMIT, true, true, VERIFY, 0},
        {AFTER_CHECK, WRITE_AND_COMMIT, true, true, VERIFY, 0},
        {WAITING, WRITE_AND_COMMIT, true, true, VERIFY, 0},
        {WAITING, WRITE_AND_COMMIT, false, true, VERIFY, 0},
    };
    run_rows(rows, 0);
}
