// The outcome line's delivery: its write never blocks, even on a pipe another writer
// fills; it goes out where the wait for room cannot be asked; and it is never written
// into the database or a companion that standard output or standard error was opened on.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "sqlite3.h"

namespace {

const char SCHEMA[] =
    "CREATE TABLE task_record(id INTEGER PRIMARY KEY, name TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
    " INSERT INTO task_record(name) SELECT printf('task %05d', i) FROM n;"
    "CREATE TABLE keep(v TEXT);"
    "INSERT INTO keep VALUES ('x'), ('y');";

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::string drain(int fd)
{
    std::string all;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        all.append(buf, static_cast<size_t>(n));
    return all;
}

struct Redirected {
    int status = -1;       // exit status, 128 + signal; -1 if it had to be killed
    long long ms = 0;      // how long it ran
    std::string out, err;  // what reached standard output and error, when they were pipes
};

// Runs tool + args with standard output and standard error on the given descriptors (-1:
// a pipe of the test's, read only once the run has ended, so that a full pipe stays full),
// and env added. Killed after limit_ms.
Redirected run_redirected(const std::string &tool, const std::vector<std::string> &args,
                          int out_fd, int err_fd, const std::vector<std::string> &env,
                          int limit_ms, const std::vector<std::string> &trapped = {})
{
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (out_fd < 0 && pipe(out) != 0)
        return {};
    if (err_fd < 0 && pipe(err) != 0)
        return {};
    std::vector<std::string> argv = launcher();
    argv.push_back(tool);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    long long start = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd < 0 ? out[1] : out_fd, 1);
        dup2(err_fd < 0 ? err[1] : err_fd, 2);
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        if (!trapped.empty() && !install_trap_filter(trapped))
            _exit(122);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    if (out[1] >= 0)
        close(out[1]);
    if (err[1] >= 0)
        close(err[1]);
    Redirected r;
    int ws = 0;
    while (waitpid(pid, &ws, WNOHANG) == 0) {
        if (now_ms() - start > limit_ms) {
            kill(pid, SIGKILL);
            waitpid(pid, &ws, 0);
            ws = -1;
            break;
        }
        usleep(10000);
    }
    r.ms = now_ms() - start;
    if (ws != -1)
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    if (out[0] >= 0) {
        r.out = drain(out[0]);
        close(out[0]);
    }
    if (err[0] >= 0) {
        r.err = drain(err[0]);
        close(err[0]);
    }
    return r;
}

// A pipe shared with another writer, who fills it just when the run is about to write its
// line (the test-only build does that from inside the run, at its first write to standard
// output), and nobody reading: a blocking write would hold the run for ever. The run waits
// at most 5 s for room and ends with its exit status; the line is lost, the pipe holds the
// other writer's bytes whole.
TEST(Delivery, APipeFilledByAnotherWriterDoesNotHoldTheRun)
{
    if (!launcher().empty())
        GTEST_SKIP() << "the test-only build is made for this machine only";
    std::string dir = make_temp_dir();
    std::string db = dir + "/db";
    exec_sql(db, SCHEMA);
    Redirected r = run_redirected(TRC_SEAM_TOOL, {db}, -1, -1, {"TRC_SEAM=fill-output"}, 20000);
    EXPECT_EQ(r.status, 0) << "the run was held (killed after " << r.ms << " ms)";
    EXPECT_LT(r.ms, 9000) << "longer than the 5 s bound and the run itself";
    EXPECT_EQ(r.err, "");
    EXPECT_GT(r.out.size(), 0u);
    EXPECT_EQ(r.out.find_first_not_of('.'), std::string::npos) << "the line went in torn";
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
    remove_tree(dir);
}

// A pipe another writer filled before the run began, its reader alive but not reading,
// where the sandbox refuses the non-blocking write (vmsplice), the wait for room (ppoll), or
// both: no write may block. The run waits at most 5 s for room and ends with its exit
// status; the line is lost, the pipe holds the other writer's bytes whole.
TEST(Delivery, AFullPipeDoesNotHoldTheRunWhateverTheSandboxRefuses)
{
    if (!tool_runs_natively())
        GTEST_SKIP() << "a seccomp filter would trap the emulator's or tracer's own calls";
    const std::vector<std::vector<std::string>> cases = {
        {}, {"vmsplice"}, {"ppoll"}, {"vmsplice", "ppoll"}};
    for (const auto &trapped : cases) {
        std::string name;
        for (const std::string &t : trapped)
            name += t + " ";
        SCOPED_TRACE("refused: " + name);
        std::string dir = make_temp_dir();
        std::string db = dir + "/db";
        exec_sql(db, SCHEMA);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        fcntl(out[1], F_SETFL, O_NONBLOCK);
        std::string dots(4096, '.');
        while (write(out[1], dots.data(), dots.size()) > 0) {
        }
        fcntl(out[1], F_SETFL, 0);
        Redirected r = run_redirected(tool_path(), {db}, out[1], -1, {}, 20000, trapped);
        close(out[1]);
        std::string held = drain(out[0]);
        close(out[0]);
        EXPECT_EQ(r.status, 0) << "the run was held (killed after " << r.ms << " ms)";
        EXPECT_LT(r.ms, 9000) << "longer than the 5 s bound and the run itself";
        EXPECT_EQ(r.err, "");
        EXPECT_GT(held.size(), 0u);
        EXPECT_EQ(held.find_first_not_of('.'), std::string::npos) << "the line went in torn";
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
        EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
        remove_tree(dir);
    }
}

