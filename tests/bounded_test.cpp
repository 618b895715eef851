// Runs that meet trouble inside SQLite's own work or waits: a b-tree deep enough to
// exhaust the stack, the shared-memory file cut short under the mapping, an application
// that keeps the WAL locks almost all the time, a journal replaced while COMMIT waits, a
// long reader. Whatever happens, the caller gets one well-formed line, an exit status to
// match and nothing on standard error, within a bounded time, and the file is as the
// line says; no other connection waits past its own busy timeout because of the run.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "sqlite3.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void sleep_until(Clock::time_point t)
{
    std::this_thread::sleep_until(t);
}

Clock::time_point after(Clock::time_point t, double seconds)
{
    return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void expect_outcome(const RunResult &r, const std::string &line, int status)
{
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, status);
}

// SQLite's locks on a database file (os_unix.c): PENDING, and the first byte of the
// SHARED range.
const long long PENDING_BYTE = 0x40000000;
const long long SHARED_FIRST = PENDING_BYTE + 2;
// And in the -shm file of a WAL database: the write lock, then the read marks 0..4.
const off_t SHM_WRITE_LOCK = 120;
const off_t SHM_READ_MARKS = 123;
const int SHM_READ_MARK_COUNT = 5;

const int ROWS = 200;

// task_record with an index and ROWS rows, beside keep, which must never change.
std::string make_db(const std::string &dir, const char *journal_mode)
{
    std::string db = dir + "/db";
    exec_sql(db, std::string("PRAGMA journal_mode=") + journal_mode +
                     ";"
                     "CREATE TABLE task_record(id INTEGER PRIMARY KEY, name TEXT, created INT);"
                     "CREATE INDEX task_record_created ON task_record(created);"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(ROWS) +
                     ") INSERT INTO task_record(name, created) SELECT printf('task %05d', i), i"
                     " FROM n;"
                     "CREATE TABLE keep(v TEXT);"
                     "INSERT INTO keep VALUES ('x'), ('y');");
    return db;
}

// The next connection's view: task_record holds rows, keep is as made, the file is sound.
void expect_file(const std::string &db, long long rows)
{
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), rows);
    EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
}

// Forks a process that runs body and then exits with its result; the caller waits for
// it with finish().
template <typename F> pid_t fork_process(F body)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    EXPECT_GT(pid, 0);
    return pid;
}

