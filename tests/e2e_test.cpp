// End-to-end: the real executable against fixture databases, asserting what a caller
// sees (the one outcome line, the exit status, silence on standard error) and what is
// left in the database afterwards.
#include <chrono>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "android_schema.h"
#include "harness.h"
#include "sqlite3.h"

namespace {

// Short names for the outcome lines the tables below expect (harness.h).
const char *const ABSENT = ABSENT_LINE;
const char *const TABLE_ABSENT = TABLE_ABSENT_LINE;
const auto cleared = cleared_line;
const auto failed = failed_line;

// Every run: exactly the expected line (one line, one line feed), nothing on standard
// error, the expected exit status.
void expect_outcome(const RunResult &r, const std::string &line, int status)
{
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, status);
}

// The usual fixture: task_record with an index and three rows, plus a table that must
// never be touched.
const char STANDARD_SCHEMA[] =
    "CREATE TABLE task_record(id INTEGER PRIMARY KEY, name TEXT, created INTEGER);"
    "CREATE INDEX task_record_created ON task_record(created);"
    "INSERT INTO task_record(name, created) VALUES ('a', 1), ('b', 2), ('c', 3);"
    "CREATE TABLE keep(v TEXT);"
    "INSERT INTO keep VALUES ('x'), ('y');";

std::string standard_db(const std::string &dir, const std::string &extra = "")
{
    std::string path = dir + "/std.db";
    exec_sql(path, STANDARD_SCHEMA + extra);
    return path;
}

void expect_cleared_and_intact(const std::string &db)
{
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
    EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_schema WHERE name='task_record_created'"),
              1);
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
}

// A copy of the tool that uid 65534 can execute wherever the build tree lives.
std::string tool_copy_for_everyone(const std::string &dir)
{
    std::string copy = dir + "/tool";
    write_file(copy, read_file(tool_path()));
    chmod(copy.c_str(), 0755);
    return copy;
}

// Fifteen directories of 99-byte names, then std.db.
const std::string DEEP_PATH = [] {
    std::string path;
    for (int i = 0; i < 15; i++)
        path += std::string(99, static_cast<char>('a' + i)) + "/";
    return path + "std.db";
}();

// dir/std.db spelled in exactly total bytes, padded with "./" (and one more "/" for an odd
// count) between dir and the name: every component short, the whole path long.
std::string padded_db_path(const std::string &dir, size_t total)
{
    std::string head = dir + "/", tail = "std.db";
    EXPECT_LT(head.size() + tail.size(), total);
    size_t pad = total - head.size() - tail.size();
    std::string path = head;
    for (size_t i = 0; i < pad / 2; i++)
        path += "./";
    if (pad % 2 != 0)
        path += "/";
    return path + tail;
}

std::vector<std::string> split_path(const std::string &path)
{
    std::vector<std::string> parts;
    size_t start = 0, slash;
    while ((slash = path.find('/', start)) != std::string::npos) {
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    parts.push_back(path.substr(start));
    return parts;
}

// One row per case: make the fixture in dir, run the tool on what setup returns.
struct Case {
    const char *name;
    std::function<std::string(const std::string &dir)> setup;  // returns the argument
    std::string line;
    int status;
    // After the run: "unchanged" (the file at check_path keeps its bytes), "cleared"
    // (task_record empty, all else intact), or "" (only what `also` checks).
    std::string expect;
    std::string check_path;  // relative to dir
    std::function<void(const std::string &dir)> also;
    bool run_in_dir = false;  // run with dir as the working directory
};

void run_cases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        std::string arg = c.setup(dir);
        std::string checked = dir + "/" + c.check_path;
        std::string before = c.expect == "unchanged" ? read_file(checked) : "";
        if (c.expect == "unchanged") {
            ASSERT_FALSE(before.empty()) << "fixture missing: " << checked;
        }

        RunOptions opt;
        if (c.run_in_dir)
            opt.cwd = dir;
        RunResult r = run_tool({arg}, opt);
        expect_outcome(r, c.line, c.status);

        if (c.expect == "unchanged") {
            EXPECT_TRUE(read_file(checked) == before) << checked << " changed";
            EXPECT_FALSE(exists(checked + "-journal"));
        } else if (c.expect == "cleared") {
            expect_cleared_and_intact(checked);
        }
        if (c.also)
            c.also(dir);
        remove_tree(dir);
    }
}

TEST(Arguments, AnythingButOnePathIsRefusedUnlooked)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"a.db", "b.db"}, {"", ""}, {"x", "y", "z"}}) {
        SCOPED_TRACE(args.size());
        expect_outcome(run_tool(args), failed("invalid_arguments", 21), 1);
    }
}

