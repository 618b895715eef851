// Where the file check runs, and what the application's writers wait for. In WAL mode the
// run checks the file on a read snapshot before it takes the write lock, so the
// application goes on writing while every page is walked; under the lock it deletes and
// commits, and checks again only when another connection committed meanwhile and a
// second check is cheap or the schema changed. In rollback-journal mode the check stays
// under the lock, after the DELETE. Damage present at the start is found either way
// before anything is written.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "sqlite3.h"

namespace {

using Clock = std::chrono::steady_clock;

const int TASK_ROWS = 200;

double ms_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Android's file shape (auto-vacuum FULL) with task_record and its index, keep (two rows
// that must never change), app_log for the application's writes, and event_mb MB in
// event for the check to walk. journal_mode is set last, so a WAL file starts with no WAL.
std::string make_db(const std::string &dir, const char *journal_mode, int event_mb)
{
    std::string db = dir + "/app.db";
    exec_sql(db, "PRAGMA auto_vacuum=FULL;"
                 "CREATE TABLE task_record(id INTEGER PRIMARY KEY, name TEXT);"
                 "CREATE INDEX task_record_name ON task_record(name);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(TASK_ROWS) +
                     ") INSERT INTO task_record(name) SELECT printf('task %05d', i) FROM n;"
                     "CREATE TABLE keep(v TEXT);"
                     "INSERT INTO keep VALUES ('x'), ('y');"
                     "CREATE TABLE app_log(n INTEGER);"
                     "CREATE TABLE event(id INTEGER PRIMARY KEY, body BLOB);"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(event_mb * 256) +
                     ") INSERT INTO event(body) SELECT randomblob(4000) FROM n;"
                     "PRAGMA journal_mode=" +
                     journal_mode + ";");
    return db;
}

// Gives task_record's index keep's root page: clearing the index empties keep. The
// schema's version moves on, as with any schema change, so that other connections read
// the new root page rather than go on with the one they know.
const char SHARE_KEEP_ROOT_SQL[] =
    "PRAGMA writable_schema=ON;"
    "UPDATE sqlite_schema SET rootpage=(SELECT rootpage FROM sqlite_schema WHERE name='keep')"
    " WHERE name='task_record_name';"
    "PRAGMA schema_version=1000;";

// A plain DELETE and COMMIT on a copy, with no check: true when keep lost a row. Proves
// a fixture shows the damage the run must refuse.
bool unguarded_delete_empties_keep(const std::string &dir, const std::string &db)
{
    std::string copy = dir + "/unguarded.db";
    write_file(copy, read_file(db));
    write_file(copy + "-wal", read_file(db + "-wal"));
    exec_sql(copy, "DELETE FROM task_record");
    return query_text(copy, "SELECT group_concat(v) FROM keep") != "x,y";
}

void expect_outcome(const RunResult &r, const std::string &line, int status)
{
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, status);
}

// An application's connection as Android opens it: WAL with synchronous NORMAL,
// auto-checkpoint 100 pages, and a 2.5 s wait for locks, after which the write fails.
sqlite3 *open_app(const std::string &db)
{
    sqlite3 *app = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &app), SQLITE_OK);
    sqlite3_busy_timeout(app, 2500);
    EXPECT_EQ(sqlite3_exec(app, "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=100;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    return app;
}

}  // namespace

// Damage present when the run starts (task_record's index on keep's root page) is found
// before anything is written, in WAL mode by the check on the snapshot, in rollback mode
// by the check under the lock: the database's bytes stay exactly as they were.
TEST(CheckOrder, DamagePresentAtTheStartIsFoundWithTheFileUnchanged)
{
    for (const char *mode : {"wal", "delete"}) {
        SCOPED_TRACE(mode);
        std::string dir = make_temp_dir();
        std::string db = make_db(dir, mode, 0);
        exec_sql(db, SHARE_KEEP_ROOT_SQL);
        ASSERT_TRUE(unguarded_delete_empties_keep(dir, db)) << "the fixture shows no damage";
        std::string before = read_file(db);

        expect_outcome(run_tool({db}), failed_line("verify_failed", 11), 1);
        EXPECT_TRUE(read_file(db) == before) << "database bytes changed";
        EXPECT_EQ(read_file(db + "-wal"), "");
        EXPECT_FALSE(exists(db + "-journal"));
        EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record NOT INDEXED"), TASK_ROWS);
        remove_tree(dir);
    }
}

// An application committing every 5 ms beside a run on a WAL file whose check walks
// 80 MB: the application commits all through the check, so the DELETE runs on a state
// newer than the one checked. The run ends with its true line; every row the application
// committed is there and the file is sound; and the application's longest write is a
// small part of the run (its DELETE and COMMIT), not the check, which takes most of it.
//
// The application's own checkpoints are off here, so that its writes wait only for the
// run, not for its own syncs. A sync of the run's COMMIT can still stall for as long as
// the check takes when another process loads the disk: up to three tries, each on a
// fresh file. Where the run checked under the lock, every try fails.
struct WriterBesideRun {
    RunResult run;
    double run_ms;
    double longest_ms;  // the longest write that began while the run was going
    int committed;
    int failed;
};