// Standard output on a terminal: read, its output stopped (^S), or its buffer filled by
// another writer with nobody reading (as a terminal in its usual mode, which turns "\n"
// into "\r\n"). The line goes out whole where there is room, and may once the terminal
// drains its buffer; otherwise the run waits at most 5 s and ends with its exit status,
// the database cleared.
TEST(Delivery, ATerminalNobodyReadsDoesNotHoldTheRun)
{
    struct {
        const char *name;
        bool stopped, filled;
        std::vector<std::string> lines;  // what the terminal's other side may read after
                                         // the filler
    } cases[] = {
        {"read", false, false, {cleared_line(300)}},
        {"output stopped", true, false, {""}},
        {"buffer full", false, true, {"", "TASK_RECORD_CLEAR status=cleared rows_deleted=300\r\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        std::string db = dir + "/db";
        exec_sql(db, SCHEMA);
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        if (!c.filled) {
            termios raw;
            ASSERT_EQ(tcgetattr(slave, &raw), 0);
            cfmakeraw(&raw);  // the line's bytes as written
            ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
        }
        if (c.stopped) {
            ASSERT_EQ(tcflow(slave, TCOOFF), 0);
        }
        std::string filler;
        if (c.filled) {
            fcntl(slave, F_SETFL, O_NONBLOCK);
            std::string dots(256, '.');
            while (write(slave, dots.data(), dots.size()) > 0)
                filler += dots;
            while (write(slave, ".", 1) > 0)  // to the last byte
                filler += '.';
            fcntl(slave, F_SETFL, 0);
        }
        Redirected r = run_redirected(tool_path(), {db}, slave, -1, {}, 20000);
        if (c.stopped)
            tcflow(slave, TCOON);
        close(slave);
        usleep(50000);
        std::string seen = drain(master);
        close(master);
        EXPECT_EQ(r.status, 0) << "the run was held (killed after " << r.ms << " ms)";
        EXPECT_LT(r.ms, 9000) << "longer than the 5 s bound and the run itself";
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(seen.substr(0, filler.size()), filler);
        std::string after = seen.substr(std::min(seen.size(), filler.size()));
        EXPECT_NE(std::find(c.lines.begin(), c.lines.end(), after), c.lines.end())
            << "after the filler: \"" << after << "\"";
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
        EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
        remove_tree(dir);
    }
}

// The wait for room cannot be asked: no descriptor may be open (RLIMIT_NOFILE 0, where
// ppoll fails with EINVAL), or the sandbox refuses ppoll. The line still goes out.
TEST(Delivery, TheLineGoesOutWhereTheWaitCannotBeAsked)
{
    if (!tool_runs_natively())
        GTEST_SKIP() << "an emulator needs descriptors and ppoll of its own";
#ifdef TRC_TOOL_SANITIZED
    if (tool_path() == TRC_BUILT_TOOL)
        GTEST_SKIP() << "the dynamic loader of the sanitizer build opens its libraries";
#endif
    struct {
        const char *name;
        long long nofile;
        std::vector<std::string> trapped;
        std::string line;
        int status;
    } cases[] = {
        // Without descriptors the directory cannot be held: refused before any open.
        {"RLIMIT_NOFILE 0", 0, {}, failed_line("stat_failed", 14), 1},
        {"ppoll refused", -1, {"ppoll"}, cleared_line(300), 0},
        {"vmsplice and ppoll refused", -1, {"vmsplice", "ppoll"}, cleared_line(300), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        std::string db = dir + "/db";
        exec_sql(db, SCHEMA);
        std::string before = read_file(db);
        RunOptions opt;
        opt.nofile_limit = c.nofile;
        opt.trap_syscalls = c.trapped;
        RunResult r = run_tool({db}, opt);
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
        } else {
            EXPECT_TRUE(read_file(db) == before) << "database bytes changed";
        }
        EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
        remove_tree(dir);
    }
}

// Standard output opened on the database or a companion (`1<>DB`, onto a hot journal, onto
// the WAL): the run refuses before anything is opened and writes nothing, not even its line,
// whose only place is that file. With only standard error there, the line says so on
// standard output. Every file stays byte for byte as it was.
TEST(Delivery, NoLineIsWrittenIntoTheDatabaseOrACompanion)
{
    struct {
        const char *name;
        bool wal;            // a WAL database with committed frames left in DB-wal
        bool hot_journal;    // a rollback database with a crashed writer's journal
        const char *target;  // suffix of the file the descriptor is opened on
        int fd;              // 1 or 2
        std::string line;    // on standard output
    } cases[] = {
        {"stdout on the database", false, false, "", 1, ""},
        {"stdout on a hot journal", false, true, "-journal", 1, ""},
        {"stdout on the WAL", true, false, "-wal", 1, ""},
        {"stderr on the database", false, false, "", 2, failed_line("open_failed", 21)},
        {"stderr on the WAL", true, false, "-wal", 2, failed_line("open_failed", 21)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        std::string db = dir + "/db";
        exec_sql(db, std::string(c.wal ? "PRAGMA journal_mode=WAL;" : "") + SCHEMA);
        if (c.hot_journal)
            kill_writer_during(db, "DELETE FROM keep; DELETE FROM task_record;");
        if (c.wal)
            kill_writer_during(db, "DELETE FROM keep; COMMIT; BEGIN; DELETE FROM task_record;");
        auto before = snapshot_dir(dir);
        int target = open((db + c.target).c_str(), O_RDWR);
        ASSERT_GE(target, 0);
        Redirected r = run_redirected(tool_path(), {db}, c.fd == 1 ? target : -1,
                                      c.fd == 2 ? target : -1, {}, 20000);
        close(target);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(snapshot_dir(dir) == before) << "a file changed, appeared or went";
        // And the next connection finds every row: the journal or WAL was left intact (a
        // hot journal is rolled back by a connection that may write).
        exec_sql(db, "SELECT count(*) FROM sqlite_schema");
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 300);
        remove_tree(dir);
    }
}

}  // namespace