TEST(FileVetting, OnlyAPlainRegularDatabaseFileIsOpened)
{
    run_cases({
        {"missing file is absent, and not created", [](const std::string &d) { return d + "/none.db"; },
         ABSENT, 0, "", "", [](const std::string &d) { EXPECT_FALSE(exists(d + "/none.db")); }},
        {"empty path is absent", [](const std::string &) { return std::string(); }, ABSENT, 0, "", ""},
        {"missing directory on the way is absent",
         [](const std::string &d) { return d + "/nodir/x.db"; }, ABSENT, 0, "", ""},
        {"path through a regular file",
         [](const std::string &d) { return standard_db(d) + "/x"; },
         failed("stat_failed", 14), 1, "unchanged", "std.db"},
        {"symbolic link to a database",
         [](const std::string &d) {
             standard_db(d);
             EXPECT_EQ(symlink("std.db", (d + "/link.db").c_str()), 0);
             return d + "/link.db";
         },
         failed("invalid_database_file", 14), 1, "unchanged", "std.db"},
        {"dangling symbolic link",
         [](const std::string &d) {
             EXPECT_EQ(symlink("nowhere.db", (d + "/link.db").c_str()), 0);
             return d + "/link.db";
         },
         failed("invalid_database_file", 14), 1, "", "",
         [](const std::string &d) { EXPECT_FALSE(exists(d + "/nowhere.db")); }},
        {"directory", [](const std::string &d) { return d; },
         failed("invalid_database_file", 14), 1, "", ""},
        {"character device", [](const std::string &) { return std::string("/dev/null"); },
         failed("invalid_database_file", 14), 1, "", ""},
        {"fifo",
         [](const std::string &d) {
             EXPECT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
             return d + "/fifo";
         },
         failed("invalid_database_file", 14), 1, "", ""},
        {"unix socket",
         [](const std::string &d) {
             std::string path = d + "/sock";
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un sa{};
             sa.sun_family = AF_UNIX;
             snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
             EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
             close(fd);
             return path;
         },
         failed("invalid_database_file", 14), 1, "", ""},
        {"symbolic link to a directory on the way",
         [](const std::string &d) {
             EXPECT_EQ(mkdir((d + "/real").c_str(), 0755), 0);
             exec_sql(d + "/real/std.db", STANDARD_SCHEMA);
             EXPECT_EQ(symlink("real", (d + "/alias").c_str()), 0);
             return d + "/alias/std.db";
         },
         failed("open_failed", 14), 1, "unchanged", "real/std.db"},
        // The directories are entered one at a time without following a link, so a link
        // on the way is refused whether or not it leads anywhere.
        {"dangling symbolic link on the way",
         [](const std::string &d) {
             EXPECT_EQ(symlink("nowhere", (d + "/alias").c_str()), 0);
             return d + "/alias/std.db";
         },
         failed("open_failed", 14), 1, "", ""},
        {"trailing slash after the database",
         [](const std::string &d) { return standard_db(d) + "/"; },
         failed("stat_failed", 14), 1, "unchanged", "std.db"},
        {"dot and dot-dot on the way",
         [](const std::string &d) {
             EXPECT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
             standard_db(d);
             return d + "/./sub/../std.db";
         },
         cleared(3), 0, "cleared", "std.db"},
        // Longer than SQLite's own limit for a path (512 bytes): the tool hands SQLite
        // only the final name.
        {"path of 1,500 bytes",
         [](const std::string &d) {
             std::string deep = d;
             for (const std::string &part : split_path(DEEP_PATH)) {
                 deep += "/" + part;
                 if (part != "std.db") {
                     EXPECT_EQ(mkdir(deep.c_str(), 0755), 0);
                 }
             }
             // Made, and below checked, where this process's own SQLite, with its limit of
             // 512 bytes, can reach it.
             EXPECT_EQ(rename(standard_db(d).c_str(), deep.c_str()), 0);
             return deep;
         },
         cleared(3), 0, "", "", [](const std::string &d) {
             EXPECT_EQ(rename((d + "/" + DEEP_PATH).c_str(), (d + "/std.db").c_str()), 0);
             expect_cleared_and_intact(d + "/std.db");
         }},
        {"path of PATH_MAX bytes",
         [](const std::string &d) { return d + "/" + std::string(4096, 'x'); },
         failed("stat_failed", 14), 1, "", ""},
        // The limit is the whole path's, not a component's: 4095 bytes are taken, 4096 are
        // not.
        {"path of 4095 bytes in short components",
         [](const std::string &d) {
             standard_db(d);
             return padded_db_path(d, 4095);
         },
         cleared(3), 0, "cleared", "std.db"},
        {"path of 4096 bytes in short components",
         [](const std::string &d) {
             standard_db(d);
             return padded_db_path(d, 4096);
         },
         failed("stat_failed", 14), 1, "unchanged", "std.db"},
        {"99 bytes",
         [](const std::string &d) {
             write_file(d + "/small", std::string(99, 'x'));
             return d + "/small";
         },
         failed("invalid_database_file", 14), 1, "unchanged", "small"},
        {"100 bytes that are no database pass vetting and fail at the lock",
         [](const std::string &d) {
             write_file(d + "/small", std::string(100, 'x'));
             return d + "/small";
         },
         failed("begin_failed", 26), 1, "unchanged", "small"},
        {"a larger file that is no database",
         [](const std::string &d) {
             std::string junk;
             for (int i = 0; i < 8192; i++)
                 junk += static_cast<char>(i * 7919 % 251);
             write_file(d + "/junk", junk);
             return d + "/junk";
         },
         failed("begin_failed", 26), 1, "unchanged", "junk"},
        // SQLite reads the bare name ":memory:" as "a new in-memory database"; the file
        // of that name must be the one cleared.
        {"relative name that SQLite would read as in-memory",
         [](const std::string &d) {
             exec_sql(d + "/:memory:", STANDARD_SCHEMA);
             return std::string(":memory:");
         },
         cleared(3), 0, "cleared", ":memory:", nullptr, true},
        {"relative path", [](const std::string &d) { standard_db(d); return std::string("std.db"); },
         cleared(3), 0, "cleared", "std.db", nullptr, true},
    });
}

