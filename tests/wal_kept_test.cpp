// A run that commits nothing leaves an application's WAL as it found it: the frames the
// application committed stay in the -wal, not copied into the database by the run's
// close, and the -wal and -shm are not deleted. The application's own next connection
// is the one that checkpoints them, as it would have without the run.
//
// The -shm is an index any connection rebuilds, not state: after an application died,
// the run's open is the first connection and rebuilds it from the -wal (SQLite's WAL
// recovery), and its read takes a read mark, as every reader's does. So the -shm keeps
// every byte but the fields recovery and readers write.
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// The -shm with the fields every opening or reading connection may write zeroed: in both
// copies of the index header (48 bytes each) the change counter (offset 8) and the
// header's checksum (40), then the read marks (100), the lock bytes (120) and the frame
// count recovery last tried to copy (128). What stays is the index of the frames, the
// page size, the salts and nBackfill, the count of frames already copied.
std::string shm_without_reader_fields(std::string shm)
{
    const std::pair<size_t, size_t> written[] = {
        {8, 4}, {40, 8}, {48 + 8, 4}, {48 + 40, 8}, {100, 20}, {120, 8}, {128, 4}};
    for (const auto &w : written)
        if (shm.size() >= w.first + w.second)
            shm.replace(w.first, w.second, w.second, '\0');
    return shm;
}

struct KeptCase {
    const char *name;
    std::string schema;  // beside keep, in WAL mode, before the application's last commit
    std::string line;
    int status;
};

TEST(WalKept, RunThatCommitsNothingLeavesTheWalAndItsIndexAsTheyWere)
{
    const std::string keep = "CREATE TABLE keep(v TEXT); INSERT INTO keep VALUES ('x');";
    const std::string task_record =
        "CREATE TABLE task_record(id INTEGER PRIMARY KEY, name TEXT);"
        "INSERT INTO task_record(name) VALUES ('a'), ('b');";
    const std::vector<KeptCase> cases = {
        {"no task_record", "", TABLE_ABSENT_LINE, 0},
        {"a view named task_record", "CREATE VIEW task_record AS SELECT v FROM keep;",
         failed_line("not_an_ordinary_table", 23), 1},
        // Refused at the DELETE, with the write lock held: a transaction was open.
        {"a DELETE trigger", task_record + "CREATE TRIGGER t AFTER DELETE ON task_record"
                                           " BEGIN INSERT INTO keep VALUES ('t'); END;",
         failed_line("delete_failed", 23), 1},
    };
    for (const KeptCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        std::string db = dir + "/app.db";
        exec_sql(db, "PRAGMA journal_mode=WAL;" + keep + c.schema);
        // The application commits once more and dies before any checkpoint: its frames
        // are only in the -wal, and the -shm holds its index of them.
        kill_writer_during(db, "INSERT INTO keep VALUES ('app'); COMMIT;");
        ASSERT_TRUE(exists(db + "-wal"));
        ASSERT_TRUE(exists(db + "-shm"));
        ASSERT_GT(read_file(db + "-wal").size(), 32u) << "no frames in the -wal";
        auto before = snapshot_dir(dir);
        std::string shm = read_file(db + "-shm");

        RunResult r = run_tool({db});
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
        auto after = snapshot_dir(dir);
        EXPECT_TRUE(after["app.db"] == before["app.db"]) << "the database changed";
        EXPECT_TRUE(after["app.db-wal"] == before["app.db-wal"]) << "the -wal changed";
        EXPECT_EQ(after.size(), before.size()) << "a file was created or deleted";
        EXPECT_TRUE(shm_without_reader_fields(read_file(db + "-shm")) ==
                    shm_without_reader_fields(shm))
            << "the -shm indexes other frames";

        // The application's commit is still there for its next connection.
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM keep WHERE v = 'app'"), 1);
        remove_tree(dir);
    }
}

// A WAL-mode file the application closed cleanly has no -wal or -shm: the run's open
// creates them, and a run that commits nothing removes them again at its close, as
// before. Kept, they would be new files, made by the run's user, beside the
// application's.
TEST(WalKept, WalTheRunCreatedIsRemoved)
{
    struct Case {
        const char *name;
        std::string schema;
        std::string line;
        int status;
    };
    const std::vector<Case> cases = {
        {"no task_record", "", TABLE_ABSENT_LINE, 0},
        {"a view named task_record", "CREATE VIEW task_record AS SELECT v FROM keep;",
         failed_line("not_an_ordinary_table", 23), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        std::string db = dir + "/app.db";
        exec_sql(db, "PRAGMA journal_mode=WAL; CREATE TABLE keep(v TEXT);"
                     "INSERT INTO keep VALUES ('x');" + c.schema);
        ASSERT_FALSE(exists(db + "-wal"));
        auto before = snapshot_dir(dir);

        RunResult r = run_tool({db});
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(snapshot_dir(dir) == before) << "the directory changed";
        EXPECT_FALSE(exists(db + "-wal"));
        EXPECT_FALSE(exists(db + "-shm"));
        remove_tree(dir);
    }
}

// An application that left its -wal without the -shm beside it (lost in a restore, say):
// the run's open makes a new -shm, which must not stay, or an application of another user
// could not open its database. The close then copies the frames into the database and
// removes both, as it always did; the application's commit is in the database.
TEST(WalKept, WalLeftWithoutItsIndexIsCopiedAndRemoved)
{
    std::string dir = make_temp_dir();
    std::string db = dir + "/app.db";
    exec_sql(db, "PRAGMA journal_mode=WAL; CREATE TABLE keep(v TEXT); INSERT INTO keep VALUES ('x');");
    kill_writer_during(db, "INSERT INTO keep VALUES ('app'); COMMIT;");
    ASSERT_GT(read_file(db + "-wal").size(), 32u) << "no frames in the -wal";
    ASSERT_EQ(unlink((db + "-shm").c_str()), 0);

    RunResult r = run_tool({db});
    EXPECT_EQ(r.out, TABLE_ABSENT_LINE);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(exists(db + "-shm")) << "the run's own -shm stayed";
    EXPECT_FALSE(exists(db + "-wal"));
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM keep WHERE v = 'app'"), 1);
    remove_tree(dir);
}

}  // namespace
