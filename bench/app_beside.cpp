// app_beside: an Android app's use of a database, for running the tool beside it
// (bench/app-beside.sh). Every role opens its own connection with the settings Android's
// SQLiteConnection gives one: busy timeout 2500 ms, the LOCALIZED collation, and either
// WAL with synchronous=NORMAL and wal_autocheckpoint=100 or a rollback journal in
// TRUNCATE mode with synchronous=FULL.
//
//   app_beside init DB wal|rollback
//       adds the app's own table (app_entry) to a fixture file and sets its journal mode.
//   app_beside app DB wal|rollback SECONDS DIR
//       runs the app for SECONDS in three processes: a writer committing one row to
//       app_entry every 20 ms (each committed id appended to DIR/ids.txt once COMMIT has
//       returned), a short reader every 10 ms (the newest rows of app_entry or
//       task_record), and a long reader that every 1 to 3 s keeps a read transaction
//       open 0.5 to 3 s, stepping through app_entry as a cursor behind a screen does.
//       Each logs its operations to DIR/ops-KIND.tsv.
//   app_beside refill DB wal|rollback ROWS LOG
//       tops task_record up to ROWS rows as another process of the app would, in
//       transactions of at most 5,000 rows with a 20 ms pause between them, and appends
//       each transaction's start and end to LOG; prints the rows it found (found=N).
//   app_beside peer LOG NAME CMD [ARG...]
//       runs CMD, appends NAME, start, end, exit status and its first line of output to
//       LOG.
//   app_beside check DB IDS
//       fails unless every id in IDS is in app_entry and PRAGMA integrity_check says ok.
//   app_beside report DIR SECONDS
//       one summary line per kind of app operation and per outcome line of the runs.
//
// Times are CLOCK_MONOTONIC nanoseconds, the same clock in every process, so that an
// operation can be matched with the refill transactions and runs that overlapped it.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "sqlite3.h"