TEST(Clearing, OnlyAnOrdinaryTaskRecordTableIsEmptied)
{
    auto with = [](const std::string &sql) {
        return [sql](const std::string &d) { return standard_db(d, sql); };
    };
    auto only = [](const std::string &sql) {
        return [sql](const std::string &d) {
            exec_sql(d + "/std.db", sql);
            return d + "/std.db";
        };
    };
    // A database with no task_record table, only what sql adds next to one other table.
    auto no_table = [&only](const std::string &sql) {
        return only("CREATE TABLE keep(v); INSERT INTO keep VALUES (1);" + sql);
    };
    // The file's own schema table is edited with writable_schema: SQLite never writes a
    // virtual table of an unknown module or a lower-case CREATE TABLE itself.
    const std::string forge = "PRAGMA writable_schema=ON;";
    run_cases({
        {"rows cleared, index and other tables intact", with(""), cleared(3), 0, "cleared", "std.db"},
        {"empty table", with("DELETE FROM task_record;"), cleared(0), 0, "cleared", "std.db"},
        {"WITHOUT ROWID table",
         only("CREATE TABLE task_record(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
              "INSERT INTO task_record VALUES ('a', 1), ('b', 2);"),
         cleared(2), 0, "", "",
         [](const std::string &d) { EXPECT_EQ(query_int(d + "/std.db", "SELECT count(*) FROM task_record"), 0); }},
        {"no task_record at all",
         no_table(""), TABLE_ABSENT, 0, "unchanged", "std.db"},
        {"view named task_record",
         no_table("CREATE VIEW task_record AS SELECT v FROM keep;"),
         failed("not_an_ordinary_table", 23), 1, "unchanged", "std.db"},
        {"index named task_record",
         no_table("CREATE INDEX task_record ON keep(v);"),
         failed("not_an_ordinary_table", 23), 1, "unchanged", "std.db"},
        {"trigger named task_record",
         no_table("CREATE TRIGGER task_record AFTER INSERT ON keep BEGIN SELECT 1; END;"),
         failed("not_an_ordinary_table", 23), 1, "unchanged", "std.db"},
        {"virtual table named task_record",
         no_table(forge +
                  "INSERT INTO sqlite_schema VALUES"
                  " ('table', 'task_record', 'task_record', 0,"
                  "  'CREATE VIRTUAL TABLE task_record USING fts5(body)');"),
         failed("not_an_ordinary_table", 23), 1, "unchanged", "std.db"},
        {"CREATE TABLE stored in lower case",
         with(forge + "UPDATE sqlite_schema SET sql = 'create table' || substr(sql, 13)"
                      " WHERE name = 'task_record';"),
         cleared(3), 0, "cleared", "std.db"},
        {"DELETE trigger on task_record",
         with("CREATE TABLE log(v);"
              "CREATE TRIGGER audit AFTER DELETE ON task_record"
              " BEGIN INSERT INTO log VALUES (old.name); END;"),
         failed("delete_failed", 23), 1, "unchanged", "std.db"},
        // Room keeps an FTS4 table over its content table with triggers; on task_record
        // they would change a virtual table, whose module code the file's schema chooses.
        // SQLite refuses to compile such a trigger under the untrusted schema (a build
        // without FTS4 cannot even find the module), an error (1) raised before the
        // authorizer is asked, so not 23.
        {"task_record is the content table of a Room FTS4 table",
         [](const std::string &d) {
             return android_db(d, true,
                               room_fts4("task_record_fts", "task_record", "title") +
                                   "INSERT INTO task_record_fts(task_record_fts) VALUES ('rebuild');");
         },
         failed("delete_failed", 1), 1, "unchanged", "android.db",
         [](const std::string &d) {
             EXPECT_EQ(query_int(d + "/android.db", "SELECT count(*) FROM task_record"), 3);
             EXPECT_EQ(query_int(d + "/android.db",
                                 "SELECT count(*) FROM task_record_fts WHERE title MATCH 'b'"),
                       1);
         }},
        {"DELETE trigger that names a missing table",
         with("CREATE TRIGGER audit AFTER DELETE ON task_record"
              " BEGIN INSERT INTO gone VALUES (old.name); END;"),
         failed("delete_failed", 1), 1, "unchanged", "std.db"},
        {"rows elsewhere that refer to task_record stay",
         with("CREATE TABLE child(t INTEGER REFERENCES task_record(id) ON DELETE CASCADE);"
              "INSERT INTO child VALUES (1), (2);"),
         cleared(3), 0, "cleared", "std.db",
         [](const std::string &d) { EXPECT_EQ(query_int(d + "/std.db", "SELECT count(*) FROM child"), 2); }},
        {"database in WAL mode", with("PRAGMA journal_mode=WAL;"), cleared(3), 0, "cleared", "std.db",
         [](const std::string &d) {
             EXPECT_EQ(query_text(d + "/std.db", "PRAGMA journal_mode"), "wal");
         }},
        {"file as an Android app keeps it: auto-vacuum, WAL, Room, LOCALIZED index, FTS4 beside",
         [](const std::string &d) { return android_db(d); }, cleared(3), 0, "", "",
         [](const std::string &d) {
             std::string db = d + "/android.db";
             EXPECT_FALSE(exists(db + "-wal")) << "the commit was left in the WAL";
             EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
             expect_android_tables_intact(db);
             EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
             // AUTOINCREMENT keys keep counting after the clear, as after any DELETE.
             EXPECT_EQ(query_int(db, "SELECT seq FROM sqlite_sequence WHERE name='task_record'"), 3);
         }},
        // Android's default rollback mode truncates the journal rather than deleting it:
        // an empty -journal stays beside the file between transactions.
        {"Android file in rollback mode with the empty journal it leaves",
         [](const std::string &d) {
             std::string db = android_db(d, false);
             write_file(db + "-journal", "");
             return db;
         },
         cleared(3), 0, "", "",
         [](const std::string &d) {
             std::string db = d + "/android.db";
             EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
             expect_android_tables_intact(db);
             EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "delete");
             EXPECT_FALSE(exists(db + "-journal"));
         }},
    });
}

