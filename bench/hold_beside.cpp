// hold_beside: how long one run keeps an app's writer waiting (bench/hold.sh).
//
//   hold_beside grow DB MB
//       adds about MB megabytes of the app's other data to a fixture file: rows of an
//       integer, a timestamp and 200 random bytes in event_log, indexed by timestamp.
//   hold_beside leave-wal DB MB
//       leaves a WAL of about MB megabytes beside DB, as an app whose checkpoints could not
//       keep up does: rewrites event_log's rows with automatic checkpoints off and closes
//       without checkpointing.
//   hold_beside run DB wal|rollback INTERVAL_MS TOOL [READERS [COMMIT_MS [WAL_TASK_ROWS]]]
//       an app's writer (Android's connection settings: busy timeout 2500 ms; WAL with
//       synchronous=NORMAL and wal_autocheckpoint=100, or a TRUNCATE rollback journal with
//       synchronous=FULL) commits one row every INTERVAL_MS (0: no writer) in a
//       transaction of its own (BEGIN IMMEDIATE, or BEGIN EXCLUSIVE with a rollback
//       journal, as Room runs an insert); 300 ms in, TOOL runs on DB with TRC_LOCK_LOG set;
//       the writer goes on 300 ms after it. Prints one tab-separated line:
//         wall_ms  hold_ms  app_longest_ms  app_writes  app_failed  outcome
//       wall_ms: the run from fork to reap; hold_ms: the write lock's hold as the timed
//       build logs it (-1 without); app_longest_ms and app_writes: the writes that
//       overlapped the run, from call to return, busy waits included; app_failed: those of
//       them that did not commit. Exits 1 when a row the writer committed is missing
//       afterwards or the run printed no line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <new>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sqlite3.h"

namespace {

using Clock = std::chrono::steady_clock;

const int APP_BUSY_TIMEOUT_MS = 2500;
// The writer's time before and after the run; $HOLD_LEAD_MS sets the time before, so that a
// writer's next commit can be made to fall inside a run shorter than its interval.
const int LEAD_MS = 300;

int lead_ms()
{
    const char *lead = std::getenv("HOLD_LEAD_MS");
    return lead != nullptr && *lead != '\0' ? std::atoi(lead) : LEAD_MS;
}
const int EVENT_ROW_BYTES = 200;

int compare_bytes(void *, int len_a, const void *a, int len_b, const void *b)
{
    int n = std::memcmp(a, b, static_cast<size_t>(len_a < len_b ? len_a : len_b));
    return n != 0 ? n : len_a - len_b;
}

sqlite3 *open_app(const char *path, bool wal)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK) {
        std::fprintf(stderr, "open %s: %s\n", path, sqlite3_errmsg(db));
        std::exit(1);
    }
    sqlite3_busy_timeout(db, APP_BUSY_TIMEOUT_MS);
    sqlite3_create_collation(db, "LOCALIZED", SQLITE_UTF8, nullptr, compare_bytes);
    sqlite3_create_collation(db, "UNICODE", SQLITE_UTF8, nullptr, compare_bytes);
    const char *setup = wal ? "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=100;"
                            : "PRAGMA journal_mode=TRUNCATE; PRAGMA synchronous=FULL;";
    if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "set-up: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
    return db;
}

void exec_or_die(sqlite3 *db, const std::string &sql)
{
    char *err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), err != nullptr ? err : "");
        std::exit(1);
    }
}

long long query_int(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *st = nullptr;
    long long v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

int cmd_grow(const char *path, long long mb)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path, &db);
    long long rows = mb * 1024 * 1024 / (EVENT_ROW_BYTES + 24);
    exec_or_die(db, "CREATE TABLE IF NOT EXISTS event_log(id INTEGER PRIMARY KEY, at INTEGER,"
                    " body BLOB);"
                    "BEGIN;"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(rows) +
                    ") INSERT INTO event_log(at, body) SELECT 1700000000000 + i * 997 % 100003,"
                    " randomblob(" + std::to_string(EVENT_ROW_BYTES) + ") FROM n;"
                    "CREATE INDEX IF NOT EXISTS event_log_at ON event_log(at);"
                    "COMMIT;");
    sqlite3_close(db);
    return 0;
}

