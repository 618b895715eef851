// A DELETE whose cache spills an application's reader refuses: in rollback-journal mode
// SQLite writes changed pages to the file only under the exclusive lock, so while a reader
// holds its read, the DELETE's cache cannot spill. Past the run's 2 s, the run stops the
// DELETE rather than go on in memory (which grew with the table, and kept the app's new
// readers out with the PENDING lock the spill took until the very end): the line says the
// lock, the file is as it was, and a reader that came meanwhile waited less than the
// 2.5 s after which Android's connections give up.
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "sqlite3.h"

namespace {

TEST(Spill, ADeleteAReaderKeepsInMemoryIsStoppedAtTheDeadline)
{
    std::string dir = make_temp_dir();
    std::string db = dir + "/db";
    // About 12 MB of rows: over 2,500 pages for a DELETE that rewrites every freed page,
    // five times SQLite's default cache.
    exec_sql(db, "PRAGMA journal_mode=DELETE;"
                 "CREATE TABLE task_record(id INTEGER PRIMARY KEY, data BLOB);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
                 " INSERT INTO task_record(data) SELECT randomblob(500) FROM n;"
                 "CREATE TABLE keep(v TEXT);"
                 "INSERT INTO keep VALUES ('x'), ('y');");
    std::string before = read_file(db);

    // The application's reader, in the middle of its read for the whole run.
    sqlite3 *reader = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM keep;", nullptr, nullptr, nullptr),
              SQLITE_OK);

    // A second reader of the application, 1 s into the run, as Android's would: a process
    // of its own (connections of one process share its locks), waiting for the lock up to
    // 10 s here; it reports how long it waited, in milliseconds, or -1 if it failed.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t second = -1;
    RunOptions opt;
    // Not scaled for an emulator: the run's 2 s are on the clock, whatever its speed.
    opt.during_after_ms = 1000;
    opt.during = [&] {
        std::fflush(nullptr);
        second = fork();
        if (second != 0)
            return;
        sqlite3 *app = nullptr;
        sqlite3_open(db.c_str(), &app);
        sqlite3_busy_timeout(app, 10000);
        auto t0 = std::chrono::steady_clock::now();
        int rc = sqlite3_exec(app, "SELECT count(*) FROM keep", nullptr, nullptr, nullptr);
        long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - t0)
                           .count();
        if (rc != SQLITE_OK)
            ms = -1;
        ssize_t n = write(report[1], &ms, sizeof ms);
        _exit(n == sizeof ms ? 0 : 1);
    };
    RunResult r = run_tool({db}, opt);
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    close(report[1]);
    long long second_wait_ms = -2;
    ASSERT_GT(second, 0);
    EXPECT_EQ(read(report[0], &second_wait_ms, sizeof second_wait_ms),
              static_cast<ssize_t>(sizeof second_wait_ms));
    close(report[0]);
    waitpid(second, nullptr, 0);

    EXPECT_EQ(r.out, failed_line("delete_failed", 5));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_GE(second_wait_ms, 0) << "the app's second reader failed";
    EXPECT_LT(second_wait_ms, 2500 * time_scale()) << "the app's reader would have given up";
    EXPECT_TRUE(read_file(db) == before) << "database bytes changed";
    EXPECT_FALSE(exists(db + "-journal"));
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 20000);
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    remove_tree(dir);
}

}  // namespace
