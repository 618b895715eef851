// Damaged files whose task_record shares pages with another table. The DELETE frees
// every page of task_record's b-trees, so a shared page goes to the free list while the
// other table still uses it; the run must see that before it commits, fail, and leave the
// file exactly as it was.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "sqlite3.h"

namespace {

const unsigned PAGE_SIZE = 512;

// task_record big enough at 512-byte pages for its root to be an interior page, with an
// index, next to a small table whose rows must survive.
std::string healthy_db(const std::string &dir)
{
    std::string path = dir + "/db";
    exec_sql(path,
             "PRAGMA page_size=512;"
             "CREATE TABLE keep(v TEXT);"
             "INSERT INTO keep VALUES ('x'), ('y');"
             "CREATE TABLE task_record(id INTEGER PRIMARY KEY, name TEXT);"
             "CREATE INDEX task_record_name ON task_record(name);"
             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 40)"
             " INSERT INTO task_record SELECT x, printf('task %030d', x) FROM c;");
    return path;
}

unsigned root_page(const std::string &path, const std::string &name)
{
    return static_cast<unsigned>(
        query_int(path, "SELECT rootpage FROM sqlite_schema WHERE name='" + name + "'"));
}

// The leftmost child pointer of task_record's interior root page now names keep's root
// page. That child is freed first, so it becomes the free list's trunk page and its
// header is overwritten: keep would be unreadable after a commit.
std::string shared_child_page(const std::string &dir)
{
    std::string path = healthy_db(dir);
    unsigned root = root_page(path, "task_record"), victim = root_page(path, "keep");
    std::string bytes = read_file(path);
    size_t page = (root - 1) * size_t{PAGE_SIZE};
    EXPECT_EQ(static_cast<uint8_t>(bytes[page]), 0x05) << "task_record's root is no interior page";
    // An interior page's header is 12 bytes; the cell pointer array follows it, and each
    // cell starts with its 4-byte big-endian child page number.
    size_t cell = page + (static_cast<uint8_t>(bytes[page + 12]) << 8 |
                          static_cast<uint8_t>(bytes[page + 13]));
    for (int i = 0; i < 4; i++)
        bytes[cell + i] = static_cast<char>(victim >> (24 - 8 * i));
    write_file(path, bytes);
    return path;
}

// The index of task_record has keep's root page as its own: clearing the index empties
// keep.
std::string shared_index_root(const std::string &dir)
{
    std::string path = healthy_db(dir);
    exec_sql(path, "PRAGMA writable_schema=ON;"
                   "UPDATE sqlite_schema SET rootpage=(SELECT rootpage FROM sqlite_schema"
                   " WHERE name='keep') WHERE name='task_record_name';");
    return path;
}

// What a plain DELETE and COMMIT, with no check, does to a copy of the fixture: true
// when keep lost a row or the file is no longer sound. Proves each fixture still shows
// the damage the run must refuse.
bool unguarded_delete_damages_keep(const std::string &dir, const std::string &path)
{
    std::string copy = dir + "/unguarded";
    write_file(copy, read_file(path));
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DELETE FROM task_record", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT group_concat(v) FROM keep", -1, &st, nullptr);
    std::string rows;
    if (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW && sqlite3_column_text(st, 0))
        rows = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    std::string check;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        check = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows != "x,y" || check != "ok";
}

TEST(DamagedFile, TaskRecordSharingAPageWithAnotherTableIsLeftAsItWas)
{
    struct {
        const char *name;
        std::string (*make)(const std::string &dir);
    } cases[] = {
        {"child page of task_record is keep's root page", shared_child_page},
        {"index of task_record rooted at keep's root page", shared_index_root},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        std::string path = c.make(dir);
        std::string before = read_file(path);
        EXPECT_TRUE(unguarded_delete_damages_keep(dir, path)) << "the fixture shows no damage";

        RunResult r = run_tool({path});
        EXPECT_EQ(r.out, "TASK_RECORD_CLEAR status=failed reason=verify_failed sqlite_rc=11\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(read_file(path) == before) << "database bytes changed";
        EXPECT_FALSE(exists(path + "-journal"));
        EXPECT_EQ(query_text(path, "SELECT group_concat(v) FROM keep"), "x,y");
        remove_tree(dir);
    }
}

// The same file undamaged: the check passes over an interior page and an index, and the
// run clears.
TEST(DamagedFile, SameFileUndamagedIsCleared)
{
    std::string dir = make_temp_dir();
    std::string path = healthy_db(dir);
    EXPECT_FALSE(unguarded_delete_damages_keep(dir, path));

    RunResult r = run_tool({path});
    expect_cleared_run(r, path, 40, "x,y");
    EXPECT_EQ(query_text(path, "PRAGMA integrity_check"), "ok");
    remove_tree(dir);
}

// Sound files written under an application's own rules: collations only the
// application defines (Android registers LOCALIZED and UNICODE in every connection of an
// app) and rows its CHECK constraints would refuse. The tool has neither, and the file
// check must not take that for damage.
TEST(DamagedFile, SoundFileUnderTheApplicationsOwnRulesIsCleared)
{
    struct {
        const char *name;
        const char *sql;
    } cases[] = {
        {"index in an application collation on another table",
         "CREATE TABLE contacts(name TEXT);"
         "INSERT INTO contacts VALUES ('b'), ('a');"
         "CREATE INDEX contacts_name ON contacts(name COLLATE LOCALIZED);"},
        {"index in an application collation on task_record",
         "CREATE INDEX task_record_u ON task_record(name COLLATE UNICODE);"},
        {"a row its CHECK constraint would refuse",
         "CREATE TABLE limits(n INTEGER CHECK (n < 10));"
         "PRAGMA ignore_check_constraints=ON;"
         "INSERT INTO limits VALUES (5), (50);"},
    };
    auto by_bytes = [](void *, int na, const void *a, int nb, const void *b) {
        int c = memcmp(a, b, static_cast<size_t>(na < nb ? na : nb));
        return c != 0 ? c : na - nb;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        std::string path = healthy_db(dir);
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        for (const char *collation : {"LOCALIZED", "UNICODE"})
            sqlite3_create_collation(db, collation, SQLITE_UTF8, nullptr, by_bytes);
        EXPECT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);

        RunResult r = run_tool({path});
        expect_cleared_run(r, path, 40, "x,y");
        remove_tree(dir);
    }
}

}  // namespace