// Waits for a forked process; its exit status, or -1 when it died of a signal.
int finish(pid_t pid)
{
    int ws = 0;
    EXPECT_EQ(waitpid(pid, &ws, 0), pid);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

void end_process(pid_t pid)
{
    kill(pid, SIGKILL);
    finish(pid);
}

// One byte over a pipe: the child tells the test it is ready, or the test tells it to go.
void send_byte(int fd)
{
    ssize_t n = write(fd, "x", 1);
    (void)n;
}

bool receive_byte(int fd)
{
    char c;
    return read(fd, &c, 1) == 1;
}

// In the test after the fork: waits for the child's byte and closes the pipe. A child that
// ends without sending it closes the last write end, so this cannot hang.
bool child_ready(int fds[2])
{
    close(fds[1]);
    bool ok = receive_byte(fds[0]);
    close(fds[0]);
    return ok;
}

// The sanitizer build of the tool keeps the sanitizers' own SIGSEGV and SIGBUS handlers,
// which report on standard error; the shipped builds are tested here.
bool tool_keeps_sanitizer_handlers()
{
#ifdef TRC_TOOL_SANITIZED
    return tool_path() == TRC_BUILT_TOOL;
#else
    return false;
#endif
}

// ---------------------------------------------------------------------------------------
// A b-tree deep enough to exhaust the stack.
//
// SQLite walks a b-tree recursively in two places the run reaches: the DELETE frees a
// table's pages depth first, and PRAGMA quick_check checks each tree depth first. The
// depth of a tree is limited only by the file: a chain of interior pages without cells,
// each naming the next as its right child, is as deep as the file is long. A cursor
// refuses such a tree (an interior root without cells is damage, and SQLite follows no
// more than 20 levels), so what the next connection finds is proved by the file's bytes.

// Depths at which the build without a handler died of SIGSEGV, measured to within 150
// levels: with the default 8 MiB stack, the DELETE from about 65500 levels on x86_64 and
// arm64 and 104800 on 32-bit ARM, the check from about 32800 and 52500; with 256 KiB,
// the DELETE from about 2000 (x86_64) and 3300 (32-bit ARM), the check from about 1100
// and 1700. The depths below are over 2.5 times the largest of those.
TEST(FatalSignals, TreeDeeperThanTheStackEndsWithTheFailedLineOfItsStage)
{
    if (tool_keeps_sanitizer_handlers())
        GTEST_SKIP() << "the sanitizers' own handlers report the fault";
    struct {
        const char *table;  // the table whose root tops the chain
        int depth;
        std::string line;
        int status;
        bool wal = false;
        std::vector<int> blocked = {};  // signals the caller had blocked
    } cases[] = {
        // The file is checked before anything is deleted, on a read snapshot in WAL mode
        // and on a held read with a rollback journal: the check meets the chain before
        // the DELETE does, whichever table it tops, and a chain of pages without cells is
        // damage even where it is shallow. Deep, the check's own walk runs out of stack.
        {"task_record", 16, failed_line("verify_failed", 11), 1},
        {"task_record", 9000, failed_line("verify_failed", 11), 1},
        {"keep", 5000, failed_line("verify_failed", 11), 1},
        // A blocked SIGSEGV raised by the fault itself would kill the run at once.
        {"task_record", 9000, failed_line("verify_failed", 11), 1, false, {SIGSEGV, SIGBUS}},
        {"task_record", 16, failed_line("verify_failed", 11), 1, true},
        {"task_record", 9000, failed_line("verify_failed", 11), 1, true},
        {"keep", 5000, failed_line("verify_failed", 11), 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.table) + " " + std::to_string(c.depth) + " levels" +
                     (c.wal ? ", WAL, " : ", ") + std::to_string(c.blocked.size()) +
                     " signals blocked");
        std::string dir = make_temp_dir();
        std::string db = deep_tree_db(dir, c.table, c.depth, c.wal);
        std::string before = read_file(db);

        RunOptions opt;
        opt.stack_limit = SMALL_STACK;
        opt.blocked_signals = c.blocked;
        RunResult r = run_tool({db}, opt);
        expect_outcome(r, c.line, c.status);

        if (c.status == 0) {
            expect_file(db, 0);
        } else {
            // The run never committed: a journal it left is rolled back by the next
            // connection, after which the file holds exactly its old bytes. What may stay
            // is a journal SQLite itself ignores, its header never written.
            exec_sql(db, "SELECT count(*) FROM sqlite_schema");
            std::string journal = read_file(db + "-journal");
            EXPECT_TRUE(journal.empty() || journal[0] == '\0') << "hot journal left";
            EXPECT_TRUE(read_file(db) == before) << "database bytes changed";
            if (std::string(c.table) == "keep")
                EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 3);
            else
                EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
        }
        remove_tree(dir);
    }
}

// ---------------------------------------------------------------------------------------
// The -shm file truncated under the mapping while the run waits for the write lock.
//
// Every connection to a WAL database maps DB-shm. The application, whose file it is, can
// cut it short; the next access to the mapping then raises SIGBUS. The run waits at
// BEGIN IMMEDIATE, re-reading the mapped header at each retry, while another connection
// holds the write lock.
TEST(FatalSignals, SharedMemoryTruncatedWhileWaitingForTheWriteLock)
{
    if (tool_keeps_sanitizer_handlers())
        GTEST_SKIP() << "the sanitizers' own handlers report the fault";
    // The caller's signal mask: none blocked, or SIGBUS blocked (a blocked SIGBUS raised
    // by the access itself would kill the run at once).
    const std::vector<std::vector<int>> masks = {{}, {SIGBUS}};
    for (const auto &blocked : masks) {
        SCOPED_TRACE(std::to_string(blocked.size()) + " signals blocked");
        std::string dir = make_temp_dir();
        std::string db = make_db(dir, "wal");

        // The other writer: a transaction with a write in it, held until it is killed (a
        // kill lets go of its locks without touching the mapping).
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t holder = fork_process([&] {
            sqlite3 *w = nullptr;
            if (sqlite3_open(db.c_str(), &w) != SQLITE_OK ||
                sqlite3_exec(w, "BEGIN IMMEDIATE; INSERT INTO keep VALUES ('held');", nullptr,
                             nullptr, nullptr) != SQLITE_OK)
                return 1;
            send_byte(ready[1]);
            pause();
            return 0;
        });
        ASSERT_TRUE(child_ready(ready)) << "the holder has no write lock";

        bool truncated = false;
        RunOptions opt;
        opt.during_after_ms = 0;
        opt.during = [&] {
            // The run holds its SHARED lock on the database from its first read on; a
            // moment later it is in the busy wait with the -shm file mapped.
            bool reading = wait_for_lock(db, SHARED_FIRST, false,
                                         static_cast<int>(10000 * time_scale()), {holder});
            EXPECT_TRUE(reading) << "the run never reached the database";
            std::this_thread::sleep_for(std::chrono::duration<double>(0.3 * time_scale()));
            truncated = truncate((db + "-shm").c_str(), 0) == 0;
            end_process(holder);
            holder = -1;
        };
        opt.kill_after_ms = static_cast<int>(30000 * time_scale());
        opt.blocked_signals = blocked;
        RunResult r = run_tool({db}, opt);
        if (holder > 0)
            end_process(holder);
        EXPECT_TRUE(truncated);
        // SIGBUS at the next read of the mapping: the handler reports the stage with
        // SQLITE_IOERR.
        expect_outcome(r, failed_line("begin_failed", 10), 1);
        expect_file(db, ROWS);
        remove_tree(dir);
    }
}