// Another connection holds the write lock for longer than the busy timeout.
TEST(Locking, HeldWriteLockEndsAtBeginAfterTheBusyTimeout)
{
    std::string dir = make_temp_dir();
    std::string db = standard_db(dir);
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    auto start = std::chrono::steady_clock::now();
    RunResult r = run_tool({db});
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    expect_outcome(r, failed("begin_failed", 5), 1);
    // It gave up because the lock stayed held, not at once: the busy wait really ran.
    EXPECT_GE(waited, 4.0);

    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 3);
    remove_tree(dir);
}

// In rollback-journal mode the COMMIT needs every reader gone; a reader that stays
// makes it give up, and the roll-back must leave every row in place.
TEST(Locking, ReaderThatOutlastsTheCommitLeavesEveryRow)
{
    std::string dir = make_temp_dir();
    std::string db = standard_db(dir);
    std::string before = read_file(db);
    sqlite3 *reader = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &reader), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT count(*) FROM task_record", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    sqlite3_finalize(st);  // the shared lock stays until the reader's transaction ends

    expect_outcome(run_tool({db}), failed("commit_failed", 5), 1);

    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    EXPECT_TRUE(read_file(db) == before);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 3);
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    remove_tree(dir);
}

class AsNobody : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run the tool as uid 65534";
    }
};

