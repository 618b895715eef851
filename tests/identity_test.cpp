// The connection must hold the file that was vetted, and every file SQLite opens beside
// it must be a plain file. Attacks as a racing or planting process would make them:
// files exchanged around the open, and FIFOs, devices, directories and links placed
// where the rollback journal, the WAL or its shared memory belong. After each refusal
// the directory must be exactly as before: nothing created, deleted or changed.
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

const char SCHEMA[] =
    "CREATE TABLE task_record(id INTEGER PRIMARY KEY, name TEXT);"
    "INSERT INTO task_record(name) VALUES ('a'), ('b'), ('c');"
    "CREATE TABLE keep(v TEXT);"
    "INSERT INTO keep VALUES ('x'), ('y');";

// a.db, the file named on the command line, in the given journal mode.
std::string make_db(const std::string &dir, const std::string &name, const char *journal_mode)
{
    std::string path = dir + "/" + name;
    exec_sql(path, std::string("PRAGMA journal_mode=") + journal_mode + ";" + SCHEMA);
    return path;
}


TEST(Identity, ConnectionHoldingAnotherFileIsRefused)
{
    if (swap_tool_path().empty())
        GTEST_SKIP() << "no exchange build of the tool for this target";
    const char *BEFORE = "TRC_EXCHANGE_BEFORE_OPEN", *AFTER = "TRC_EXCHANGE_AFTER_OPEN",
               *AGAIN = "TRC_EXCHANGE_AFTER_CHECKS";
    struct {
        const char *name;
        const char *journal_mode;
        std::vector<const char *> exchanges;
    } cases[] = {
        // The path names the vetted file at both status checks; the connection holds the
        // other one.
        {"exchanged before the open, back after it", "delete", {BEFORE, AFTER}},
        {"exchanged before the open, back after it, WAL", "wal", {BEFORE, AFTER}},
        // ...and the other file put in place again before the transaction, so that the
        // path and the descriptor agree from then on.
        {"exchanged three times", "delete", {BEFORE, AFTER, AGAIN}},
        {"exchanged three times, WAL", "wal", {BEFORE, AFTER, AGAIN}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        std::string a = make_db(dir, "a.db", c.journal_mode);
        std::string b = make_db(dir, "b.db", c.journal_mode);
        exec_sql(b, "INSERT INTO keep VALUES ('only in b')");
        auto before = snapshot_dir(dir);

        RunOptions opt;
        opt.tool = swap_tool_path();
        for (const char *point : c.exchanges)
            opt.env.push_back({point, b});
        RunResult r = run_tool({a}, opt);
        EXPECT_EQ(r.out, failed_line("database_identity_changed", 14));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(snapshot_dir(dir) == before) << "files changed, created or deleted";
        remove_tree(dir);
    }
}

TEST(Identity, FileReplacedAfterTheChecksIsNeverCommittedTo)
{
    if (swap_tool_path().empty())
        GTEST_SKIP() << "no exchange build of the tool for this target";
    // Another database takes the name once the checks have passed, as an attacker's
    // exchange or an application's save-by-rename would do it. The connection still holds
    // the vetted file, but its journal or WAL is found by name beside the other one.
    struct {
        const char *journal_mode;
        std::string line;
    } cases[] = {
        // SQLite notices the moved file itself at the first write.
        {"delete", failed_line("delete_failed", 8)},
        // In WAL mode only the tool's own check before COMMIT stands in the way.
        {"wal", failed_line("database_identity_changed", 14)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.journal_mode);
        std::string dir = make_temp_dir();
        std::string a = make_db(dir, "a.db", c.journal_mode);
        std::string b = dir + "/b.db";
        exec_sql(b, std::string("PRAGMA journal_mode=") + c.journal_mode +
                        "; CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES ('n1'), ('n2');"
                        "CREATE TABLE task_record(id INTEGER PRIMARY KEY);"
                        "INSERT INTO task_record VALUES (1);");
        std::string a_bytes = read_file(a), b_bytes = read_file(b);

        RunOptions opt;
        opt.tool = swap_tool_path();
        opt.env.push_back({"TRC_EXCHANGE_AFTER_CHECKS", b});
        RunResult r = run_tool({a}, opt);
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        // Exchanged: the vetted file is now b.db, the other one a.db. Neither changed, and
        // no WAL frame waits beside the other file for its next reader to replay.
        EXPECT_TRUE(read_file(b) == a_bytes) << "the vetted file changed";
        EXPECT_TRUE(read_file(a) == b_bytes) << "the other file changed";
        EXPECT_EQ(read_file(a + "-wal").size(), 0u) << "frames left in the other file's WAL";
        EXPECT_EQ(query_text(a, "SELECT group_concat(t) FROM notes"), "n1,n2");
        EXPECT_EQ(query_int(a, "SELECT count(*) FROM task_record"), 1);
        EXPECT_EQ(query_int(b, "SELECT count(*) FROM task_record"), 3);
        EXPECT_EQ(query_text(b, "SELECT group_concat(v) FROM keep"), "x,y");
        remove_tree(dir);
    }
}

TEST(Identity, CommitLandsInTheVettedFileWhenTheNameMovesRightAfter)
{
    if (swap_tool_path().empty())
        GTEST_SKIP() << "no exchange build of the tool for this target";
    // In WAL mode a commit first sits in the WAL, found by name. Exchanged right after the
    // COMMIT, the name belongs to the other file: the frames must reach the vetted file
    // and leave nothing in that WAL for the other file's next reader to replay.
    std::string dir = make_temp_dir();
    std::string a = make_db(dir, "a.db", "wal");
    std::string b = dir + "/b.db";
    exec_sql(b, "PRAGMA journal_mode=wal; CREATE TABLE notes(t TEXT);"
                "INSERT INTO notes VALUES ('n1'), ('n2');");
    std::string b_bytes = read_file(b);
    RunOptions opt;
    opt.tool = swap_tool_path();
    opt.env.push_back({"TRC_EXCHANGE_AFTER_COMMIT", b});
    RunResult r = run_tool({a}, opt);
    EXPECT_EQ(r.out, cleared_line(3));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Exchanged: the vetted, cleared file is b.db now; a.db is the other one, unchanged.
    EXPECT_EQ(query_int(b, "SELECT count(*) FROM task_record"), 0);
    EXPECT_EQ(query_text(b, "SELECT group_concat(v) FROM keep"), "x,y");
    EXPECT_EQ(read_file(a + "-wal").size(), 0u) << "frames left in the other file's WAL";
    EXPECT_TRUE(read_file(a) == b_bytes) << "the other file changed";
    EXPECT_EQ(query_text(a, "SELECT group_concat(t) FROM notes"), "n1,n2");
    EXPECT_EQ(query_text(a, "PRAGMA integrity_check"), "ok");
    remove_tree(dir);
}

TEST(Identity, JournalRemovedByAnotherProcessDuringCommitStillCommits)
{
    if (swap_tool_path().empty())
        GTEST_SKIP() << "no exchange build of the tool for this target";
    // The journal's name removed just before COMMIT: SQLite writes and syncs the database
    // through the descriptors it holds, then cannot delete the journal. Nothing is left to
    // roll back with, so the commit stands and the line must say so.
    std::string dir = make_temp_dir();
    std::string a = make_db(dir, "a.db", "delete");
    RunOptions opt;
    opt.tool = swap_tool_path();
    opt.env.push_back({"TRC_UNLINK_BEFORE_COMMIT", a + "-journal"});
    RunResult r = run_tool({a}, opt);
    EXPECT_EQ(r.out, cleared_line(3));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(exists(a + "-journal"));
    EXPECT_EQ(query_int(a, "SELECT count(*) FROM task_record"), 0);
    EXPECT_EQ(query_text(a, "SELECT group_concat(v) FROM keep"), "x,y");
    EXPECT_EQ(query_text(a, "PRAGMA integrity_check"), "ok");
    remove_tree(dir);
}

TEST(Identity, InheritedDescriptorOnAnotherDatabaseIsNotTheConnection)
{
    // Whoever starts the tool may leave descriptors open across exec, even on other
    // databases; they must neither be taken for the connection's file nor touched.
    std::string dir = make_temp_dir();
    std::string a = make_db(dir, "a.db", "delete");
    std::string b = make_db(dir, "b.db", "delete");
    std::string b_before = read_file(b);
    int inherited = open(b.c_str(), O_RDWR);  // no O_CLOEXEC: the tool gets it
    ASSERT_GE(inherited, 0);
    RunResult r = run_tool({a});
    close(inherited);
    EXPECT_EQ(r.out, cleared_line(3));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(query_int(a, "SELECT count(*) FROM task_record"), 0);
    EXPECT_EQ(query_text(a, "SELECT group_concat(v) FROM keep"), "x,y");
    EXPECT_TRUE(read_file(b) == b_before) << "the inherited database changed";
    remove_tree(dir);
}

TEST(Companions, OnlyPlainFilesAreOpenedBesideTheDatabase)
{
    struct {
        const char *name;
        const char *journal_mode;
        std::function<void(const std::string &dir)> plant;
    } cases[] = {
        // Opening a FIFO blocks until a writer comes, with the shared lock held.
        {"FIFO as the rollback journal", "delete",
         [](const std::string &d) { ASSERT_EQ(mkfifo((d + "/a.db-journal").c_str(), 0600), 0); }},
        {"FIFO as the WAL beside a rollback-journal database", "delete",
         [](const std::string &d) { ASSERT_EQ(mkfifo((d + "/a.db-wal").c_str(), 0600), 0); }},
        {"FIFO as the WAL of a WAL database", "wal",
         [](const std::string &d) { ASSERT_EQ(mkfifo((d + "/a.db-wal").c_str(), 0600), 0); }},
        {"directory as the shared-memory file", "wal",
         [](const std::string &d) { ASSERT_EQ(mkdir((d + "/a.db-shm").c_str(), 0700), 0); }},
        {"character device as the WAL", "wal",
         [](const std::string &d) {
             ASSERT_EQ(mknod((d + "/a.db-wal").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
         }},
        // A journal is written and truncated: through a link that would be another file.
        {"symbolic link as the journal", "delete",
         [](const std::string &d) {
             write_file(d + "/victim", std::string(4096, 'v'));
             ASSERT_EQ(symlink("victim", (d + "/a.db-journal").c_str()), 0);
         }},
        {"hard link as the journal", "delete",
         [](const std::string &d) {
             write_file(d + "/victim", std::string(4096, 'v'));
             ASSERT_EQ(link((d + "/victim").c_str(), (d + "/a.db-journal").c_str()), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        std::string a = make_db(dir, "a.db", c.journal_mode);
        c.plant(dir);
        auto before = snapshot_dir(dir);
        RunOptions opt;
        opt.kill_after_ms = 20000;  // far beyond the 5 s busy timeout: a hang is a failure
        RunResult r = run_tool({a}, opt);
        EXPECT_EQ(r.out, failed_line("invalid_database_file", 14));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(snapshot_dir(dir) == before) << "files changed, created or deleted";
        remove_tree(dir);
    }
}

TEST(Companions, HardLinkPlantedAfterTheLookIsNeverWritten)
{
    if (swap_tool_path().empty())
        GTEST_SKIP() << "no exchange build of the tool for this target";
    // A second name for some other file, planted where SQLite will open the journal
    // (rollback mode: first looked at as a possible hot journal when the transaction
    // begins) or the WAL index (WAL mode) once the tool has looked: SQLite would write a
    // journal or its index into that file.
    // The other file may be the database itself: its journal or WAL written over it.
    struct {
        const char *journal_mode;
        const char *companion;
        bool to_database;
    } cases[] = {
        {"delete", "-journal", false},
        {"wal", "-shm", false},
        {"delete", "-journal", true},
        {"wal", "-wal", true},
        {"wal", "-shm", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.companion) + (c.to_database ? " to the database" : ""));
        std::string dir = make_temp_dir();
        std::string a = make_db(dir, "a.db", c.journal_mode);
        std::string victim = dir + "/victim";
        write_file(victim, std::string(4096, 'v'));
        std::string a_bytes = read_file(a);
        RunOptions opt;
        opt.tool = swap_tool_path();
        opt.env.push_back({"TRC_LINK_TARGET", c.to_database ? a : victim});
        opt.env.push_back({"TRC_LINK_NAME", a + c.companion});
        RunResult r = run_tool({a}, opt);
        EXPECT_EQ(r.out, failed_line("begin_failed", 14));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(read_file(victim) == std::string(4096, 'v')) << "the linked file changed";
        EXPECT_TRUE(read_file(a) == a_bytes) << "database changed";
        remove_tree(dir);
    }
}

TEST(Companions, FifoPlantedAfterTheLookIsNeverOpened)
{
    if (swap_tool_path().empty())
        GTEST_SKIP() << "no exchange build of the tool for this target";
    // Planted between the tool's look at the companions and SQLite's first use of the
    // journal: only the file layer's own open stands in the way.
    std::string dir = make_temp_dir();
    std::string a = make_db(dir, "a.db", "delete");
    std::string fifo = dir + "/a.db-journal";
    std::string a_before = read_file(a);
    RunOptions opt;
    opt.tool = swap_tool_path();
    opt.env.push_back({"TRC_PLANT_FIFO", fifo});
    opt.kill_after_ms = 20000;
    RunResult r = run_tool({a}, opt);
    EXPECT_EQ(r.out, failed_line("begin_failed", 14));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(a) == a_before) << "database changed";
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0) << "the FIFO was deleted";
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(exists(dir + "/a.db-wal"));
    remove_tree(dir);
}

}  // namespace
