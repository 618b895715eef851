// What the kernel or a sandbox can do to a run besides handing it a hostile file: refuse
// a system call the way Android's app filter does (SIGSYS, SECCOMP_RET_TRAP), stop a
// write at a file-size limit (SIGXFSZ), close the reading end of standard output
// (SIGPIPE), leave descriptors 0-2 closed, or hand it a database beyond 2 GiB. Each must end
// with the ordinary outcome, the database whole.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

const char SCHEMA[] =
    "CREATE TABLE task_record(id INTEGER PRIMARY KEY, title TEXT, n INTEGER);"
    "CREATE INDEX task_record_n ON task_record(n);"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000)"
    " INSERT INTO task_record(title, n) SELECT printf('task %d', x), x FROM c;"
    "CREATE TABLE keep(v TEXT);"
    "INSERT INTO keep VALUES ('x'), ('y');";

// Every row still there, the other table too, and the file sound.
void expect_whole(const std::string &db)
{
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 2000);
    EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
}

// The tool's own status call, under this processor's name (the filter is built for the
// processor of this test program, which is the tool's wherever this test runs).
#if defined(__arm__) || defined(__i386__)
const char STATUS_CALL[] = "fstatat64";
#else
const char STATUS_CALL[] = "newfstatat";
#endif

TEST(Sandbox, RefusedSystemCallEndsWithTheFailedLine)
{
    if (!tool_runs_natively())
        GTEST_SKIP() << "a seccomp filter would trap the emulator's or tracer's own calls";
    struct {
        const char *name;
        std::vector<std::string> trapped;
        std::string line;
        bool made_before_main = false;  // also by a sanitizer runtime's start-up
        bool cleared = false;           // the run does without the call and clears
        std::vector<int> blocked = {};  // signals the caller had blocked
    } cases[] = {
        // The journal cannot be made durable: COMMIT fails before the database is written.
        {"fsync and fdatasync", {"fsync", "fdatasync"}, failed_line("commit_failed", 10)},
        // Nothing can be written at all: the DELETE fails at its first journal write.
        {"pwrite64", {"pwrite64"}, failed_line("delete_failed", 10)},
        // The tool's own status call: refused before anything is opened.
        {STATUS_CALL, {STATUS_CALL}, failed_line("stat_failed", 14), true},
        // A blocked SIGSYS raised by the filter would kill the run at once.
        {"pwrite64, SIGSYS blocked", {"pwrite64"}, failed_line("delete_failed", 10), false,
         false, {SIGSYS}},
        // Signals cannot be held: the SIGSYS handler comes first, so the refusal is an
        // answer, not a death, and the run goes on without the hold.
        {"rt_sigprocmask", {"rt_sigprocmask"}, cleared_line(2000), true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
#ifdef TRC_TOOL_SANITIZED
        // AddressSanitizer's start-up makes this call before the tool's handler exists.
        if (c.made_before_main && tool_path() == TRC_BUILT_TOOL)
            continue;
#endif
        std::string dir = make_temp_dir();
        std::string db = dir + "/db";
        exec_sql(db, SCHEMA);
        auto before = snapshot_dir(dir);
        RunOptions opt;
        opt.trap_syscalls = c.trapped;
        opt.blocked_signals = c.blocked;
        RunResult r = run_tool({db}, opt);
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(r.err, "");
        if (c.cleared) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
            EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
            EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(snapshot_dir(dir) == before) << "files changed, created or deleted";
            expect_whole(db);
        }
        remove_tree(dir);
    }
}

TEST(Sandbox, FileSizeLimitIsAnIoErrorNotADeath)
{
    // As under `ulimit -f 1`: the first journal write past 1024 bytes raises SIGXFSZ,
    // which kills a process that has not ignored it and leaves a partial journal.
    std::string dir = make_temp_dir();
    std::string db = dir + "/db";
    exec_sql(db, SCHEMA);
    auto before = snapshot_dir(dir);
    RunOptions opt;
    opt.fsize_limit = 1024;
    RunResult r = run_tool({db}, opt);
    EXPECT_EQ(r.out, failed_line("delete_failed", 10));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(snapshot_dir(dir) == before) << "files changed, created or deleted";
    expect_whole(db);
    remove_tree(dir);
}

