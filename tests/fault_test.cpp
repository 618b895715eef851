// The promise under faults: whatever happens to a run (killed at any moment, a file
// system that refuses writes, writers fighting for the lock, a journal left behind by a
// crash), task_record ends up with all its rows or none, nothing else changes, and the
// database stays sound.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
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

// task_record with `rows` realistic rows and an index, and a settings table that must
// never change.
void make_task_db(const std::string &path, long long rows)
{
    exec_sql(path,
             "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
             "CREATE TABLE task_record(id INTEGER PRIMARY KEY, title TEXT, created INT, state INT);"
             "CREATE INDEX task_record_created ON task_record(created);"
             "CREATE TABLE settings(k TEXT PRIMARY KEY, v TEXT);"
             "INSERT INTO settings VALUES ('owner', 'ops'), ('version', '7');"
             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                 std::to_string(rows) +
                 ") INSERT INTO task_record SELECT x,"
                 " printf('sync job %012d for account %08x', x, (x * 2654435761) & 4294967295),"
                 " 1700000000 + (x * 7919) % 31536000, x % 5 FROM c;"
                 "PRAGMA journal_mode=DELETE;");
}

// A copy that is on disk before the tool starts, so the tool's own fsync() calls do not
// pay for writing back the copy.
void copy_synced(const std::string &from, const std::string &to)
{
    write_file(to, read_file(from));
    FILE *f = std::fopen(to.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fsync(fileno(f));
    std::fclose(f);
}

// Opens db read-write once, which rolls back a hot journal the way any later user of
// the file would, then checks the all-or-nothing promise. Returns the rows left.
long long recover_and_check(const std::string &db, long long all_rows)
{
    exec_sql(db, "SELECT count(*) FROM sqlite_schema");
    // What may stay is a journal SQLite itself ignores: empty or with a zeroed header
    // (a run killed before its journal held anything).
    std::string journal = read_file(db + "-journal");
    EXPECT_TRUE(journal.empty() || journal[0] == '\0') << "hot journal left after recovery";
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_text(db, "SELECT group_concat(k || '=' || v) FROM settings"),
              "owner=ops,version=7");
    long long left = query_int(db, "SELECT count(*) FROM task_record");
    EXPECT_TRUE(left == 0 || left == all_rows) << left << " rows left";
    return left;
}

TEST(Faults, KilledAtAnyMomentLeavesAllRowsOrNone)
{
    const long long rows = 1000000;
    const int rounds = 16;
    std::string dir = make_temp_dir();
    std::string src = dir + "/src.db", db = dir + "/run.db";
    make_task_db(src, rows);

    // Undisturbed runs set the time scale the kills are spread over: the fastest of
    // three, so that the kills fall inside even a quick run.
    double run_time = 1e9;
    for (int i = 0; i < 3; i++) {
        copy_synced(src, db);
        auto t0 = Clock::now();
        RunResult full = run_tool({db});
        run_time = std::min(run_time, seconds_since(t0));
        ASSERT_EQ(full.out, "TASK_RECORD_CLEAR status=cleared rows_deleted=1000000\n");
    }

    int mid_run = 0, kept = 0, emptied = 0;
    for (int i = 0; i < rounds; i++) {
        copy_synced(src, db);
        auto delay = std::chrono::duration<double>(0.8 * run_time * (i + 0.5) / rounds);
        pid_t pid = start_tool({db});
        std::this_thread::sleep_for(delay);
        kill(pid, SIGKILL);
        int ws = 0;
        ASSERT_EQ(waitpid(pid, &ws, 0), pid);
        if (WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL)
            mid_run++;
        SCOPED_TRACE("kill after " + std::to_string(delay.count()) + " s");
        (recover_and_check(db, rows) == 0 ? emptied : kept)++;
    }
    std::printf("crash: one run %.3f s; %d kills, %d landed mid-run; %d kept all rows, %d emptied\n",
                run_time, rounds, mid_run, kept, emptied);
    // Kills that all arrived after the run had finished would prove nothing.
    EXPECT_GT(mid_run, rounds / 2);
    remove_tree(dir);
}