// ---------------------------------------------------------------------------------------
// An application that keeps the WAL write lock and every read mark, letting go of one or
// the other for a few milliseconds every half second: SQLite's own retries of a read (up
// to about 10 s of sleeps) come on top of the busy timeout, at every retry of the busy
// handler.
TEST(BoundedWaits, LockCyclingApplicationDoesNotStretchTheRun)
{
    std::string dir = make_temp_dir();
    std::string db = make_db(dir, "wal");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t app = fork_process([&] {
        // The application's connection keeps -shm in place, set up; the locks are taken
        // through a descriptor of its own, as SQLite takes them.
        sqlite3 *conn = nullptr;
        if (sqlite3_open(db.c_str(), &conn) != SQLITE_OK ||
            sqlite3_exec(conn, "SELECT count(*) FROM keep", nullptr, nullptr, nullptr) != SQLITE_OK)
            return 1;
        int fd = open((db + "-shm").c_str(), O_RDWR);
        if (fd < 0)
            return 2;
        auto set = [fd](short type, off_t start, off_t len) {
            struct flock l = {};
            l.l_type = type;
            l.l_whence = SEEK_SET;
            l.l_start = start;
            l.l_len = len;
            return fcntl(fd, F_SETLK, &l) == 0;
        };
        // Taken back as soon as the run lets go, should it have got in.
        auto take = [&](off_t start, off_t len) {
            while (!set(F_WRLCK, start, len))
                usleep(1000);
        };
        auto let_go_briefly = [&](off_t start, off_t len, int ms) {
            set(F_UNLCK, start, len);
            usleep(1000 * ms);
            take(start, len);
        };
        take(SHM_WRITE_LOCK, 1);
        take(SHM_READ_MARKS, SHM_READ_MARK_COUNT);
        send_byte(ready[1]);
        // The read marks go for a few milliseconds five times a second, the write lock once
        // a second: a run that gets a read mark mostly finds the write lock taken, and by
        // the time the write lock is free it has had to let go of its read.
        // For about 30 s, longer than any run should take; the test ends it sooner.
        const int gaps_ms[] = {5, 10, 20};
        for (int cycle = 1; cycle <= 150 * time_scale(); cycle++) {
            usleep(200 * 1000);
            if (cycle % 5 == 0)
                let_go_briefly(SHM_WRITE_LOCK, 1, gaps_ms[cycle % 3]);
            else
                let_go_briefly(SHM_READ_MARKS, SHM_READ_MARK_COUNT, gaps_ms[cycle % 3]);
        }
        return 0;
    });
    ASSERT_TRUE(child_ready(ready)) << "the application did not start";

    RunOptions opt;
    opt.kill_after_ms = static_cast<int>(30000 * time_scale());
    auto t0 = Clock::now();
    RunResult r = run_tool({db}, opt);
    double took = seconds_since(t0);
    end_process(app);
    std::printf("lock-cycling application: run took %.2f s: %s", took, r.out.c_str());

    // 5 s for the write lock, up to 1 s for a read mark taken just then, and room for the
    // work, more where the tool is emulated. The run's deadline is on the clock, not in
    // the tool's own pace, so emulation adds only to the work.
    EXPECT_LT(took, 6.0 + 2.0 * time_scale());
    EXPECT_EQ(r.err, "");
    if (r.out == cleared_line(ROWS)) {
        EXPECT_EQ(r.status, 0);
        expect_file(db, 0);
    } else {
        EXPECT_TRUE(r.out == failed_line("begin_failed", 5) ||
                    r.out == failed_line("begin_failed", 15))
            << r.out;
        EXPECT_EQ(r.status, 1);
        expect_file(db, ROWS);
    }
    remove_tree(dir);
}

