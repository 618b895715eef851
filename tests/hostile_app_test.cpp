// Hostile applications and harsh surroundings: a shared-memory file truncated while the
// run commits, a stop request while it checkpoints, a standard output nobody drains, and
// an application writer queued behind another writer when the run takes the lock.
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "sqlite3.h"

namespace {

using Clock = std::chrono::steady_clock;

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// task_record with rows whose names carry a marker, an index on them, and a table that
// must never change; in WAL mode when wal is set.
void make_db(const std::string &path, int rows, bool wal)
{
    exec_sql(path,
             std::string(wal ? "PRAGMA journal_mode=WAL;" : "PRAGMA journal_mode=DELETE;") +
                 "CREATE TABLE task_record(id INTEGER PRIMARY KEY, name TEXT, data BLOB);"
                 "CREATE INDEX task_record_name ON task_record(name);"
                 "CREATE TABLE other(k TEXT PRIMARY KEY, v TEXT);"
                 "INSERT INTO other VALUES ('owner', 'ops'), ('version', '7');"
                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                 std::to_string(rows) +
                 ") INSERT INTO task_record SELECT x, printf('MARKROW%08d', x), randomblob(200)"
                 " FROM c;");
}

struct Outcome {
    std::string out, err;
    int status = -1;  // exit status, 128 + signal, or -1 when still running at the end
};

// Starts the tool on db with standard output a pipe, lets `act` run `act_after_ms` into the
// run, and collects the outcome.
Outcome run_with(const std::string &db, int act_after_ms, const std::function<void(pid_t)> &act)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::string tool = tool_path();
        execl(tool.c_str(), tool.c_str(), db.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (act_after_ms >= 0) {
        sleep_ms(act_after_ms);
        act(pid);
    }
    Outcome o;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        o.out.append(buf, static_cast<size_t>(n));
    while ((n = read(err[0], buf, sizeof buf)) > 0)
        o.err.append(buf, static_cast<size_t>(n));
    close(out[0]);
    close(err[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return o;
}

size_t count_of(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

// The line is one of the well-formed ones, and true for the next connection: failed
// brings every row back, cleared leaves none; the other table and the file are sound.
void expect_true_line(const Outcome &o, const std::string &db, int rows, const std::string &what)
{
    EXPECT_EQ(o.err, "") << what;
    long long left = query_int(db, "SELECT count(*) FROM task_record");
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok") << what;
    EXPECT_EQ(query_text(db, "SELECT group_concat(k || '=' || v) FROM other"),
              "owner=ops,version=7")
        << what;
    if (o.out == cleared_line(rows)) {
        EXPECT_EQ(o.status, 0) << what;
        EXPECT_EQ(left, 0) << what << ": cleared, but rows are back";
    } else {
        EXPECT_EQ(o.out.rfind("TASK_RECORD_CLEAR status=failed reason=", 0), 0u)
            << what << ": " << o.out;
        EXPECT_EQ(o.status, 1) << what;
        // The one failed line that cannot tell: SIGBUS during COMMIT of a WAL database, once
        // the commit may already be synced in the WAL (docs/promises.md, Limits). All rows or none.
        if (o.out == failed_line("commit_failed", SQLITE_IOERR)) {
            EXPECT_TRUE(left == rows || left == 0) << what << ": " << left << " rows";
        } else {
            EXPECT_EQ(left, rows) << what << ": " << o.out << " but the table was cleared";
        }
    }
}

// The application truncates DB-shm under the run's mapping (SIGBUS), at moments spread
// over the run, the COMMIT included: one well-formed line, true for the next connection.
TEST(Hostile, ShmTruncatedAtAnyMomentGivesATrueLine)
{
#ifdef TRC_TOOL_SANITIZED
    GTEST_SKIP() << "the sanitizer build keeps the sanitizers' own SIGBUS handler";
#endif
    const int rows = 20000;
    std::string dir = make_temp_dir();
    std::string tmpl = dir + "/tmpl.db";
    make_db(tmpl, rows, true);
    std::string bytes = read_file(tmpl);
    write_file(dir + "/m.db", bytes);
    auto t0 = Clock::now();
    run_with(dir + "/m.db", -1, nullptr);
    int run_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    const int kRuns = 40;
    for (int i = 0; i < kRuns; i++) {
        std::string db = dir + "/t" + std::to_string(i) + ".db";
        write_file(db, bytes);
        int at = run_ms * (i + 1) / kRuns;
        Outcome o = run_with(db, at, [&](pid_t) { truncate((db + "-shm").c_str(), 0); });
        expect_true_line(o, db, rows, "truncated at " + std::to_string(at) + " ms");
    }
    remove_tree(dir);
}

// A stop request late in a WAL run: a cleared line promises that no byte of a deleted row
// is left in the database file or its WAL.
TEST(Hostile, StopRequestAfterCommitLeavesNoRowBytes)
{
    const int rows = 2000;  // a WAL below the automatic checkpoint's threshold
    std::string dir = make_temp_dir();
    std::string tmpl = dir + "/tmpl.db";
    make_db(tmpl, rows, true);
    std::string bytes = read_file(tmpl);
    write_file(dir + "/m.db", bytes);
    auto t0 = Clock::now();
    run_with(dir + "/m.db", -1, nullptr);
    int run_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    const int kRuns = 40;
    int cleared = 0;
    for (int i = 0; i < kRuns; i++) {
        std::string db = dir + "/t" + std::to_string(i) + ".db";
        write_file(db, bytes);
        int at = run_ms / 3 + run_ms * i / kRuns;
        Outcome o = run_with(db, at, [](pid_t pid) { kill(pid, SIGTERM); });
        if (o.out != cleared_line(rows))
            continue;
        cleared++;
        // Raw bytes, before any connection checkpoints.
        EXPECT_EQ(count_of(read_file(db) + read_file(db + "-wal"), "MARKROW"), 0u)
            << "stop request " << at << " ms into the run";
        expect_true_line(o, db, rows, "stop at " + std::to_string(at) + " ms");
    }
    EXPECT_GT(cleared, 0);
    remove_tree(dir);
}

// Standard output a pipe that is full and that nobody drains: the run still ends, by
// itself or by a request to stop, and the file is as the run left it.
TEST(Hostile, FullStandardOutputDoesNotHangTheRun)
{
    struct Case {
        const char *name;
        bool wal;
        bool send_term;  // a request to stop 3 s in
    };
    const Case cases[] = {{"rollback", false, false},
                          {"wal", true, false},
                          {"rollback_term", false, true},
                          {"wal_term", true, true}};
    for (const Case &c : cases) {
        std::string dir = make_temp_dir();
        std::string db = dir + "/t.db";
        make_db(db, 100, c.wal);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        fcntl(p[1], F_SETFL, O_NONBLOCK);
        while (write(p[1], "x", 1) == 1) {
        }
        fcntl(p[1], F_SETFL, 0);
        int err[2];
        ASSERT_EQ(pipe(err), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            dup2(err[1], 2);
            std::string tool = tool_path();
            execl(tool.c_str(), tool.c_str(), db.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(err[1]);
        int ws = 0;
        bool ended = false;
        for (int ms = 0; ms < 10000 && !ended; ms += 10) {
            if (c.send_term && ms == 3000)
                kill(pid, SIGTERM);
            ended = waitpid(pid, &ws, WNOHANG) == pid;
            if (!ended)
                sleep_ms(10);
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &ws, 0);
        }
        EXPECT_TRUE(ended) << c.name << ": still running after 10 s";
        char buf[256];
        ssize_t n = read(err[0], buf, sizeof buf);
        EXPECT_LE(n, 0) << c.name << ": wrote to standard error";
        close(err[0]);
        close(p[0]);
        close(p[1]);
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0) << c.name;
        EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok") << c.name;
        remove_tree(dir);
    }
}

// In a child: a connection to db with Android's 2.5 s busy timeout that runs sql, hold_ms
// later COMMITs, and exits 0 on success, 5 on SQLITE_BUSY, 1 otherwise.
pid_t app(const std::string &db, int start_ms, const std::string &sql, int hold_ms)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    sleep_ms(start_ms);
    sqlite3 *c = nullptr;
    if (sqlite3_open(db.c_str(), &c) != SQLITE_OK)
        _exit(1);
    sqlite3_busy_timeout(c, 2500);
    int rc = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        sleep_ms(hold_ms);
        rc = sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
    }
    _exit(rc == SQLITE_OK ? 0 : rc == SQLITE_BUSY ? 5 : 1);
}

// Another writer holds the lock for 1 s; an application writer queues 0.1 s in, a reader
// reads from 1.05 s to 3.05 s (after the holder's commit, which thus does not wait). A run
// that takes the lock at 1 s must not keep it, waiting for the reader, until the queued
// writer, which began waiting at 0.1 s, gives up at 2.6 s.
TEST(Hostile, QueuedApplicationWriterDoesNotGiveUpBecauseOfTheRun)
{
    for (int round = 0; round < 3; round++) {
        std::string dir = make_temp_dir();
        std::string db = dir + "/t.db";
        make_db(db, 2000, false);
        pid_t holder = app(db, 0, "BEGIN IMMEDIATE; UPDATE other SET v=v", 1000);
        pid_t writer = app(db, 100, "BEGIN IMMEDIATE; UPDATE other SET v=v", 0);
        pid_t reader = app(db, 1050, "BEGIN; SELECT count(*) FROM other", 2000);
        sleep_ms(50);
        RunResult r = run_tool({db});
        int ws = 0;
        waitpid(holder, &ws, 0);
        waitpid(reader, &ws, 0);
        waitpid(writer, &ws, 0);
        int writer_rc = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        EXPECT_EQ(r.err, "");
        if (r.out == cleared_line(2000)) {
            EXPECT_EQ(writer_rc, 0) << "round " << round
                                    << ": the application writer gave up (SQLITE_BUSY) while"
                                       " the run held the lock, and the run then committed";
            EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
        } else {
            EXPECT_EQ(r.out, failed_line("commit_failed", SQLITE_BUSY)) << "round " << round;
            EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 2000);
        }
        remove_tree(dir);
    }
}

}  // namespace
