// End-to-end: once the tool reports `cleared`, nothing of the deleted rows is left in
// the database file or beside it. Every row carries its own marker, repeated through its
// text; before the run every marker is found in the files' bytes, after it none may be,
// whatever the file's auto-vacuum mode, journal mode and page size, for rows small
// enough to share a page and rows long enough to spill onto overflow pages, in the
// table and in its index.
#include <set>
#include <string>
#include <vector>

#include <cctype>

#include <gtest/gtest.h>

#include "harness.h"
#include "sqlite3.h"

namespace {

const int SMALL_ROWS = 1200;   // enough for interior pages even at 64 KiB
const int OVERFLOW_ROWS = 3;   // each several pages long, in the table and its index
const char MARKER_TAG[] = "TRCMARK";

// Row i's text: "TRCMARKnnnnnn." repeated to len bytes. Any piece of the text as long as
// two markers holds a whole one, so a surviving fragment of a row is found.
std::string marked_text(int i, size_t len)
{
    char m[32];
    int n = snprintf(m, sizeof m, "%s%06d.", MARKER_TAG, i);
    std::string s;
    while (s.size() < len)
        s.append(m, static_cast<size_t>(n));
    s.resize(len);
    return s;
}

// The row numbers of every whole marker in bytes. Any piece of one (the tag, or a tag
// whose number is cut off where a text ends or a page boundary splits it) counts as -1.
void collect_markers(const std::string &bytes, std::set<int> *found)
{
    const size_t tag = sizeof MARKER_TAG - 1;
    for (size_t at = bytes.find(MARKER_TAG); at != std::string::npos;
         at = bytes.find(MARKER_TAG, at + 1)) {
        int row = 0;
        size_t p = at + tag;
        for (; p < bytes.size() && p < at + tag + 6 && isdigit(static_cast<unsigned char>(bytes[p])); p++)
            row = row * 10 + (bytes[p] - '0');
        bool whole = p == at + tag + 6 && p < bytes.size() && bytes[p] == '.';
        found->insert(whole ? row : -1);
    }
}

// Every marker in any file of dir, and the names of the files holding one.
std::set<int> markers_in_dir(const std::string &dir, std::string *holders)
{
    std::set<int> found;
    for (const auto &entry : snapshot_dir(dir)) {
        std::set<int> here;
        collect_markers(read_file(dir + "/" + entry.first), &here);
        if (!here.empty() && holders != nullptr)
            *holders += entry.first + " (" + std::to_string(here.size()) + " rows) ";
        found.insert(here.begin(), here.end());
    }
    return found;
}

struct Shape {
    std::string auto_vacuum;  // none, full, incremental
    std::string journal;      // delete (rollback journal) or wal
    int page_size;
    bool android = false;     // the file as an Android app keeps it (android_db())
    std::string name() const
    {
        return (android ? "Android file, " : "") + std::string("auto_vacuum=") + auto_vacuum +
               " journal_mode=" + journal + " page_size=" + std::to_string(page_size);
    }
};

void exec_ok(sqlite3 *db, const std::string &sql)
{
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db) << "\n in: " << sql;
}