WriterBesideRun write_beside_run(const std::string &db)
{
    sqlite3 *app = open_app(db);
    EXPECT_EQ(sqlite3_exec(app, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr), SQLITE_OK);
    WriterBesideRun w{};
    std::atomic<bool> stop{false}, running{false};
    std::thread writer([&] {
        for (int n = 0; !stop; n++) {
            Clock::time_point t0 = Clock::now();
            bool during_run = running;
            std::string sql = "INSERT INTO app_log VALUES (" + std::to_string(n) + ")";
            if (sqlite3_exec(app, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
                w.committed++;
            else
                w.failed++;
            if (during_run)
                w.longest_ms = std::max(w.longest_ms, ms_between(t0, Clock::now()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    running = true;
    Clock::time_point start = Clock::now();
    w.run = run_tool({db});
    w.run_ms = ms_between(start, Clock::now());
    running = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    writer.join();
    sqlite3_close(app);
    return w;
}

TEST(CheckOrder, ApplicationWritingThroughTheCheckWaitsOnlyForTheDelete)
{
    const int TRIES = 3;
    bool short_waits = false;
    for (int i = 0; i < TRIES && !short_waits; i++) {
        SCOPED_TRACE("try " + std::to_string(i + 1));
        std::string dir = make_temp_dir();
        std::string db = make_db(dir, "wal", 80);
        WriterBesideRun w = write_beside_run(db);

        expect_outcome(w.run, cleared_line(TASK_ROWS), 0);
        EXPECT_EQ(w.failed, 0);
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM app_log"), w.committed);
        EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
        EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
        short_waits = w.longest_ms * 3 < w.run_ms;
        std::printf("the application's longest write %.1f ms within a run of %.1f ms\n",
                    w.longest_ms, w.run_ms);
        remove_tree(dir);
    }
    EXPECT_TRUE(short_waits) << "the application waited for the check in every try";
}

// The application holds the write lock from before the run and commits while the run,
// its snapshot checked, waits for the lock. An ordinary commit is kept and the run
// clears. A commit that moves task_record's index onto keep's root is damage the snapshot
// never saw: found under the lock, on a small file because checking again is cheap there,
// on a large one because the schema changed; the run rolls back and keep stays whole.
TEST(CheckOrder, CommitWhileTheRunWaitsForTheLockIsCheckedWhereItCouldHide)
{
    struct {
        const char *name;
        int event_mb;
        const char *sql;
        std::string line;
        int status;
    } cases[] = {
        {"ordinary row, small file", 0, "INSERT INTO app_log VALUES (1)", cleared_line(TASK_ROWS), 0},
        {"ordinary row, large file", 40, "INSERT INTO app_log VALUES (1)", cleared_line(TASK_ROWS), 0},
        {"index on keep's root, small file", 0, SHARE_KEEP_ROOT_SQL, failed_line("verify_failed", 11), 1},
        {"index on keep's root, large file", 40, SHARE_KEEP_ROOT_SQL, failed_line("verify_failed", 11), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        std::string db = make_db(dir, "wal", c.event_mb);
        sqlite3 *app = open_app(db);
        ASSERT_EQ(sqlite3_exec(app, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

        // Long enough for the run to have checked its snapshot (a few hundred ms at most
        // here, emulated or not) and to be waiting for the lock, well within its 5 s.
        RunOptions opt;
        opt.during_after_ms = static_cast<int>(1500 * time_scale());
        opt.during = [&] {
            EXPECT_EQ(sqlite3_exec(app, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(app, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        };
        RunResult r = run_tool({db}, opt);
        sqlite3_close(app);

        expect_outcome(r, c.line, c.status);
        EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
        if (c.status == 0) {
            EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
            EXPECT_EQ(query_int(db, "SELECT count(*) FROM app_log"), 1);
            EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
        } else {
            EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record NOT INDEXED"), TASK_ROWS);
        }
        remove_tree(dir);
    }
}

// Bytes written straight into the database file, not through SQLite, while the run waits
// for the lock: no connection commits, so the state SQLite reports is the one the run
// checked, yet the file under it is not. task_record's root page is rewritten as an
// interior page whose only child is keep's root, so clearing task_record frees keep's
// page. The file the run would write into is damaged before it writes anything: it must
// find that and roll back, keep whole; on a large file the run's cache no longer holds
// task_record's pages once the check has walked the rest, and the DELETE reads them
// from the file.
namespace {

// An interior table page with no cells and keep's root as its right child.
std::string interior_page_leading_to(long long child)
{
    std::string h(12, '\0');
    h[0] = 0x05;                      // interior table b-tree page
    h[5] = 0x10;                      // cell content starts at 4096, the page's end
    for (int i = 0; i < 4; i++)
        h[8 + i] = static_cast<char>((child >> (24 - 8 * i)) & 0xff);
    return h;
}

void pwrite_at(const std::string &path, long long offset, const std::string &bytes)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// Where the page's latest copy sits in DB-wal (4096-byte pages): its last frame's data.
// ASSERTs that there is one.
long long wal_frame_offset(const std::string &db, long long page)
{
    std::string wal = read_file(db + "-wal");
    long long found = -1;
    for (size_t at = 32; at + 24 + 4096 <= wal.size(); at += 24 + 4096) {
        long long p = 0;
        for (int i = 0; i < 4; i++)
            p = (p << 8) | static_cast<unsigned char>(wal[at + i]);
        if (p == page)
            found = static_cast<long long>(at) + 24;
    }
    EXPECT_GE(found, 0) << "page " << page << " is not in the WAL";
    return found;
}

}  // namespace

TEST(CheckOrder, BytesWrittenOutsideSQLiteWhileTheRunWaitsAreFound)
{
    struct {
        const char *name;
        int event_mb;
        int task_mb;  // more rows in task_record, so that the check cannot keep its pages
        bool in_wal;  // those rows left in the WAL, where the page is rewritten
    } cases[] = {
        {"small file", 0, 0, false},
        {"large file", 40, 0, false},
        {"task_record larger than the run's page cache", 0, 8, false},
        {"task_record larger than the run's page cache, its pages in the WAL", 0, 8, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        std::string db = make_db(dir, "wal", c.event_mb);
        if (c.task_mb > 0) {
            sqlite3 *w = nullptr;
            ASSERT_EQ(sqlite3_open(db.c_str(), &w), SQLITE_OK);
            sqlite3_db_config(w, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int *>(nullptr));
            std::string sql = "PRAGMA wal_autocheckpoint=0;"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                              std::to_string(c.task_mb * 1024) +
                              ") INSERT INTO task_record(name) SELECT printf('%0900d', i) FROM n;" +
                              (c.in_wal ? "" : "PRAGMA wal_checkpoint(TRUNCATE);");
            EXPECT_EQ(sqlite3_exec(w, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(w);
        }
        const int task_rows = TASK_ROWS + c.task_mb * 1024;
        long long task_root = query_int(db, "SELECT rootpage FROM sqlite_schema WHERE name='task_record'");
        // The page rewritten: task_record's root, or, where the table has levels below its
        // root, the root's first child, which the check lets go of long before its end.
        long long target = task_root;
        {
            std::string root = read_file(db).substr((task_root - 1) * 4096, 4096);
            if (c.in_wal)
                root = read_file(db + "-wal").substr(wal_frame_offset(db, task_root), 4096);
            if (root[0] == 0x05) {
                size_t cell = (static_cast<unsigned char>(root[12]) << 8) | static_cast<unsigned char>(root[13]);
                target = 0;
                for (int i = 0; i < 4; i++)
                    target = (target << 8) | static_cast<unsigned char>(root[cell + i]);
            }
        }
        long long keep_root = query_int(db, "SELECT rootpage FROM sqlite_schema WHERE name='keep'");
        ASSERT_EQ(query_int(db, "PRAGMA page_size"), 4096);
        sqlite3 *app = open_app(db);
        ASSERT_EQ(sqlite3_exec(app, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

        std::string damaged;
        RunOptions opt;
        opt.during_after_ms = static_cast<int>(1500 * time_scale());
        opt.during = [&] {
            if (c.in_wal)
                pwrite_at(db + "-wal", wal_frame_offset(db, target), interior_page_leading_to(keep_root));
            else
                pwrite_at(db, (target - 1) * 4096, interior_page_leading_to(keep_root));
            damaged = read_file(db);
            EXPECT_EQ(sqlite3_exec(app, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        };
        RunResult r = run_tool({db}, opt);
        // Before the application's close, which copies the WAL into the file. Frames a
        // rolled-back DELETE spilled stay in the WAL past its last commit, as in any
        // roll-back there; the file itself must not have changed.
        std::string after = read_file(db);
        sqlite3_close(app);

        std::printf("%s: %s", c.name, r.out.c_str());
        // Where the run's cache still held task_record's pages, the DELETE never read
        // the bytes and its commit replaced them: a true `cleared`. Otherwise it read
        // them, and only the check under the lock keeps keep's page from being freed.
        EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
        if (r.status == 0) {
            expect_outcome(r, cleared_line(task_rows), 0);
            EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
            EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record NOT INDEXED"), 0);
        } else {
            expect_outcome(r, failed_line("verify_failed", 11), 1);
            EXPECT_TRUE(after == damaged) << "database bytes changed";
        }
        remove_tree(dir);
    }
}
