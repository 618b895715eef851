// With a rollback journal the run checks the file on a read it gives up for the
// application's writers: a writer waiting to commit (SQLite's PENDING byte) or holding
// the write lock (RESERVED) makes the run cut its check and end its read within
// milliseconds, wait for the writer, and try again; a check that passes keeps its read
// for the DELETE, which upgrades it. The test-only build stops the run at the check's
// start, when it stepped aside, and before the upgrade (tests/sqlite_seam.cpp), and the
// test acts there as the application, from a thread of its own where the application's
// call must wait: each case is an ordering, never a time.
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "sqlite3.h"

namespace {

const int TASK_ROWS = 300;
const long long PENDING_BYTE = 0x40000000;

// A rollback-journal file in Android's shape: task_record with its index, keep, and 1 MB
// of event, so that the check runs through many steps of its progress handler.
std::string make_db(const std::string &dir)
{
    std::string db = dir + "/app.db";
    exec_sql(db, "PRAGMA auto_vacuum=FULL; PRAGMA journal_mode=TRUNCATE;"
                 "CREATE TABLE keep(v TEXT); INSERT INTO keep VALUES ('x'), ('y');"
                 "CREATE TABLE event(id INTEGER PRIMARY KEY, body BLOB);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 256)"
                 " INSERT INTO event(body) SELECT randomblob(4000) FROM n;"
                 "CREATE TABLE task_record(id INTEGER PRIMARY KEY, name TEXT);"
                 "CREATE INDEX task_record_name ON task_record(name);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(TASK_ROWS) +
                     ") INSERT INTO task_record(name) SELECT printf('task %05d', i) FROM n;");
    return db;
}

// The application's connection, as Android opens it: its writes wait 2.5 s for a lock,
// then fail.
sqlite3 *open_app(const std::string &db)
{
    sqlite3 *app = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &app), SQLITE_OK);
    sqlite3_busy_timeout(app, 2500);
    return app;
}

// True once this process (the application's thread) holds SQLite's PENDING byte: its
// COMMIT then waits for the run's read to end.
bool app_waits_to_commit(const std::string &db)
{
    for (int i = 0; i < 5000; i++) {
        for (const FileLock &l : file_locks(db))
            if (l.pid == getpid() && l.write && l.start <= PENDING_BYTE &&
                (l.end < 0 || l.end >= PENDING_BYTE))
                return true;
        usleep(1000);  // polled, not timed: the lock shows up when the thread gets there
    }
    return false;
}

void expect_cleared(const RunResult &r, const std::string &db, const std::string &keep)
{
    EXPECT_EQ(r.out, cleared_line(TASK_ROWS));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
    EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), keep);
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
}

}  // namespace

// A writer of the application's that comes to commit while the run checks: the run cuts
// its check and ends its read before the writer's 2.5 s are up, the writer commits, and
// the run checks again and clears. A cut check is no verdict: on a sound file it is not
// taken for damage, on a damaged one not for a pass.
TEST(HeldRead, StepsAsideForAWriterWaitingToCommit)
{
    struct {
        bool damaged;
        const char *line;  // nullptr: cleared
    } cases[] = {{false, nullptr}, {true, "verify_failed"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.damaged ? "damaged" : "sound");
        std::string dir = make_temp_dir();
        std::string db = make_db(dir);
        if (c.damaged)
            point_index_at_keep(db);
        sqlite3 *app = open_app(db);
        int commit_rc = -1;
        std::thread writer;
        bool started = false, waited = false;
        RunOptions opt;
        opt.tool = TRC_SEAM_TOOL;
        opt.pause_at = "checking,stepped-aside";
        opt.at_pause = [&](const std::string &at) {
            if (at == "checking" && !started) {
                started = true;
                writer = std::thread([&] {
                    commit_rc = sqlite3_exec(app, "BEGIN IMMEDIATE; INSERT INTO keep VALUES ('z'); COMMIT",
                                             nullptr, nullptr, nullptr);
                });
                waited = app_waits_to_commit(db);
            } else if (at == "stepped-aside" && writer.joinable()) {
                writer.join();  // the run's read has ended: the commit goes through
            }
        };
        RunResult r = run_tool({db}, opt);
        if (writer.joinable())
            writer.join();
        sqlite3_close(app);

        EXPECT_TRUE(waited) << "the writer never waited on the run";
        EXPECT_EQ(commit_rc, SQLITE_OK) << "the writer gave up";
        EXPECT_EQ(r.pauses, (std::vector<std::string>{"checking", "stepped-aside", "checking"}));
        if (c.line == nullptr) {
            expect_cleared(r, db, "x,y,z");
        } else {
            EXPECT_EQ(r.out, failed_line(c.line, 11));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record NOT INDEXED"), TASK_ROWS);
            EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y,z");
        }
        remove_tree(dir);
    }
}