TEST_F(AsNobody, UnsearchableDirectoryIsAStatFailure)
{
    std::string dir = make_temp_dir();
    ASSERT_EQ(mkdir((dir + "/private").c_str(), 0700), 0);
    exec_sql(dir + "/private/std.db", STANDARD_SCHEMA);
    RunOptions opt;
    opt.uid = 65534;
    opt.tool = tool_copy_for_everyone(dir);
    expect_outcome(run_tool({dir + "/private/std.db"}, opt), failed("stat_failed", 14), 1);
    EXPECT_EQ(query_int(dir + "/private/std.db", "SELECT count(*) FROM task_record"), 3);
    remove_tree(dir);
}

TEST_F(AsNobody, ReadOnlyFileFailsAtTheDeleteUnchanged)
{
    std::string dir = make_temp_dir();
    std::string db = standard_db(dir);
    chmod(db.c_str(), 0644);
    std::string before = read_file(db);
    RunOptions opt;
    opt.uid = 65534;
    opt.tool = tool_copy_for_everyone(dir);
    expect_outcome(run_tool({db}, opt), failed("delete_failed", 8), 1);
    EXPECT_TRUE(read_file(db) == before);
    remove_tree(dir);
}

// A test-only build of the tool moves another database onto the path exactly between
// the status check and the open.
TEST(Identity, FileExchangedBeforeTheOpenIsRefused)
{
    if (swap_tool_path().empty())
        GTEST_SKIP() << "no exchange build of the tool for this target";
    std::string dir = make_temp_dir();
    std::string db = standard_db(dir);
    std::string other = dir + "/other.db";
    exec_sql(other, "CREATE TABLE task_record(v); INSERT INTO task_record VALUES (1), (2);");
    std::string other_bytes = read_file(other);

    RunOptions opt;
    opt.tool = swap_tool_path();
    opt.env = {{"TRC_SWAP_FROM", other}};
    expect_outcome(run_tool({db}, opt), failed("database_identity_changed", 14), 1);
    EXPECT_FALSE(exists(other)) << "the exchange did not happen";
    EXPECT_TRUE(read_file(db) == other_bytes) << "the exchanged file was changed";
    EXPECT_FALSE(exists(db + "-journal"));
    remove_tree(dir);
}

// Builds a rollback journal that SQLite sees as hot and whose trailer names a
// "super-journal": with only a header, no page records, and the trailer.
std::string journal_naming(const std::string &super, unsigned db_pages)
{
    auto be32 = [](std::string &s, unsigned v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            s += static_cast<char>((v >> shift) & 0xff);
    };
    const unsigned page_size = 4096, sector = 512;
    std::string j = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
    be32(j, 0);           // page records
    be32(j, 0x5eed);      // checksum seed
    be32(j, db_pages);    // database size before the transaction
    be32(j, sector);
    be32(j, page_size);
    j.resize(sector, '\0');
    be32(j, 0x40000000 / page_size + 1);  // the lock-byte page marks the trailer
    j += super;
    unsigned sum = 0;
    for (unsigned char c : super)
        sum += c;
    be32(j, static_cast<unsigned>(super.size()));
    be32(j, sum);
    j += "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
    return j;
}

// A hostile file can come with a hostile journal, whose trailer names a super-journal
// somewhere else. Nothing may delete that file, and nothing may decide on its say-so.
TEST(Companions, PlantedJournalDeletesNothingItNames)
{
    std::string dir = make_temp_dir();
    std::string db = standard_db(dir);
    std::string victim_dir = make_temp_dir();
    std::string victim = victim_dir + "/precious";
    write_file(victim, "nothing in here lists a journal\n");
    unsigned pages = static_cast<unsigned>(query_int(db, "PRAGMA page_count"));
    write_file(db + "-journal", journal_naming(victim, pages));

    std::string db_bytes = read_file(db), journal_bytes = read_file(db + "-journal");

    // Whether the named file exists would decide between rolling the journal back and
    // discarding it; the run looks up no path outside the database's directory, so it
    // decides neither and leaves both files as they are.
    RunResult r = run_tool({db});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, failed("begin_failed", 10));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(exists(victim)) << "the journal's trailer got a file deleted";
    EXPECT_EQ(read_file(victim), "nothing in here lists a journal\n");
    EXPECT_TRUE(read_file(db) == db_bytes) << "database changed";
    EXPECT_TRUE(read_file(db + "-journal") == journal_bytes) << "journal changed";
    remove_tree(victim_dir);
    remove_tree(dir);
}

}  // namespace
