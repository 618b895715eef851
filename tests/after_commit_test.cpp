// Signals the run raises in itself, through the test-only build. A signal after COMMIT: the
// commit stands, so whatever the signal (a fault that ends the
// run at once, a request to stop that waits for its end), the line is the cleared one with
// its count and exit status 0. The test-only build sends the signal as the checkpoint
// after COMMIT starts, where no fixture can make one land reliably.
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

TEST(AfterCommit, ASignalDuringTheCheckpointGivesTheClearedLine)
{
    if (!launcher().empty())
        GTEST_SKIP() << "the seam build is a host binary; it does not run under a launcher";
    struct {
        const char *name;
        int sig;
        bool fault;  // handled by the sanitizers in their build
    } signals[] = {
        {"SIGBUS", SIGBUS, true},   {"SIGSEGV", SIGSEGV, true}, {"SIGABRT", SIGABRT, false},
        {"SIGTERM", SIGTERM, false}, {"35", 35, false},
    };
    for (bool wal : {true, false}) {
        for (const auto &s : signals) {
            SCOPED_TRACE(std::string(s.name) + (wal ? " WAL" : " rollback journal"));
#ifdef TRC_TOOL_SANITIZED
            if (s.fault)
                continue;
#endif
            std::string dir = make_temp_dir();
            std::string db = dir + "/db";
            exec_sql(db, std::string(wal ? "PRAGMA journal_mode=WAL;" : "") +
                             "CREATE TABLE task_record(id INTEGER PRIMARY KEY, name TEXT);"
                             "INSERT INTO task_record(name) VALUES ('a'), ('b'), ('c');"
                             "CREATE TABLE keep(v TEXT);"
                             "INSERT INTO keep VALUES ('x'), ('y');");
            RunOptions opt;
            opt.tool = TRC_SEAM_TOOL;
            opt.env = {{"TRC_SEAM", "signal-at-checkpoint:" + std::to_string(s.sig)}};
            RunResult r = run_tool({db}, opt);
            EXPECT_EQ(r.out, cleared_line(3));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
            EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
            EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
            remove_tree(dir);
        }
    }
}

// A fault's signal the run raises in itself, as abort() does with tgkill when the C library
// finds its heap damaged, is the run's own fault, not a request from another process: it
// ends the run at once with the fault's code, here while the DELETE is about to run.
TEST(OwnSignals, ASignalTheRunRaisesInItselfKeepsItsFaultsCode)
{
    if (!launcher().empty())
        GTEST_SKIP() << "the seam build is a host binary; it does not run under a launcher";
    struct {
        const char *name;
        int sig;
        int rc;
        bool memory;  // handled by the sanitizers in their build
    } signals[] = {
        {"SIGABRT", SIGABRT, 2, false}, {"SIGILL", SIGILL, 2, false},
        {"SIGFPE", SIGFPE, 2, true},    {"SIGTRAP", SIGTRAP, 2, false},
        {"SIGSEGV", SIGSEGV, 11, true}, {"SIGBUS", SIGBUS, 10, true},
        {"SIGTERM", SIGTERM, 9, false},
    };
    for (const auto &s : signals) {
        SCOPED_TRACE(s.name);
#ifdef TRC_TOOL_SANITIZED
        if (s.memory)
            continue;
#endif
        std::string dir = make_temp_dir();
        std::string db = dir + "/db";
        exec_sql(db, "CREATE TABLE task_record(id INTEGER PRIMARY KEY, name TEXT);"
                     "INSERT INTO task_record(name) VALUES ('a'), ('b'), ('c');"
                     "CREATE TABLE keep(v TEXT);"
                     "INSERT INTO keep VALUES ('x'), ('y');");
        RunOptions opt;
        opt.tool = TRC_SEAM_TOOL;
        opt.env = {{"TRC_SEAM", "raise:" + std::to_string(s.sig) + ":DELETE FROM main.task_record"}};
        RunResult r = run_tool({db}, opt);
        EXPECT_EQ(r.out, failed_line("delete_failed", s.rc));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 3);
        EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
        remove_tree(dir);
    }
}

}  // namespace
