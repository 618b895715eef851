// Signals, whatever the caller's process set-up: every signal whose default would end the
// process ends the run with its line; the stop keys never stop a run; signals the caller
// blocked across exec are answered, one sent before the tool even started included; a
// fault the caller blocked still ends the run with its line.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "sqlite3.h"

namespace {

const char SCHEMA[] =
    "PRAGMA journal_mode=DELETE;"
    "CREATE TABLE task_record(id INTEGER PRIMARY KEY, name TEXT);"
    "CREATE INDEX task_record_name ON task_record(name);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
    " INSERT INTO task_record(name) SELECT printf('task %05d', i) FROM n;"
    "CREATE TABLE keep(v TEXT);"
    "INSERT INTO keep VALUES ('x'), ('y');";

// Another connection holding the write lock: the run waits for it in BEGIN IMMEDIATE
// (up to 5 s) with nothing of its own written yet.
struct LockHolder {
    sqlite3 *db = nullptr;
    explicit LockHolder(const std::string &path)
    {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void release()
    {
        if (db != nullptr)
            sqlite3_close(db);  // rolls the empty transaction back
        db = nullptr;
    }
    ~LockHolder() { release(); }
};

void expect_unchanged(const std::string &db, const std::string &before)
{
    EXPECT_TRUE(read_file(db) == before) << "database bytes changed";
    EXPECT_FALSE(exists(db + "-journal"));
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 500);
    EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
}

// The sanitizer build leaves SIGSEGV and SIGBUS to the sanitizers, and AddressSanitizer
// also takes SIGFPE: they report on standard error.
bool sanitizers_take(int sig)
{
#ifdef TRC_TOOL_SANITIZED
    return tool_path() == TRC_BUILT_TOOL && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE);
#else
    (void)sig;
    return false;
#endif
}

// Under qemu's user-mode emulation the signal reaches qemu, a glibc program, first: the
// C library there keeps 32 and 33 for its threads (32 kills qemu, 33 never reaches the
// tool). On a device the kernel delivers them to the tool itself.
bool emulator_keeps(int sig)
{
    return !tool_runs_natively() && (sig == 32 || sig == 33);
}

// A signal sent to the process the harness started reaches the tool with no launcher, a
// native one (it executes the tool in its own process), or qemu, which emulates the tool
// in its own process and keeps the signal mask for it. A tracer's launcher is another
// story: strace runs the tool as its child, and a launcher script takes a signal sent
// before it has executed the emulator.
bool signals_reach_the_tool()
{
    std::vector<std::string> l = launcher();
    if (l.empty() || tool_runs_natively())
        return true;
    std::string first = l[0].substr(l[0].find_last_of('/') + 1);
    return first.rfind("qemu-", 0) == 0 && l.size() == 1;
}

// Each signal 1 s into a run that waits for the write lock: the run ends at once with the
// line of the stage it was in, its sqlite_rc telling the kind of signal, and the file as
// it was. Before, all but the ten listed requests to stop and the two faults killed the
// run without a line.
TEST(Signals, EverySignalThatWouldEndTheRunEndsItWithItsLine)
{
    if (!signals_reach_the_tool())
        GTEST_SKIP() << "the launcher, not the tool, would take the signal";
    struct {
        const char *name;
        int sig;
        int rc;
    } cases[] = {
        // Requests to stop, whoever sends them: 9.
        {"SIGTERM", SIGTERM, 9},
        {"SIGPWR", SIGPWR, 9},
        {"SIGSTKFLT", SIGSTKFLT, 9},
        {"SIGIO", SIGIO, 9},
        // The real-time signals, those the C libraries keep for their threads included;
        // Android's debugger asks for a backtrace with SIGRTMIN+3 of bionic (35).
        {"32", 32, 9},
        {"33", 33, 9},
        {"34", 34, 9},
        {"35", 35, 9},
        {"SIGRTMAX", 64, 9},
        // A fault's signal sent by another process is a request too, not a fault of the
        // run's: 9, where a real one gives 2, 11 or 10.
        {"SIGTRAP", SIGTRAP, 9},
        {"SIGABRT", SIGABRT, 9},
        {"SIGILL", SIGILL, 9},
        {"SIGFPE", SIGFPE, 9},
        {"SIGSEGV", SIGSEGV, 9},
        {"SIGBUS", SIGBUS, 9},
    };
    std::string dir = make_temp_dir();
    std::string db = dir + "/db";
    exec_sql(db, SCHEMA);
    std::string before = read_file(db);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (sanitizers_take(c.sig) || emulator_keeps(c.sig))
            continue;
        LockHolder holder(db);
        RunOptions opt;
        opt.signal = c.sig;
        opt.signal_after_ms = static_cast<int>(1000 * time_scale());
        RunResult r = run_tool({db}, opt);
        holder.release();
        EXPECT_EQ(r.out, failed_line("begin_failed", c.rc));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        expect_unchanged(db, before);
    }
    remove_tree(dir);
}

