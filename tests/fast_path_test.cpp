// The DELETE must stay SQLite's whole-table clear. Anything that turns it into a
// row-by-row delete (a WHERE clause, an authorizer answering "ignore", a compile option)
// makes the tool slow in proportion to the rows and journal-heavy; this shows it here.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "task_record_clear.h"

namespace {

int ignore_deletes(void *, int action, const char *, const char *, const char *, const char *)
{
    return action == SQLITE_DELETE ? SQLITE_IGNORE : SQLITE_OK;
}

// The opcodes of EXPLAIN sql on a task_record table with an index, with auth installed.
using Authorizer = int (*)(void *, int, const char *, const char *, const char *, const char *);

std::multiset<std::string> opcodes(const char *sql, Authorizer auth)
{
    sqlite3 *db = nullptr;
    std::multiset<std::string> ops;
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TABLE task_record(id INTEGER PRIMARY KEY, title TEXT, created INT);"
                           "CREATE INDEX task_record_created ON task_record(created);"
                           "INSERT INTO task_record VALUES (1, 'a', 1), (2, 'b', 2);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_set_authorizer(db, auth, nullptr);
    sqlite3_stmt *st = nullptr;
    std::string explain = std::string("EXPLAIN ") + sql;
    EXPECT_EQ(sqlite3_prepare_v2(db, explain.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
        ops.insert(reinterpret_cast<const char *>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ops;
}

TEST(FastPath, ToolDeleteCompilesToWholeTableClear)
{
    auto ops = opcodes(CLEAR_DELETE_SQL, authorize);
    EXPECT_EQ(ops.count("Clear"), 2u) << "the table and its index are cleared whole";
    EXPECT_EQ(ops.count("Delete"), 0u);
    EXPECT_EQ(ops.count("Next"), 0u) << "no loop over the rows";
}

TEST(FastPath, TheCheckSeesARowByRowDelete)
{
    // The same test on what would slow the tool down: it must tell them apart.
    for (auto ops : {opcodes(CLEAR_DELETE_SQL, ignore_deletes),
                     opcodes("DELETE FROM main.task_record WHERE 1", authorize)}) {
        EXPECT_EQ(ops.count("Clear"), 0u);
        EXPECT_GT(ops.count("Delete") + ops.count("Next"), 0u);
    }
}

}  // namespace