// The check passed, but a writer took the write lock before the DELETE could upgrade the
// run's read: SQLite refuses the upgrade at once (the writer waits for that read), so the
// run ends its read and asks for the lock as it would without a held read; it gets it once
// the writer has committed, checks under it, and clears.
TEST(HeldRead, AnUpgradeRefusedEndsTheReadAndTakesTheLockAsBefore)
{
    std::string dir = make_temp_dir();
    std::string db = make_db(dir);
    sqlite3 *app = open_app(db);
    int begin_rc = -1, commit_rc = -1;
    RunOptions opt;
    opt.tool = TRC_SEAM_TOOL;
    opt.pause_at = "checked,waiting";
    opt.at_pause = [&](const std::string &at) {
        if (at == "checked")
            begin_rc = sqlite3_exec(app, "BEGIN IMMEDIATE; INSERT INTO keep VALUES ('z')", nullptr,
                                    nullptr, nullptr);
        else if (at == "waiting")
            commit_rc = sqlite3_exec(app, "COMMIT", nullptr, nullptr, nullptr);
    };
    RunResult r = run_tool({db}, opt);
    sqlite3_close(app);

    EXPECT_EQ(begin_rc, SQLITE_OK);
    EXPECT_EQ(commit_rc, SQLITE_OK);
    EXPECT_EQ(r.pauses, (std::vector<std::string>{"checked", "waiting"}));
    expect_cleared(r, db, "x,y,z");
    remove_tree(dir);
}

// An application that writes again every time the run starts its check leaves no room:
// a second check cut before it walked the whole file shows its gap between writes is
// shorter than the check, and the run falls back at once to checking under its write lock
// (no third try), which it gets between two of the application's writes.
TEST(HeldRead, AWriterThatLeavesNoRoomMakesTheRunFallBack)
{
    std::string dir = make_temp_dir();
    std::string db = make_db(dir);
    sqlite3 *app = open_app(db);
    int writes = 0, failed = 0;
    RunOptions opt;
    opt.tool = TRC_SEAM_TOOL;
    opt.pause_at = "checking,stepped-aside";
    opt.at_pause = [&](const std::string &at) {
        std::string row = "INSERT INTO keep VALUES ('w" + std::to_string(writes) + "')";
        if (at == "checking" && sqlite3_exec(app, ("BEGIN IMMEDIATE;" + row).c_str(), nullptr,
                                             nullptr, nullptr) != SQLITE_OK)
            failed++;
        if (at == "stepped-aside" &&
            sqlite3_exec(app, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
            writes++;
    };
    RunResult r = run_tool({db}, opt);
    sqlite3_close(app);

    EXPECT_EQ(failed, 0);
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(r.pauses, (std::vector<std::string>{"checking", "stepped-aside", "checking",
                                                  "stepped-aside"}));
    expect_cleared(r, db, "x,y,w0,w1");
    remove_tree(dir);
}

// Bytes another process writes into the file after the check on the held read passed and
// before the DELETE (no lock keeps such a write out): with task_record's pages gone from
// the run's cache by the end of the check, the DELETE reads the damaged page from the
// file. The stamps taken before the check show the write, so the file is checked again
// after the DELETE, before COMMIT: the run fails and keep is whole.
TEST(HeldRead, BytesWrittenAfterTheCheckAreFoundBeforeCommit)
{
    std::string dir = make_temp_dir();
    std::string db = dir + "/app.db";
    // task_record and its index first, then 4 MB of event, which the check walks last and
    // which pushes task_record's pages out of the run's 2 MB cache.
    exec_sql(db, "PRAGMA journal_mode=TRUNCATE;"
                 "CREATE TABLE task_record(id INTEGER PRIMARY KEY, name TEXT);"
                 "CREATE INDEX task_record_name ON task_record(name);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(TASK_ROWS) +
                 ") INSERT INTO task_record(name) SELECT printf('task %05d', i) FROM n;"
                 "CREATE TABLE keep(v TEXT); INSERT INTO keep VALUES ('x'), ('y');"
                 "CREATE TABLE event(id INTEGER PRIMARY KEY, body BLOB);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1024)"
                 " INSERT INTO event(body) SELECT randomblob(4000) FROM n;");
    RunOptions opt;
    opt.tool = TRC_SEAM_TOOL;
    opt.pause_at = "checked";
    opt.at_pause = [&](const std::string &) { point_index_at_keep(db); };
    RunResult r = run_tool({db}, opt);

    EXPECT_EQ(r.pauses, std::vector<std::string>{"checked"});
    EXPECT_EQ(r.out, failed_line("verify_failed", 11));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record NOT INDEXED"), TASK_ROWS);
    EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
    remove_tree(dir);
}