TEST(Faults, FileSizeLimitFailsCleanlyAndChangesNoByte)
{
    // Filler stored before task_record puts the pages the DELETE changes far into the
    // file: the journal then fits under the limit, but the database's own writes at
    // COMMIT do not. With secure delete the journal holds every page the DELETE frees, so
    // that table is kept small enough for its journal to fit under a limit that still
    // ends before the first of its pages.
    const std::string filler =
        "CREATE TABLE filler(b);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300)"
        " INSERT INTO filler SELECT randomblob(4000) FROM c;";
    struct {
        long long limit;  // RLIMIT_FSIZE, bytes
        bool filler_first;
        const char *line;
        long long rows;
    } cases[] = {
        {0, false, "TASK_RECORD_CLEAR status=failed reason=delete_failed sqlite_rc=10\n", 20000},
        {511, false, "TASK_RECORD_CLEAR status=failed reason=delete_failed sqlite_rc=10\n", 20000},
        {4096, false, "TASK_RECORD_CLEAR status=failed reason=delete_failed sqlite_rc=10\n", 20000},
        {16384, false, "TASK_RECORD_CLEAR status=failed reason=delete_failed sqlite_rc=10\n", 20000},
        {262144, true, "TASK_RECORD_CLEAR status=failed reason=commit_failed sqlite_rc=10\n", 2000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("RLIMIT_FSIZE " + std::to_string(c.limit) +
                     (c.filler_first ? " behind filler" : ""));
        std::string dir = make_temp_dir();
        std::string db = dir + "/db";
        if (c.filler_first)
            exec_sql(db, filler);
        make_task_db(db, c.rows);  // beyond the case's limit: 1.4 MB, or 1.3 MB with filler
        std::string before = read_file(db);
        RunOptions opt;
        opt.fsize_limit = c.limit;
        RunResult r = run_tool({db}, opt);
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(read_file(db) == before) << "database bytes changed";
        // A journal left by a commit that could not write is SQLite's own way to finish
        // the roll-back: the next connection plays it back. Nothing may be lost by that.
        recover_and_check(db, c.rows);
        EXPECT_TRUE(read_file(db) == before) << "database bytes changed by the recovery";
        remove_tree(dir);
    }
}

// "cleared rows_deleted=N", or any failure whose code is SQLITE_BUSY.
bool is_cleared_or_busy(const std::string &line)
{
    const std::string cleared = "TASK_RECORD_CLEAR status=cleared rows_deleted=";
    const std::string failed = "TASK_RECORD_CLEAR status=failed reason=", busy = " sqlite_rc=5\n";
    auto starts = [&](const std::string &p) { return line.compare(0, p.size(), p) == 0; };
    if (starts(cleared)) {
        std::string n = line.substr(cleared.size());
        return n.size() > 1 && n.back() == '\n' &&
               n.find_first_not_of("0123456789") == n.size() - 1;
    }
    return starts(failed) && line.size() > failed.size() + busy.size() &&
           line.compare(line.size() - busy.size(), busy.size(), busy) == 0 &&
           line.find(' ', failed.size()) == line.size() - busy.size();
}

// Another process keeps writing to task_record and to a ledger while the tool runs over
// and over. The tool may only clear or give up on the lock; no ledger row may vanish.
void contend(const char *journal_mode)
{
    std::string dir = make_temp_dir();
    std::string db = dir + "/db";
    make_task_db(db, 1000);
    exec_sql(db, std::string("PRAGMA journal_mode=") + journal_mode +
                     "; CREATE TABLE ledger(n INTEGER);");
    const double budget = 4.0;  // seconds of contention

    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    std::fflush(nullptr);
    pid_t writer = fork();
    if (writer == 0) {
        close(pipefd[0]);
        sqlite3 *w = nullptr;
        long long committed = 0;
        if (sqlite3_open(db.c_str(), &w) == SQLITE_OK) {
            sqlite3_busy_timeout(w, 5000);
            auto start = Clock::now();
            for (long long n = 0; seconds_since(start) < budget; n++) {
                std::string sql = "BEGIN IMMEDIATE; INSERT INTO task_record(title) VALUES ('w');"
                                  "INSERT INTO ledger VALUES (" + std::to_string(n) + "); COMMIT;";
                if (sqlite3_exec(w, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
                    committed++;
                else
                    sqlite3_exec(w, "ROLLBACK", nullptr, nullptr, nullptr);
                // An application writes now and then; a writer that never lets go of the
                // lock would starve every other connection, the tool or not.
                usleep(2000);
            }
            sqlite3_close(w);
        }
        ssize_t ignored = write(pipefd[1], &committed, sizeof committed);
        (void)ignored;
        _exit(0);
    }
    close(pipefd[1]);

    int runs = 0, cleared = 0, busy = 0;
    auto start = Clock::now();
    while (seconds_since(start) < budget) {
        RunResult r = run_tool({db});
        runs++;
        EXPECT_TRUE(is_cleared_or_busy(r.out)) << r.out;
        EXPECT_EQ(r.err, "");
        (r.status == 0 ? cleared : busy)++;
    }
    long long committed = -1;
    ASSERT_EQ(read(pipefd[0], &committed, sizeof committed), static_cast<ssize_t>(sizeof committed));
    close(pipefd[0]);
    int ws = 0;
    waitpid(writer, &ws, 0);

    std::printf("contention (%s): %d tool runs, %d cleared, %d busy; writer committed %lld\n",
                journal_mode, runs, cleared, busy, committed);
    EXPECT_GT(cleared, 0);
    EXPECT_GT(committed, 0);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM ledger"), committed);
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_text(db, "SELECT group_concat(k || '=' || v) FROM settings"),
              "owner=ops,version=7");
    remove_tree(dir);
}

TEST(Faults, ConcurrentWriterRollbackJournal) { contend("DELETE"); }
TEST(Faults, ConcurrentWriterWal) { contend("WAL"); }

// A writer killed in the middle of a large transaction leaves a hot journal and a
// half-written database. The run must first undo that transaction, then clear.
TEST(Faults, HotJournalOfAKilledWriterIsRolledBackThenCleared)
{
    std::string dir = make_temp_dir();
    std::string db = dir + "/db";
    make_task_db(db, 20000);
    std::string before = read_file(db);

    kill_writer_during(db, "INSERT INTO settings VALUES ('intruder', 'x');"
                           "UPDATE task_record SET title = upper(title), state = 9;");
    ASSERT_TRUE(exists(db + "-journal"));
    ASSERT_FALSE(read_file(db) == before) << "the writer never reached the database file";

    RunResult r = run_tool({db});
    EXPECT_EQ(r.out, "TASK_RECORD_CLEAR status=cleared rows_deleted=20000\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(recover_and_check(db, 20000), 0);
    remove_tree(dir);
}

}  // namespace