// ^Z (SIGTSTP), and SIGTTIN and SIGTTOU for a background job, would stop the run, with
// the write lock held if it came mid-transaction, until someone continued it. They are
// ignored: the run goes on and ends by itself.
TEST(Signals, StopKeysDoNotStopTheRun)
{
    if (!signals_reach_the_tool())
        GTEST_SKIP() << "the launcher, not the tool, would take the signal";
    const int signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
    for (int sig : signals) {
        SCOPED_TRACE(sig);
        std::string dir = make_temp_dir();
        std::string db = dir + "/db";
        exec_sql(db, SCHEMA);
        LockHolder holder(db);
        RunOptions opt;
        opt.signal = sig;
        opt.signal_after_ms = static_cast<int>(300 * time_scale());
        // The lock goes once the signal has had its effect; a stopped run never ends.
        opt.during_after_ms = static_cast<int>(800 * time_scale());
        opt.during = [&] { holder.release(); };
        opt.kill_after_ms = static_cast<int>(8000 * time_scale());
        RunResult r = run_tool({db}, opt);
        EXPECT_EQ(r.out, cleared_line(500));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
        EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
        remove_tree(dir);
    }
}

// A caller that blocked signals before exec: the run unblocks every one it answers with a
// line once its handlers are in place. A request sent before the tool was even executed
// then ends the run as soon as it can tell the line (the database was not opened), and
// one during the run ends it with its stage's line rather than never.
TEST(Signals, SignalsTheCallerBlockedAreAnswered)
{
    if (!signals_reach_the_tool())
        GTEST_SKIP() << "the launcher, not the tool, would take the signal";
    struct {
        const char *name;
        int after_ms;  // 0: as soon as fork() has returned, before exec
        const char *reason;
    } cases[] = {
        {"before exec", 0, "open_failed"},
        {"waiting for the lock", 1000, "begin_failed"},
    };
    std::string dir = make_temp_dir();
    std::string db = dir + "/db";
    exec_sql(db, SCHEMA);
    std::string before = read_file(db);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LockHolder holder(db);
        RunOptions opt;
        opt.blocked_signals = {SIGTERM, SIGINT, SIGHUP, SIGRTMIN};
        opt.signal = SIGTERM;
        opt.signal_after_ms = static_cast<int>(c.after_ms * time_scale());
        RunResult r = run_tool({db}, opt);
        holder.release();
        EXPECT_EQ(r.out, failed_line(c.reason, 9));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        expect_unchanged(db, before);
    }
    remove_tree(dir);
}

// A fault the caller had blocked: the kernel forces a blocked synchronous signal back to
// its default and kills, so the run unblocks its handled faults. A tree deeper than the
// stack (SIGSEGV) and a sandbox that traps fsync (SIGSYS) each end with their line.
TEST(Signals, FaultsTheCallerBlockedStillEndWithTheLine)
{
    const std::vector<int> all_faults = {SIGSEGV, SIGBUS, SIGSYS, SIGILL, SIGFPE, SIGABRT};
    {
        SCOPED_TRACE("tree deeper than the stack, SIGSEGV blocked");
        if (!sanitizers_take(SIGSEGV)) {
            std::string dir = make_temp_dir();
            std::string db = deep_tree_db(dir, "task_record", 9000);
            RunOptions opt;
            opt.stack_limit = SMALL_STACK;
            opt.blocked_signals = all_faults;
            RunResult r = run_tool({db}, opt);
            EXPECT_EQ(r.out, failed_line("delete_failed", 11));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
            remove_tree(dir);
        }
    }
    {
        SCOPED_TRACE("fsync trapped by the sandbox, SIGSYS blocked");
        if (tool_runs_natively()) {
            std::string dir = make_temp_dir();
            std::string db = dir + "/db";
            exec_sql(db, SCHEMA);
            std::string before = read_file(db);
            RunOptions opt;
            opt.trap_syscalls = {"fsync", "fdatasync"};
            opt.blocked_signals = all_faults;
            RunResult r = run_tool({db}, opt);
            EXPECT_EQ(r.out, failed_line("commit_failed", 10));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 1);
            expect_unchanged(db, before);
            remove_tree(dir);
        }
    }
}

}  // namespace