int cmd_leave_wal(const char *path, long long mb)
{
    sqlite3 *db = open_app(path, true);
    exec_or_die(db, "PRAGMA wal_autocheckpoint=0");
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    long long rows = mb * 1024 * 1024 / (EVENT_ROW_BYTES + 24);
    exec_or_die(db, "UPDATE event_log SET body=randomblob(" + std::to_string(EVENT_ROW_BYTES) +
                        ") WHERE id <= " + std::to_string(rows));
    sqlite3_close(db);
    return 0;
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Occurrences of marker in the file at path (0 when it cannot be read).
long long count_in_file(const std::string &path, const std::string &marker)
{
    std::string bytes;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            bytes.append(buf, n);
        std::fclose(f);
    }
    long long count = 0;
    for (size_t at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + 1))
        count++;
    return count;
}

const char WAL_ROW_MARKER[] = "left in the wal by the app ";

// What the app's reader processes and this one share (anonymous shared memory): the run's
// start and end, the stop, and each reader's longest read and failed reads during the
// run. Readers are processes of their own: the fixtures' SQLite is built single-threaded,
// so connections may not run on several threads at once.
const int MAX_READERS = 8;
struct Shared {
    std::atomic<long long> run_start_ns;
    std::atomic<long long> run_end_ns;
    std::atomic<bool> stop;
    double longest_ms[MAX_READERS];
    long long failed[MAX_READERS];
};

// One reader of the app's: a short query every 10 ms until told to stop.
void reader_process(const char *path, bool wal, Shared *shared, int index)
{
    sqlite3 *conn = open_app(path, wal);
    while (!shared->stop) {
        Clock::time_point t0 = Clock::now();
        int rc = sqlite3_exec(conn, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
        Clock::time_point t1 = Clock::now();
        long long a = t0.time_since_epoch().count(), b = t1.time_since_epoch().count();
        long long rs = shared->run_start_ns, re = shared->run_end_ns;
        if (rs >= 0 && b >= rs && (re < 0 || a <= re)) {
            shared->failed[index] += rc != SQLITE_OK;
            shared->longest_ms[index] = std::max(shared->longest_ms[index], ms(t1 - t0));
        }
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10));
    }
    sqlite3_close(conn);
}

