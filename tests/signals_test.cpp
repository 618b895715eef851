// Signals, whatever the caller's process set-up: every signal whose default would end the
// process ends the run with its line; the stop keys never stop a run; signals the caller
// blocked across exec are answered, one sent before the tool even started included; a
// fault the caller blocked still ends the run with its line; a fault's signal sent by
// another process while the line is written waits, as a request to stop does.
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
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

// Under qemu's user-mode emulation (7.2, Debian 12), a SIGSEGV, SIGILL or SIGFPE another
// process sends, whose handler in the tool returns (a request held), ends the emulated
// process by SIGSEGV: for the ARM and 32-bit x86 builds wherever it lands, and for the
// x86_64 build when it was blocked before exec. The same x86_64 executable passes natively,
// and a small program whose handler returns passes under the same qemu, so it is the
// emulation of the tool's set-up, not the tool; on a device the kernel delivers these to
// the tool itself (scripts/vm-check.sh runs the suite natively on ARM and x86 kernels).
bool emulator_loses_a_returning_fault(int sig)
{
    return !tool_runs_natively() && (sig == SIGSEGV || sig == SIGILL || sig == SIGFPE);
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
        int sig;
        int after_ms;  // 0: as soon as fork() has returned, before exec
        const char *reason;
    } cases[] = {
        {"SIGTERM before exec", SIGTERM, 0, "open_failed"},
        {"SIGTERM waiting for the lock", SIGTERM, 1000, "begin_failed"},
        // A fault's signal sent before exec reaches the handler as soon as the run unblocks
        // it, while requests are still held: noted, and answered when the hold ends.
        {"SIGSEGV before exec", SIGSEGV, 0, "open_failed"},
        {"SIGABRT before exec", SIGABRT, 0, "open_failed"},
    };
    std::string dir = make_temp_dir();
    std::string db = dir + "/db";
    exec_sql(db, SCHEMA);
    std::string before = read_file(db);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LockHolder holder(db);
        RunOptions opt;
        if (sanitizers_take(c.sig) || emulator_loses_a_returning_fault(c.sig))
            continue;
        opt.blocked_signals = {SIGTERM, SIGINT, SIGHUP, SIGRTMIN, SIGSEGV, SIGABRT};
        opt.signal = c.sig;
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
            EXPECT_EQ(r.out, failed_line("verify_failed", 11));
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

// What a run wrote before it ended, and how it ended.
struct Held {
    bool stopped = false;  // the run stopped itself where its line waits for room
    std::string out, err;
    int status = -1;  // exit status, or 128 + signal
};

// Everything left in fd until its last writer closes it.
std::string read_all(int fd)
{
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        all.append(buf, static_cast<size_t>(n));
    return all;
}

// Runs the test-only build on db with standard output a pipe filled to the brim and read
// by nobody, so the line has to wait for room. The run stops itself as that wait begins;
// then sig is sent (by this process, another one to the run), the run continued, and the
// pipe read to its end, which lets the line through. *filler is what the pipe held before.
Held signal_while_line_waits(const std::string &db, int sig, std::string *filler)
{
    Held h;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return h;
    fcntl(out[1], F_SETFL, O_NONBLOCK);
    std::string dots(4096, '.');
    for (ssize_t n; (n = write(out[1], dots.data(), dots.size())) > 0;)
        filler->append(dots, 0, static_cast<size_t>(n));
    fcntl(out[1], F_SETFL, 0);
    std::vector<std::string> argv = launcher();
    argv.push_back(swap_tool_path());
    argv.push_back(db);
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        setenv("TRC_STOP_AT_LINE_WAIT", "1", 1);
        signal(SIGPIPE, SIG_DFL);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    int ws = 0;
    if (waitpid(pid, &ws, WUNTRACED) == pid && WIFSTOPPED(ws)) {
        h.stopped = true;
        // Pending before the run goes on, the signal is delivered as it resumes: before
        // the wait for room, with the pipe still full.
        kill(pid, sig);
        kill(pid, SIGCONT);
    }
    // Read only now, to the end: the room the line waited for.
    h.out = read_all(out[0]);
    h.err = read_all(err[0]);
    if (h.stopped)
        waitpid(pid, &ws, 0);
    close(out[0]);
    close(err[0]);
    h.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : -1;
    return h;
}

// A fault's signal sent with kill (another process: si_code SI_USER) while the line
// waits for room in a full pipe is a request to stop, held there as SIGTERM is: the line
// goes out whole once the pipe is read, with its exit status. Before, SIGABRT then ended
// the run by the signal: the table cleared, no line, no 0/1 status.
TEST(Signals, AFaultsSignalFromAnotherProcessWaitsForTheLine)
{
    if (!signals_reach_the_tool())
        GTEST_SKIP() << "the launcher, not the tool, would take the signal";
    if (swap_tool_path().empty())
        GTEST_SKIP() << "no test-only build for this launcher";
    struct {
        const char *name;
        const char *fixture;  // SCHEMA, or bytes too short to be a database
        std::string line;
        int status;
    } runs[] = {
        {"cleared", nullptr, cleared_line(500), 0},
        {"refused", "not a database", failed_line("invalid_database_file", 14), 1},
    };
    const struct {
        const char *name;
        int sig;
    } signals[] = {
        {"SIGABRT", SIGABRT}, {"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS}, {"SIGILL", SIGILL},
        {"SIGFPE", SIGFPE},   {"SIGTRAP", SIGTRAP}, {"SIGTERM", SIGTERM},
    };
    for (const auto &run : runs) {
        for (const auto &s : signals) {
            SCOPED_TRACE(std::string(run.name) + ", " + s.name);
            if (sanitizers_take(s.sig) || emulator_loses_a_returning_fault(s.sig))
                continue;
            std::string dir = make_temp_dir();
            std::string db = dir + "/db";
            if (run.fixture == nullptr)
                exec_sql(db, SCHEMA);
            else
                write_file(db, run.fixture);
            std::string before = read_file(db);
            std::string filler;
            Held h = signal_while_line_waits(db, s.sig, &filler);
            ASSERT_TRUE(h.stopped) << "the run never waited for room (status " << h.status << ")";
            EXPECT_GT(filler.size(), 0u);
            EXPECT_TRUE(h.out == filler + run.line)
                << "after the filler: \"" << h.out.substr(std::min(h.out.size(), filler.size()))
                << "\"";
            EXPECT_EQ(h.err, "");
            EXPECT_EQ(h.status, run.status);
            if (run.fixture == nullptr) {
                EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
                EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
            } else {
                EXPECT_TRUE(read_file(db) == before) << "the refused file changed";
            }
            remove_tree(dir);
        }
    }
}

}  // namespace