// ---------------------------------------------------------------------------------------
// The rollback journal renamed away and a directory put in its place while COMMIT waits
// for a reader. COMMIT still syncs the journal through the descriptor it holds and writes
// the database; only deleting the journal by its name fails, and SQLite says so (10). The
// line says the commit failed; what the file holds then depends on what the application
// does with its journal: left away, the clear stands; put back, the next connection rolls
// it back and every row returns.
TEST(BoundedWaits, JournalReplacedByADirectoryWhileCommitWaits)
{
    struct {
        const char *name;
        bool journal_put_back;  // else the directory is only removed
        long long rows_after;
    } cases[] = {
        {"journal left away", false, 0},
        {"journal put back", true, ROWS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        std::string db = make_db(dir, "delete");
        std::string journal = db + "-journal", moved = db + "-journal.moved";
        sqlite3 *reader = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &reader), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM keep;", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);

        bool waited = false, swapped = false;
        int reader_rc = -1;
        RunOptions opt;
        opt.during_after_ms = 0;
        opt.during = [&] {
            // PENDING is taken by COMMIT alone, which then waits for the reader's SHARED
            // lock.
            waited = wait_for_lock(db, PENDING_BYTE, true, static_cast<int>(10000 * time_scale()));
            swapped = rename(journal.c_str(), moved.c_str()) == 0 && mkdir(journal.c_str(), 0755) == 0;
            reader_rc = sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
        };
        opt.kill_after_ms = static_cast<int>(30000 * time_scale());
        RunResult r = run_tool({db}, opt);
        sqlite3_close(reader);
        EXPECT_TRUE(waited) << "the run never waited at COMMIT";
        EXPECT_TRUE(swapped);
        EXPECT_EQ(reader_rc, SQLITE_OK);

        expect_outcome(r, failed_line("commit_failed", 10), 1);
        struct stat st;
        ASSERT_EQ(lstat(journal.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the directory in the journal's place was touched";
        ASSERT_EQ(rmdir(journal.c_str()), 0);
        if (c.journal_put_back) {
            ASSERT_EQ(rename(moved.c_str(), journal.c_str()), 0);
        }
        // A read-write connection, which plays back a hot journal.
        exec_sql(db, "SELECT count(*) FROM sqlite_schema");
        EXPECT_FALSE(exists(journal));
        expect_file(db, c.rows_after);
        remove_tree(dir);
    }
}

// ---------------------------------------------------------------------------------------
// A long read beside the run, on a rollback-journal database as Android keeps it. Once
// COMMIT takes PENDING, no new reader gets in until the run ends; an application reader
// waits at most its busy timeout (Android's 2500 ms) and then fails. So the run may hold
// the lock only so long: it gives up 2 s after it took it, and the reader that arrived
// meanwhile gets in well within its timeout.

// What the second reader reports through its pipe.
struct ReaderReport {
    int rc;
    long long rows;
    double waited;  // seconds in the query
};

TEST(BoundedWaits, LongReaderBesideTheRunKeepsOtherReadersWithinTheirTimeout)
{
    const double second_reader_at = 0.4, run_at = 0.1, busy_timeout = 2.5;
    struct {
        double hold;  // seconds the first reader holds its read transaction
        std::string line;
        int status;
        long long rows_after;
    } cases[] = {
        {1.5, cleared_line(3), 0, 0},
        {4.0, failed_line("commit_failed", 5), 1, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("first reader holds " + std::to_string(c.hold) + " s");
        std::string dir = make_temp_dir();
        std::string db = android_db(dir, /*wal=*/false);
        std::string before = read_file(db);

        int a_ready[2], b_go[2], b_report[2];
        ASSERT_EQ(pipe(a_ready), 0);
        pid_t a = fork_process([&] {
            sqlite3 *conn = nullptr;
            if (sqlite3_open(db.c_str(), &conn) != SQLITE_OK ||
                sqlite3_exec(conn, "BEGIN; SELECT count(*) FROM task_record;", nullptr, nullptr,
                             nullptr) != SQLITE_OK)
                return 1;
            auto t0 = Clock::now();
            send_byte(a_ready[1]);
            sleep_until(after(t0, c.hold));
            return sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 2;
        });
        ASSERT_TRUE(child_ready(a_ready)) << "the first reader did not start";
        auto t0 = Clock::now();
        ASSERT_EQ(pipe(b_go), 0);
        ASSERT_EQ(pipe(b_report), 0);
        pid_t b = fork_process([&] {
            close(b_go[1]);
            close(b_report[0]);
            ReaderReport rep{-1, -1, 0};
            if (receive_byte(b_go[0])) {
                sqlite3 *conn = nullptr;
                sqlite3_stmt *st = nullptr;
                auto start = Clock::now();
                if (sqlite3_open(db.c_str(), &conn) == SQLITE_OK) {
                    sqlite3_busy_timeout(conn, static_cast<int>(busy_timeout * 1000));
                    rep.rc = sqlite3_prepare_v2(conn, "SELECT count(*) FROM task_record", -1, &st,
                                                nullptr);
                    if (rep.rc == SQLITE_OK) {
                        rep.rc = sqlite3_step(st);
                        if (rep.rc == SQLITE_ROW) {
                            rep.rows = sqlite3_column_int64(st, 0);
                            rep.rc = SQLITE_OK;
                        }
                    }
                    sqlite3_finalize(st);
                    sqlite3_close(conn);
                }
                rep.waited = seconds_since(start);
            }
            ssize_t n = write(b_report[1], &rep, sizeof rep);
            return n == static_cast<ssize_t>(sizeof rep) ? 0 : 1;
        });
        close(b_go[0]);
        close(b_report[1]);

        bool run_waits = false;
        RunOptions opt;
        opt.during_after_ms = 0;
        opt.during = [&] {
            // The second reader comes no earlier than its time, and once the run's COMMIT
            // waits for the first reader (holding PENDING, which keeps new readers out),
            // so that it meets the run's wait however long the run took to get there.
            run_waits = wait_for_lock(db, PENDING_BYTE, true,
                                      static_cast<int>(10000 * time_scale()), {a, b});
            sleep_until(after(t0, second_reader_at));
            send_byte(b_go[1]);
        };
        opt.kill_after_ms = static_cast<int>(30000 * time_scale());
        sleep_until(after(t0, run_at));
        RunResult r = run_tool({db}, opt);
        double run_ended = seconds_since(t0);

        close(b_go[1]);  // unless it was told to go, the second reader reports nothing
        ReaderReport rep{-1, -1, 0};
        EXPECT_EQ(read(b_report[0], &rep, sizeof rep), static_cast<ssize_t>(sizeof rep));
        close(b_report[0]);
        EXPECT_EQ(finish(b), 0);
        EXPECT_EQ(finish(a), 0) << "the first reader's transaction failed";
        std::printf("first reader %.1f s: run ended at %.2f s (%s); second reader rc=%d after"
                    " %.2f s, %lld rows\n",
                    c.hold, run_ended, r.out.substr(0, r.out.find('\n')).c_str(), rep.rc,
                    rep.waited, rep.rows);

        EXPECT_TRUE(run_waits) << "the run's COMMIT never waited";
        expect_outcome(r, c.line, c.status);
        EXPECT_EQ(rep.rc, SQLITE_OK) << "the second reader gave up";
        EXPECT_LT(rep.waited, busy_timeout);
        // Kept out while the run waited, it read the file as the run left it.
        EXPECT_EQ(rep.rows, c.rows_after);
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), c.rows_after);
        expect_android_tables_intact(db);
        if (c.status != 0) {
            EXPECT_FALSE(exists(db + "-journal"));
            EXPECT_TRUE(read_file(db) == before) << "database bytes changed";
        }
        remove_tree(dir);
    }
}

}  // namespace
