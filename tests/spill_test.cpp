// A DELETE whose cache spills an application's reader refuses: in rollback-journal mode
// SQLite writes changed pages to the file only under the exclusive lock, so while a reader
// holds its read, the DELETE's cache cannot spill. Past the run's 2 s, the run stops the
// DELETE rather than go on in memory (which grew with the table, and kept the app's new
// readers out with the PENDING lock the spill took until the very end): the line says the
// lock, the file is as it was, and a reader that came meanwhile waited less than the
// 2.5 s after which Android's connections give up.
#include <chrono>
#include <string>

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

    // A second reader of the application, 1 s into the run, as Android's would: it waits
    // for the lock up to 2.5 s.
    double second_wait_s = -1;
    int second_rc = -1;
    RunOptions opt;
    opt.during_after_ms = static_cast<int>(1000 * time_scale());
    opt.during = [&] {
        sqlite3 *second = nullptr;
        sqlite3_open(db.c_str(), &second);
        sqlite3_busy_timeout(second, 10000);
        auto t0 = std::chrono::steady_clock::now();
        second_rc = sqlite3_exec(second, "SELECT count(*) FROM keep", nullptr, nullptr, nullptr);
        second_wait_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        sqlite3_close(second);
    };
    RunResult r = run_tool({db}, opt);
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);

    EXPECT_EQ(r.out, failed_line("delete_failed", 5));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(second_rc, SQLITE_OK);
    EXPECT_LT(second_wait_s, 2.5 * time_scale()) << "the app's reader would have given up";
    EXPECT_TRUE(read_file(db) == before) << "database bytes changed";
    EXPECT_FALSE(exists(db + "-journal"));
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 20000);
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    remove_tree(dir);
}

}  // namespace