namespace {

const int APP_BUSY_TIMEOUT_MS = 2500;
const int REFILL_BATCH = 5000;

int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void sleep_until(int64_t when)
{
    timespec t{};
    t.tv_sec = static_cast<time_t>(when / 1000000000LL);
    t.tv_nsec = static_cast<long>(when % 1000000000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

uint64_t rng_state = 0;

uint64_t next_random()
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}

// Uniform in [lo, hi] milliseconds, as nanoseconds.
int64_t random_ms(int lo, int hi)
{
    return (lo + static_cast<int64_t>(next_random() % static_cast<uint64_t>(hi - lo + 1))) * 1000000LL;
}

int compare_bytes(void *, int len_a, const void *a, int len_b, const void *b)
{
    int n = std::memcmp(a, b, static_cast<size_t>(len_a < len_b ? len_a : len_b));
    return n != 0 ? n : len_a - len_b;
}

bool is_wal(const char *mode)
{
    return std::strcmp(mode, "wal") == 0;
}

// A connection as Android's SQLiteConnection configures it; without a mode, the file's
// journal mode is left as it is (the final check).
int open_app(const char *path, const char *mode, sqlite3 **db)
{
    int rc = sqlite3_open_v2(path, db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_busy_timeout(*db, APP_BUSY_TIMEOUT_MS);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_collation(*db, "LOCALIZED", SQLITE_UTF8, nullptr, compare_bytes);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_collation(*db, "UNICODE", SQLITE_UTF8, nullptr, compare_bytes);
    // The settings wait for the lock like any statement: a connection opened while the
    // tool holds it sets them once it is free, as Android's would.
    if (rc == SQLITE_OK && mode != nullptr)
        rc = sqlite3_exec(*db,
                          is_wal(mode) ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                                         " PRAGMA wal_autocheckpoint=100;"
                                       : "PRAGMA journal_mode=TRUNCATE; PRAGMA synchronous=FULL;",
                          nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        std::fprintf(stderr, "app_beside: open %s: %s\n", path, sqlite3_errmsg(*db));
    return rc;
}

// Steps a statement to its end; the result code of the first failing step or SQLITE_OK.
int run_statement(sqlite3_stmt *st)
{
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void end_transaction(sqlite3 *db)
{
    if (!sqlite3_get_autocommit(db))
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void log_op(FILE *log, const char *kind, int64_t t0, int64_t t1, int64_t latency, int rc)
{
    std::fprintf(log, "%s\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%d\n", kind, t0, t1, latency, rc);
}

FILE *open_log(const std::string &path, const char *how)
{
    FILE *f = std::fopen(path.c_str(), how);
    if (f == nullptr)
        std::fprintf(stderr, "app_beside: cannot open %s\n", path.c_str());
    return f;
}

// One row every 20 ms, in a transaction as Room runs an insert: BEGIN IMMEDIATE in WAL
// mode, BEGIN EXCLUSIVE with a rollback journal. The id goes to the id list only after
// COMMIT has returned SQLITE_OK.
int run_writer(sqlite3 *db, const char *mode, int64_t end, const std::string &dir)
{
    FILE *log = open_log(dir + "/ops-write.tsv", "w");
    FILE *ids = open_log(dir + "/ids.txt", "w");
    if (log == nullptr || ids == nullptr)
        return 1;
    sqlite3_stmt *ins = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO app_entry(body, created) VALUES (?1, ?2)", -1, &ins, nullptr) !=
        SQLITE_OK)
        return 1;
    const char *begin = is_wal(mode) ? "BEGIN IMMEDIATE" : "BEGIN EXCLUSIVE";
    int64_t next = now_ns();
    for (long long n = 1; next < end; n++) {
        sleep_until(next);
        int64_t t0 = now_ns();
        char body[64];
        int len = std::snprintf(body, sizeof body, "entry %lld written by the app", n);
        int rc = sqlite3_exec(db, begin, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(ins, 1, body, len, SQLITE_STATIC);
            sqlite3_bind_int64(ins, 2, t0);
            rc = run_statement(ins);
        }
        sqlite3_int64 id = sqlite3_last_insert_rowid(db);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        int64_t t1 = now_ns();
        if (rc == SQLITE_OK) {
            std::fprintf(ids, "%lld\n", static_cast<long long>(id));
            std::fflush(ids);
        } else {
            end_transaction(db);
        }
        log_op(log, "write", t0, t1, t1 - t0, rc);
        next += 20000000LL;
        if (next < t1)
            next = t1;
    }
    sqlite3_finalize(ins);
    std::fclose(ids);
    return std::fclose(log) == 0 ? 0 : 1;
}

// A list on screen refreshed every 10 ms: the newest rows of the app's table or of
// task_record, in turn.
int run_reader(sqlite3 *db, int64_t end, const std::string &dir)
{
    FILE *log = open_log(dir + "/ops-read.tsv", "w");
    if (log == nullptr)
        return 1;
    sqlite3_stmt *q[2] = {nullptr, nullptr};
    if (sqlite3_prepare_v2(db, "SELECT id, body FROM app_entry ORDER BY id DESC LIMIT 20", -1, &q[0], nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT id, title, state FROM task_record ORDER BY id DESC LIMIT 20", -1, &q[1],
                           nullptr) != SQLITE_OK)
        return 1;
    int64_t next = now_ns();
    for (long long n = 0; next < end; n++) {
        sleep_until(next);
        int64_t t0 = now_ns();
        int rc = run_statement(q[n % 2]);
        int64_t t1 = now_ns();
        log_op(log, "read", t0, t1, t1 - t0, rc);
        next += 10000000LL;
        if (next < t1)
            next = t1;
    }
    sqlite3_finalize(q[0]);
    sqlite3_finalize(q[1]);
    return std::fclose(log) == 0 ? 0 : 1;
}

// A cursor behind a screen: a read transaction held 0.5 to 3 s, a few rows stepped every
// 50 ms, then every 1 to 3 s again. Its latency is the time spent in SQLite (opening the
// transaction, reaching the first row, stepping, ending), not the time it is held open;
// the interval logged is from BEGIN to the first row, the part another's lock delays.
int run_long_reader(sqlite3 *db, int64_t end, const std::string &dir)
{
    FILE *log = open_log(dir + "/ops-long.tsv", "w");
    if (log == nullptr)
        return 1;
    sqlite3_stmt *cur = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, body FROM app_entry ORDER BY id", -1, &cur, nullptr) != SQLITE_OK)
        return 1;
    for (;;) {
        int64_t start = now_ns() + random_ms(1000, 3000);
        if (start >= end)
            break;
        sleep_until(start);
        int64_t hold = random_ms(500, 3000);
        int64_t t0 = now_ns();
        int rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        int step = rc == SQLITE_OK ? sqlite3_step(cur) : rc;
        int64_t t1 = now_ns();
        int64_t spent = t1 - t0;
        rc = (step == SQLITE_ROW || step == SQLITE_DONE) ? SQLITE_OK : step;
        int64_t until = t1 + hold;
        while (rc == SQLITE_OK && now_ns() < until) {
            sleep_until(std::min<int64_t>(until, now_ns() + 50000000LL));
            int64_t s0 = now_ns();
            for (int i = 0; i < 5 && rc == SQLITE_OK; i++) {
                step = sqlite3_step(cur);
                if (step == SQLITE_DONE)
                    sqlite3_reset(cur);  // back to the top, still inside the transaction
                else if (step != SQLITE_ROW)
                    rc = step;
            }
            spent += now_ns() - s0;
        }
        sqlite3_reset(cur);
        int64_t c0 = now_ns();
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        end_transaction(db);
        spent += now_ns() - c0;
        log_op(log, "long", t0, t1, spent, rc);
    }
    sqlite3_finalize(cur);
    return std::fclose(log) == 0 ? 0 : 1;
}

int cmd_init(const char *path, const char *mode)
{
    sqlite3 *db = nullptr;
    int rc = open_app(path, mode, &db);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db,
                          "CREATE TABLE IF NOT EXISTS `app_entry` (`id` INTEGER PRIMARY KEY AUTOINCREMENT"
                          " NOT NULL, `body` TEXT NOT NULL, `created` INTEGER NOT NULL)",
                          nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        std::fprintf(stderr, "app_beside: init: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : 1;
}

int run_role(int role, const char *path, const char *mode, int64_t end, const std::string &dir)
{
    rng_state = static_cast<uint64_t>(now_ns()) ^ (static_cast<uint64_t>(getpid()) << 32) ^ 0x9e3779b97f4a7c15ULL;
    if (rng_state == 0)
        rng_state = 1;
    sqlite3 *db = nullptr;
    if (open_app(path, mode, &db) != SQLITE_OK)
        return 1;
    int rc = role == 0 ? run_writer(db, mode, end, dir) : role == 1 ? run_reader(db, end, dir)
                                                                    : run_long_reader(db, end, dir);
    if (sqlite3_close(db) != SQLITE_OK)
        rc = 1;
    return rc;
}

int cmd_app(const char *path, const char *mode, double seconds, const std::string &dir)
{
    int64_t end = now_ns() + static_cast<int64_t>(seconds * 1e9);
    pid_t pids[3];
    for (int role = 0; role < 3; role++) {
        pids[role] = fork();
        if (pids[role] < 0)
            return 1;
        if (pids[role] == 0)
            _exit(run_role(role, path, mode, end, dir));
    }
    int failed = 0;
    for (pid_t pid : pids) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed = 1;
    }
    if (failed)
        std::fprintf(stderr, "app_beside: an app process failed\n");
    return failed;
}

int insert_tasks(sqlite3 *db, sqlite3_stmt *ins, long long first, long long count)
{
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (long long i = first; rc == SQLITE_OK && i < first + count; i++) {
        char title[96];
        int n = std::snprintf(title, sizeof title, "sync job %012lld for account %08llx", i,
                              (i * 2654435761LL) & 0xffffffffLL);
        sqlite3_bind_text(ins, 1, title, n, SQLITE_STATIC);
        sqlite3_bind_int64(ins, 2, 1700000000LL + (i * 7919) % 31536000);
        sqlite3_bind_int64(ins, 3, i % 5);
        rc = run_statement(ins);
    }
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        end_transaction(db);
    return rc;
}

int cmd_refill(const char *path, const char *mode, long long rows, const char *log_path)
{
    FILE *log = open_log(log_path, "a");
    if (log == nullptr)
        return 1;
    // Opening sets the journal mode, which waits for the lock like any statement: a
    // rollback-journal writer waiting for the long reader can keep it out past the busy
    // timeout. The refill stands in for another process of the app, not for the app
    // measured: it opens again rather than give up.
    sqlite3 *db = nullptr;
    int open_rc = SQLITE_BUSY;
    for (int tries = 0; tries < 20 && (open_rc == SQLITE_BUSY || open_rc == SQLITE_LOCKED); tries++) {
        if (tries > 0) {
            sqlite3_close(db);
            db = nullptr;
            sleep_until(now_ns() + 20000000LL);
        }
        open_rc = open_app(path, mode, &db);
    }
    if (open_rc != SQLITE_OK)
        return 1;
    sqlite3_stmt *count = nullptr, *ins = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM task_record", -1, &count, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db, "INSERT INTO task_record(title, created, state) VALUES (?1, ?2, ?3)", -1, &ins,
                                nullptr);
    long long have = -1, first_count = -1;
    int attempts = 0;
    while (rc == SQLITE_OK) {
        rc = sqlite3_step(count);
        if (rc == SQLITE_ROW) {
            have = sqlite3_column_int64(count, 0);
            rc = SQLITE_OK;
        }
        sqlite3_reset(count);
        // Kept out past the busy timeout (a rollback-journal writer waiting for the long
        // reader holds the pending lock): count again, as the app would on its next round.
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && ++attempts < 20) {
            rc = SQLITE_OK;
            continue;
        }
        // What the run beside left is the first count: the harness holds it against the
        // run's outcome line.
        if (rc == SQLITE_OK && first_count < 0) {
            first_count = have;
            std::printf("found=%lld\n", have);
            std::fflush(stdout);
        }
        if (rc != SQLITE_OK || have >= rows)
            break;
        long long batch = std::min<long long>(REFILL_BATCH, rows - have);
        int64_t t0 = now_ns();
        rc = insert_tasks(db, ins, have + 1, batch);
        int64_t t1 = now_ns();
        std::fprintf(log, "refill\t%" PRId64 "\t%" PRId64 "\t%lld\t%d\n", t0, t1, batch, rc);
        // Another writer of the app kept the lock past the busy timeout: try again, as
        // the app would on its next round, but not for ever.
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && ++attempts < 20)
            rc = SQLITE_OK;
        sleep_until(now_ns() + 20000000LL);
    }
    if (rc != SQLITE_OK)
        std::fprintf(stderr, "app_beside: refill: %s (%d)\n", sqlite3_errmsg(db), rc);
    sqlite3_finalize(count);
    sqlite3_finalize(ins);
    sqlite3_close(db);
    std::fclose(log);
    return rc == SQLITE_OK ? 0 : 1;
}

// The command's first line of output (standard output and error together), tabs and
// newlines taken out.
int cmd_peer(const char *log_path, const char *name, char **argv)
{
    FILE *log = open_log(log_path, "a");
    int fds[2];
    if (log == nullptr || pipe(fds) != 0)
        return 1;
    int64_t t0 = now_ns();
    pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[1]);
        execvp(argv[0], argv);
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int64_t t1 = now_ns();
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::string line = out.substr(0, out.find('\n'));
    for (char &c : line)
        if (c == '\t' || c == '\r')
            c = ' ';
    if (line.empty())
        line = "no output, exit " + std::to_string(code);
    std::fprintf(log, "%s\t%" PRId64 "\t%" PRId64 "\t%d\t%s\n", name, t0, t1, code, line.c_str());
    return std::fclose(log) == 0 ? 0 : 1;
}

int cmd_check(const char *path, const char *ids_path)
{
    sqlite3 *db = nullptr;
    if (open_app(path, nullptr, &db) != SQLITE_OK)
        return 1;
    FILE *ids = open_log(ids_path, "r");
    sqlite3_stmt *find = nullptr, *check = nullptr;
    if (ids == nullptr ||
        sqlite3_prepare_v2(db, "SELECT 1 FROM app_entry WHERE id = ?1", -1, &find, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "app_beside: check: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    long long committed = 0, lost = 0, id = 0;
    int rc = SQLITE_OK;
    while (rc == SQLITE_OK && std::fscanf(ids, "%lld", &id) == 1) {
        committed++;
        sqlite3_bind_int64(find, 1, id);
        int step = sqlite3_step(find);
        if (step == SQLITE_DONE) {
            if (lost < 5)
                std::fprintf(stderr, "app_beside: committed id %lld is not in app_entry\n", id);
            lost++;
        } else if (step != SQLITE_ROW) {
            rc = step;
        }
        sqlite3_reset(find);
    }
    std::fclose(ids);
    std::string verdict;
    int step;
    while (rc == SQLITE_OK && (step = sqlite3_step(check)) == SQLITE_ROW) {
        if (!verdict.empty())
            verdict += "; ";
        verdict += reinterpret_cast<const char *>(sqlite3_column_text(check, 0));
    }
    if (rc == SQLITE_OK && step != SQLITE_DONE)
        rc = step;
    sqlite3_finalize(find);
    sqlite3_finalize(check);
    if (rc != SQLITE_OK)
        std::fprintf(stderr, "app_beside: check: %s (%d)\n", sqlite3_errmsg(db), rc);
    sqlite3_close(db);
    std::printf("committed=%lld lost=%lld integrity=%s\n", committed, lost, verdict.c_str());
    return rc == SQLITE_OK && committed > 0 && lost == 0 && verdict == "ok" ? 0 : 1;
}

struct Op {
    int64_t t0, t1, latency;
    int rc;
};

struct Window {
    int64_t t0, t1;
};

bool by_start(const Window &a, const Window &b)
{
    return a.t0 < b.t0;
}

// Whether [t0, t1] meets any window (sorted by start, none overlapping another).
bool overlaps(const std::vector<Window> &w, int64_t t0, int64_t t1)
{
    auto it = std::upper_bound(w.begin(), w.end(), Window{t1, t1}, by_start);
    return it != w.begin() && (it - 1)->t1 >= t0;
}

double quantile(std::vector<int64_t> &v, double q)
{
    if (v.empty())
        return 0;
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return static_cast<double>(v[std::min(i, v.size() - 1)]) / 1e6;
}

// Per kind: ops, failures, failures a minute, failures while a run held or waited for
// the lock, p50/p99/max latency in ms of the operations no refill transaction overlapped,
// and how many did overlap one (left out of the latencies). Then per outcome line of
// the runs: count, median and max wall time in ms; the same for all runs together; the
// refill transactions' count and seconds.
int cmd_report(const std::string &dir, double seconds)
{
    std::vector<Window> refills, runs;
    FILE *f = std::fopen((dir + "/refill.tsv").c_str(), "r");
    if (f != nullptr) {
        char kind[16];
        long long a, b, n;
        int rc;
        while (std::fscanf(f, "%15s %lld %lld %lld %d", kind, &a, &b, &n, &rc) == 5)
            refills.push_back(Window{a, b});
        std::fclose(f);
    }
    std::sort(refills.begin(), refills.end(), by_start);
    struct Outcome {
        std::string line;
        std::vector<int64_t> times;
    };
    std::vector<Outcome> outcomes;
    f = std::fopen((dir + "/runs.tsv").c_str(), "r");
    if (f != nullptr) {
        char text[1024];
        while (std::fgets(text, sizeof text, f) != nullptr) {
            char name[64];
            long long a, b;
            int code, used = 0;
            if (std::sscanf(text, "%63[^\t]\t%lld\t%lld\t%d\t%n", name, &a, &b, &code, &used) < 4)
                continue;
            std::string line(text + used);
            while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
                line.pop_back();
            runs.push_back(Window{a, b});
            size_t k = 0;
            while (k < outcomes.size() && outcomes[k].line != line)
                k++;
            if (k == outcomes.size())
                outcomes.push_back(Outcome{line, {}});
            outcomes[k].times.push_back(b - a);
        }
        std::fclose(f);
    }
    std::sort(runs.begin(), runs.end(), by_start);
    const char *kinds[] = {"write", "read", "long"};
    for (const char *kind : kinds) {
        f = std::fopen((dir + "/ops-" + kind + ".tsv").c_str(), "r");
        if (f == nullptr) {
            std::fprintf(stderr, "app_beside: report: no ops-%s.tsv in %s\n", kind, dir.c_str());
            return 1;
        }
        std::vector<int64_t> lat;
        long long ops = 0, failed = 0, failed_in_run = 0, beside_refill = 0;
        char k[16];
        long long t0, t1, l;
        int rc;
        while (std::fscanf(f, "%15s %lld %lld %lld %d", k, &t0, &t1, &l, &rc) == 5) {
            ops++;
            if (rc != 0) {
                failed++;
                if (overlaps(runs, t0, t1))
                    failed_in_run++;
            }
            if (overlaps(refills, t0, t1))
                beside_refill++;
            else
                lat.push_back(l);
        }
        std::fclose(f);
        std::sort(lat.begin(), lat.end());
        std::printf("op\t%s\t%lld\t%lld\t%.1f\t%lld\t%.2f\t%.2f\t%.2f\t%lld\n", kind, ops, failed,
                    static_cast<double>(failed) * 60.0 / seconds, failed_in_run, quantile(lat, 0.5),
                    quantile(lat, 0.99), lat.empty() ? 0.0 : static_cast<double>(lat.back()) / 1e6, beside_refill);
    }
    for (Outcome &o : outcomes) {
        std::sort(o.times.begin(), o.times.end());
        std::printf("run\t%zu\t%.1f\t%.1f\t%s\n", o.times.size(), quantile(o.times, 0.5),
                    static_cast<double>(o.times.back()) / 1e6, o.line.c_str());
    }
    std::vector<int64_t> all;
    for (const Window &w : runs)
        all.push_back(w.t1 - w.t0);
    std::sort(all.begin(), all.end());
    std::printf("runs\t%zu\t%.1f\t%.1f\n", all.size(), quantile(all, 0.5),
                all.empty() ? 0.0 : static_cast<double>(all.back()) / 1e6);
    int64_t refill_ns = 0;
    for (const Window &w : refills)
        refill_ns += w.t1 - w.t0;
    std::printf("refill\t%zu\t%.2f\n", refills.size(), static_cast<double>(refill_ns) / 1e9);
    return 0;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: app_beside init DB wal|rollback\n"
                 "       app_beside app DB wal|rollback SECONDS DIR\n"
                 "       app_beside refill DB wal|rollback ROWS LOG\n"
                 "       app_beside peer LOG NAME CMD [ARG...]\n"
                 "       app_beside check DB IDS\n"
                 "       app_beside report DIR SECONDS\n");
    return 2;
}

bool valid_mode(const char *mode)
{
    return std::strcmp(mode, "wal") == 0 || std::strcmp(mode, "rollback") == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "init" && argc == 4 && valid_mode(argv[3]))
        return cmd_init(argv[2], argv[3]);
    if (cmd == "app" && argc == 6 && valid_mode(argv[3]) && std::atof(argv[4]) > 0)
        return cmd_app(argv[2], argv[3], std::atof(argv[4]), argv[5]);
    if (cmd == "refill" && argc == 6 && valid_mode(argv[3]))
        return cmd_refill(argv[2], argv[3], std::atoll(argv[4]), argv[5]);
    if (cmd == "peer" && argc >= 5)
        return cmd_peer(argv[2], argv[3], argv + 4);
    if (cmd == "check" && argc == 4)
        return cmd_check(argv[2], argv[3]);
    if (cmd == "report" && argc == 4 && std::atof(argv[3]) > 0)
        return cmd_report(argv[2], std::atof(argv[3]));
    return usage();
}