TEST(Sandbox, OutputNobodyReadsKeepsTheTrueExitStatus)
{
    // The line is written after the COMMIT; a reader that has gone must not turn a
    // cleared database into a death by SIGPIPE.
    std::string dir = make_temp_dir();
    std::string db = dir + "/db";
    exec_sql(db, SCHEMA);
    RunOptions opt;
    opt.stdout_reader_gone = true;
    RunResult r = run_tool({db}, opt);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
    EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
    remove_tree(dir);
}

TEST(Sandbox, ClosedStandardInputIsNoObstacle)
{
    // SQLite will not use descriptors 0-2 for a database file; with one of them closed
    // it would otherwise reach for /dev/null, which the tool opens for it up front.
    std::string dir = make_temp_dir();
    std::string db = dir + "/db";
    exec_sql(db, SCHEMA);
    RunOptions opt;
    opt.close_stdin = true;
    RunResult r = run_tool({db}, opt);
    EXPECT_EQ(r.out, cleared_line(2000));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
    remove_tree(dir);
}

// Started with standard output, or all three standard descriptors, closed: the first
// files the run opens (the directories of the path, the database, its journal) would take
// those numbers, and the line would be written into the database or its journal. The tool
// fills them with /dev/null first. The run clears the file, and nothing else in the
// directory appears or changes; the database is sound and keeps its other rows. The path's
// depth decides which descriptor the held directory ends on, so both parities are run.
TEST(Sandbox, ClosedStandardDescriptorsTakeNothing)
{
    struct {
        const char *name;
        std::vector<int> closed;
        const char *sub;      // directories between the test's directory and the file
        const char *journal;  // journal mode
    } cases[] = {
        {"stdout closed", {1}, "", "DELETE"},
        {"stdout closed, one level deeper", {1}, "a/", "DELETE"},
        {"stdout closed, WAL", {1}, "", "WAL"},
        {"all three closed", {0, 1, 2}, "", "DELETE"},
        {"all three closed, one level deeper", {0, 1, 2}, "a/", "DELETE"},
        {"all three closed, WAL", {0, 1, 2}, "a/", "WAL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        std::string home = dir + "/" + c.sub;
        if (*c.sub != '\0') {
            ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        }
        std::string db = home + "db";
        exec_sql(db, std::string("PRAGMA journal_mode=") + c.journal + ";" + SCHEMA);
        auto before = snapshot_dir(home);
        ASSERT_EQ(before.size(), 1u) << "the fixture left a companion";
        RunOptions opt;
        opt.close_fds = c.closed;
        RunResult r = run_tool({db}, opt);
        EXPECT_EQ(r.out, "");  // standard output was closed: the line went to /dev/null
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        auto after = snapshot_dir(home);
        EXPECT_EQ(after.size(), 1u) << "a file appeared beside the database";
        EXPECT_EQ(after.count("db"), 1u);
        EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
        EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
        EXPECT_EQ(read_file(db).find("TASK_RECORD_CLEAR"), std::string::npos)
            << "the line went into the database";
        remove_tree(dir);
    }
}

TEST(LargeFiles, DatabaseBeyond2GiBIsCleared)
{
    // Zero-filled blobs stored ahead of task_record push the file past 2^31 bytes, where
    // a 32-bit file size would make the status call fail with EOVERFLOW.
    std::string dir = make_temp_dir();
    std::string db = dir + "/big.db";
    exec_sql(db,
             "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
             "CREATE TABLE filler(b);"
             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2100)"
             " INSERT INTO filler SELECT zeroblob(1048576) FROM c;" +
                 std::string(SCHEMA));
    struct stat st;
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 2147483648LL);
    RunResult r = run_tool({db});
    EXPECT_EQ(r.out, cleared_line(2000));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM filler"), 2100);
    EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
    remove_tree(dir);
}

}  // namespace