int cmd_run(const char *path, bool wal, int interval_ms, const char *tool, int readers,
            int commit_ms, int wal_task_rows)
{
    // The readers are forked before this process opens the file: a child must not inherit
    // SQLite's record of the parent's locks.
    readers = std::min(readers, MAX_READERS);
    void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return 1;
    Shared *shared = new (mem) Shared{};
    shared->run_start_ns = -1;
    shared->run_end_ns = -1;
    std::vector<pid_t> reader_pids;
    for (int r = 0; r < readers; r++) {
        pid_t pid = fork();
        if (pid == 0) {
            reader_process(path, wal, shared, r);
            _exit(0);
        }
        reader_pids.push_back(pid);
    }
    sqlite3 *app = open_app(path, wal);
    exec_or_die(app, "CREATE TABLE IF NOT EXISTS app_entry(id INTEGER PRIMARY KEY, at INTEGER)");
    if (wal && wal_task_rows > 0) {
        exec_or_die(app, "PRAGMA wal_checkpoint(TRUNCATE)");
        exec_or_die(app, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(wal_task_rows) +
                             ") INSERT INTO task_record(title, created, state) SELECT '" +
                             WAL_ROW_MARKER + "' || i, i, 0 FROM n");
    }
    const char *begin = wal ? "BEGIN IMMEDIATE" : "BEGIN EXCLUSIVE";

    std::string lock_log = std::string(path) + ".lock.log";
    std::remove(lock_log.c_str());
    std::atomic<bool> stop{false};
    std::atomic<long long> run_start_ns{-1}, run_end_ns{-1};
    long long committed = 0, overlapped = 0, failed = 0;  // committed: rows the writer saw commit
    double longest = 0;
    std::thread writer([&] {
        if (interval_ms <= 0)
            return;
        for (long long id = 1; !stop; id++) {
            Clock::time_point t0 = Clock::now();
            std::string insert =
                "INSERT INTO app_entry VALUES (" + std::to_string(id) + ", " + std::to_string(id) + ")";
            int rc = sqlite3_exec(app, begin, nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK)
                rc = sqlite3_exec(app, insert.c_str(), nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK && commit_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(commit_ms));
            if (rc == SQLITE_OK)
                rc = sqlite3_exec(app, "COMMIT", nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK)
                sqlite3_exec(app, "ROLLBACK", nullptr, nullptr, nullptr);
            else
                committed++;
            Clock::time_point t1 = Clock::now();
            long long a = t0.time_since_epoch().count(), b = t1.time_since_epoch().count();
            long long rs = run_start_ns, re = run_end_ns;
            if (rs >= 0 && b >= rs && (re < 0 || a <= re)) {
                overlapped++;
                failed += rc != SQLITE_OK;
                longest = std::max(longest, ms(t1 - t0));
            }
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(interval_ms));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(lead_ms()));
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    Clock::time_point start = Clock::now();
    run_start_ns = start.time_since_epoch().count();
    shared->run_start_ns = run_start_ns.load();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        setenv("TRC_LOCK_LOG", lock_log.c_str(), 1);
        execl(tool, tool, path, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    Clock::time_point end = Clock::now();
    run_end_ns = end.time_since_epoch().count();
    shared->run_end_ns = run_end_ns.load();
    long long wal_rows_left =
        wal && wal_task_rows > 0 ? count_in_file(std::string(path) + "-wal", WAL_ROW_MARKER) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(LEAD_MS));
    stop = true;
    writer.join();
    shared->stop = true;
    double reads_longest = 0;
    long long reads_failed = 0;
    for (int r = 0; r < readers; r++) {
        waitpid(reader_pids[static_cast<size_t>(r)], nullptr, 0);
        reads_longest = std::max(reads_longest, shared->longest_ms[r]);
        reads_failed += shared->failed[r];
    }

    double hold = -1;
    if (FILE *f = std::fopen(lock_log.c_str(), "r")) {
        double commit_s, ckpt_s, hold_s;
        if (std::fscanf(f, "%lf %lf %lf", &commit_s, &ckpt_s, &hold_s) == 3)
            hold = hold_s * 1000;
        std::fclose(f);
    }
    std::remove(lock_log.c_str());
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    std::printf("%.1f\t%.1f\t%.1f\t%lld\t%lld\t%s\t%.1f\t%lld\t%lld\n", ms(end - start), hold,
                longest, overlapped, failed, out.c_str(), reads_longest, reads_failed, wal_rows_left);

    // Every row the writer saw committed is in the file.
    long long present = query_int(app, "SELECT count(*) FROM app_entry");
    sqlite3_close(app);
    if (out.empty()) {
        std::fprintf(stderr, "the run printed no line\n");
        return 1;
    }
    if (present != committed) {
        std::fprintf(stderr, "rows lost: %lld committed, %lld present\n", committed, present);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "grow") == 0)
        return cmd_grow(argv[2], std::atoll(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "leave-wal") == 0)
        return cmd_leave_wal(argv[2], std::atoll(argv[3]));
    if (argc >= 6 && argc <= 9 && std::strcmp(argv[1], "run") == 0 &&
        (std::strcmp(argv[3], "wal") == 0 || std::strcmp(argv[3], "rollback") == 0))
        return cmd_run(argv[2], std::strcmp(argv[3], "wal") == 0, std::atoi(argv[4]), argv[5],
                       argc > 6 ? std::atoi(argv[6]) : 0, argc > 7 ? std::atoi(argv[7]) : 0,
                       argc > 8 ? std::atoi(argv[8]) : 0);
    std::fprintf(stderr, "usage: hold_beside grow DB MB | leave-wal DB MB |"
                         " run DB wal|rollback INTERVAL_MS TOOL [READERS [COMMIT_MS [WAL_TASK_ROWS]]]\n");
    return 2;
}