void insert_rows(sqlite3 *db, int from, int to, int page_size)
{
    sqlite3_stmt *ins = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO task_record(title, created, state) VALUES (?1, ?2, ?3)",
                                 -1, &ins, nullptr),
              SQLITE_OK);
    exec_ok(db, "BEGIN");
    for (int i = from; i <= to; i++) {
        size_t len = i > SMALL_ROWS ? 3 * static_cast<size_t>(page_size) + 123
                                    : 30 + static_cast<size_t>(i * 7 % 60);
        std::string title = marked_text(i, len);
        sqlite3_bind_text(ins, 1, title.data(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(ins, 2, i);
        sqlite3_bind_int(ins, 3, i % 5);
        EXPECT_EQ(sqlite3_step(ins), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_reset(ins);
    }
    exec_ok(db, "COMMIT");
    sqlite3_finalize(ins);
}

// Writes the shape's database with the marked rows and returns its path. In WAL mode the
// first half of the rows is checkpointed into the file and the second half left in the
// WAL, as a running app leaves it: the run must wipe both.
std::string make_marked_db(const std::string &dir, const Shape &s)
{
    std::string path = dir + "/tasks.db";
    if (s.android) {
        path = android_db(dir, s.journal == "wal");
    } else {
        exec_sql(path, "PRAGMA page_size=" + std::to_string(s.page_size) + ";"
                       "PRAGMA auto_vacuum=" + s.auto_vacuum + ";"
                       "PRAGMA journal_mode=" + s.journal + ";"
                       "CREATE TABLE task_record(id INTEGER PRIMARY KEY, title TEXT NOT NULL,"
                       " created INTEGER NOT NULL, state INTEGER NOT NULL);"
                       "CREATE INDEX task_record_title ON task_record(title);"
                       "CREATE TABLE keep(v TEXT);"
                       "INSERT INTO keep VALUES ('x'), ('y');");
    }
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int *>(nullptr));
    exec_ok(db, "PRAGMA synchronous=OFF");
    const int last = SMALL_ROWS + OVERFLOW_ROWS;
    insert_rows(db, 1, last / 2, s.page_size);
    if (s.journal == "wal")
        exec_ok(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    insert_rows(db, last / 2 + 1, last, s.page_size);
    sqlite3_close(db);
    return path;
}

std::vector<Shape> all_shapes()
{
    std::vector<Shape> shapes;
    for (const char *av : {"none", "full", "incremental"})
        for (const char *journal : {"delete", "wal"})
            for (int page_size : {512, 4096, 65536})
                shapes.push_back({av, journal, page_size});
    shapes.push_back({"full", "wal", 4096, true});
    shapes.push_back({"full", "delete", 4096, true});
    return shapes;
}

TEST(SecureDelete, NoByteOfAClearedRowIsLeftInAnyShape)
{
    const int rows = SMALL_ROWS + OVERFLOW_ROWS;
    for (const Shape &s : all_shapes()) {
        SCOPED_TRACE(s.name());
        std::string dir = make_temp_dir();
        std::string db = make_marked_db(dir, s);
        const int av_code = s.auto_vacuum == "none" ? 0 : s.auto_vacuum == "full" ? 1 : 2;
        ASSERT_EQ(query_int(db, "PRAGMA page_size"), s.page_size);
        ASSERT_EQ(query_int(db, "PRAGMA auto_vacuum"), av_code);
        if (s.journal == "wal") {
            ASSERT_TRUE(exists(db + "-wal"));
        }
        // The scan can see them: every row's marker is in the files before the run.
        std::set<int> before = markers_in_dir(dir, nullptr);
        before.erase(-1);
        ASSERT_EQ(before.size(), static_cast<size_t>(rows));
        ASSERT_EQ(*before.begin(), 1);
        ASSERT_EQ(*before.rbegin(), rows);
        const int task_rows = rows + (s.android ? 3 : 0);

        RunResult r = run_tool({db});
        EXPECT_EQ(r.out, cleared_line(task_rows));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);

        // The files as the run left them, before any connection of the test opens them.
        std::string holders;
        std::set<int> after = markers_in_dir(dir, &holders);
        EXPECT_TRUE(after.empty()) << after.size() << " deleted rows still readable in: " << holders;
        EXPECT_FALSE(exists(db + "-journal"));

        EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
        EXPECT_EQ(query_int(db, "PRAGMA page_size"), s.page_size);
        EXPECT_EQ(query_int(db, "PRAGMA auto_vacuum"), av_code);
        EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), s.journal);
        if (s.android) {
            expect_android_tables_intact(db);
        } else {
            EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), "x,y");
            EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
        }
        remove_tree(dir);
    }
}

}  // namespace
