// The safety steps no ordinary fixture reaches: the connection's hardening, and what the
// clearing transaction does when one of its own statements fails or leaves rows behind.
// The failures come from a test-only build of the tool (sqlite_seam.cpp) that makes one
// named statement fail; every such run must end in a failed line with the file as it was.
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "sqlite3.h"
#include "task_record_clear.h"

namespace {

const char SCHEMA_SQL[] = "SELECT type,sql FROM main.sqlite_schema WHERE name='task_record'";
const char DELETE_SQL[] = "DELETE FROM main.task_record";
const char QUICK_CHECK_SQL[] = "PRAGMA quick_check";
const char COUNT_SQL[] = "SELECT count(*) FROM main.task_record";

std::string failed(const char *reason, int rc)
{
    return std::string("TASK_RECORD_CLEAR status=failed reason=") + reason +
           " sqlite_rc=" + std::to_string(rc) + "\n";
}

// task_record with an index and three rows, next to a table that must never change.
std::string make_db(const std::string &dir)
{
    std::string path = dir + "/std.db";
    exec_sql(path,
             "CREATE TABLE task_record(id INTEGER PRIMARY KEY, name TEXT, created INTEGER);"
             "CREATE INDEX task_record_created ON task_record(created);"
             "INSERT INTO task_record(name, created) VALUES ('a', 1), ('b', 2), ('c', 3);"
             "CREATE TABLE keep(v TEXT);"
             "INSERT INTO keep VALUES ('x'), ('y');");
    return path;
}

// The settings a hostile file must not be able to turn to its advantage: defensive mode
// keeps the schema and shadow tables out of reach of ordinary statements, and an
// untrusted schema stops the file's own SQL from calling functions with side effects.
TEST(Hardening, VettedConnectionIsDefensiveAndDistrustsTheSchema)
{
    std::string dir = make_temp_dir();
    std::string path = make_db(dir);
    // As main() does: the vetting relies on the platform glue being in place.
    ASSERT_EQ(signals_init(), SQLITE_OK);
    ASSERT_EQ(platform_init(), SQLITE_OK);
    ASSERT_EQ(files_init(), SQLITE_OK);
    sqlite3 *db = nullptr;
    ASSERT_EQ(open_vetted_database(path.c_str(), &db), STAGE_CONTINUE);
    int defensive = -1, trusted = -1;
    // A negative value reads the setting without changing it.
    EXPECT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive), SQLITE_OK);
    EXPECT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted), SQLITE_OK);
    EXPECT_EQ(defensive, 1);
    EXPECT_EQ(trusted, 0);
    // What defensive mode is for, on this connection: the schema stays read-only.
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA writable_schema=ON;"
                               "UPDATE sqlite_schema SET sql='x' WHERE name='keep'",
                           nullptr, nullptr, nullptr),
              SQLITE_ERROR);
    close_database(db);
    EXPECT_EQ(query_text(path, "PRAGMA integrity_check"), "ok");
    remove_tree(dir);
}

// One row per statement of the clearing transaction that can fail on its own: each must
// end the run as a failure, rolled back. "exec:0:" + the DELETE leaves every row in place
// while reporting success, which only the count query can notice.
TEST(FailingSteps, EachEndsTheRunWithTheFileUnchanged)
{
    if (!launcher().empty())
        GTEST_SKIP() << "the seam build is a host binary; it does not run under a launcher";
    struct {
        std::string seam;  // TRC_SEAM for the run
        std::string line;
    } cases[] = {
        {std::string("prepare:10:") + SCHEMA_SQL, failed("schema_read_failed", 10)},
        // A row that cannot be read is no proof of an ordinary table, and never of its
        // absence.
        {std::string("step:10:") + SCHEMA_SQL, failed("not_an_ordinary_table", 23)},
        {std::string("exec:13:") + DELETE_SQL, failed("delete_failed", 13)},
        {std::string("exec:0:") + DELETE_SQL, failed("table_not_empty", 100)},
        {std::string("prepare:7:") + QUICK_CHECK_SQL, failed("verify_failed", 7)},
        {std::string("step:10:") + QUICK_CHECK_SQL, failed("verify_failed", 10)},
        {std::string("prepare:10:") + COUNT_SQL, failed("verify_failed", 10)},
        {std::string("step:10:") + COUNT_SQL, failed("table_not_empty", 10)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seam);
        std::string dir = make_temp_dir();
        std::string path = make_db(dir);
        std::string before = read_file(path);

        RunOptions opt;
        opt.tool = TRC_SEAM_TOOL;
        opt.env = {{"TRC_SEAM", c.seam}};
        RunResult r = run_tool({path}, opt);
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);

        EXPECT_TRUE(read_file(path) == before) << "database bytes changed";
        EXPECT_FALSE(exists(path + "-journal"));
        EXPECT_EQ(query_int(path, "SELECT count(*) FROM task_record"), 3);
        EXPECT_EQ(query_text(path, "SELECT group_concat(v) FROM keep"), "x,y");
        remove_tree(dir);
    }
}

// The journal is deleted and the table is empty, but syncing the directory failed: after a
// power cut the journal, and every row, may come back. Neither "cleared" nor a failure
// that looks like nothing happened would be true: the line carries SQLite's own code for
// exactly this case, SQLITE_IOERR_DIR_FSYNC, and the file holds the cleared table.
TEST(FailingSteps, DirectorySyncFailingAfterTheCommitPointIsReportedAsSuch)
{
    if (!launcher().empty())
        GTEST_SKIP() << "the seam build is a host binary; it does not run under a launcher";
    std::string dir = make_temp_dir();
    std::string path = make_db(dir);
    RunOptions opt;
    opt.tool = TRC_SEAM_TOOL;
    opt.env = {{"TRC_SEAM", "directory-sync"}};
    RunResult r = run_tool({path}, opt);
    EXPECT_EQ(r.out, failed("commit_failed", SQLITE_IOERR_DIR_FSYNC));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(path + "-journal"));
    EXPECT_EQ(query_int(path, "SELECT count(*) FROM task_record"), 0);
    EXPECT_EQ(query_text(path, "SELECT group_concat(v) FROM keep"), "x,y");
    EXPECT_EQ(query_text(path, "PRAGMA integrity_check"), "ok");
    remove_tree(dir);
}

// The seam build without TRC_SEAM is the tool itself: the failures above come from the
// seam, not from the build.
TEST(FailingSteps, SeamBuildWithoutASeamClears)
{
    if (!launcher().empty())
        GTEST_SKIP() << "the seam build is a host binary; it does not run under a launcher";
    std::string dir = make_temp_dir();
    std::string path = make_db(dir);
    RunOptions opt;
    opt.tool = TRC_SEAM_TOOL;
    RunResult r = run_tool({path}, opt);
    expect_cleared_run(r, path, 3, "x,y");
    remove_tree(dir);
}

}  // namespace
