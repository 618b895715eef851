// The authorizer as a pure function: what it allows is exactly the clearing
// transaction's own work on main.task_record.
#include <gtest/gtest.h>

#include "task_record_clear.h"

namespace {

int ask(int action, const char *arg1, const char *schema, const char *trigger = nullptr)
{
    return authorize(nullptr, action, arg1, "col", schema, trigger);
}

// SQLite's defined action codes end at SQLITE_RECURSIVE, 33, so the loop up to 40 also asks about
// codes it does not define; those must be denied too, not let through by default.
TEST(Authorize, EveryActionCodeAtTopLevelOnTaskRecord)
{
    // With the right table and schema, only these five codes may pass.
    for (int action = 0; action <= 40; action++) {
        bool allowed = action == SQLITE_DELETE || action == SQLITE_READ ||
                       action == SQLITE_SELECT || action == SQLITE_TRANSACTION ||
                       action == SQLITE_FUNCTION;
        // The exact result matters: SQLITE_IGNORE would not stop the statement from compiling, so
        // it must not pass for a denial.
        EXPECT_EQ(ask(action, "task_record", "main"), allowed ? SQLITE_OK : SQLITE_DENY)
            << "action " << action;
        // On behalf of a trigger or a view, nothing passes.
        EXPECT_EQ(ask(action, "task_record", "main", "audit"), SQLITE_DENY) << "action " << action;
        EXPECT_EQ(ask(action, "task_record", "main", ""), SQLITE_DENY) << "action " << action;
    }
}

// Names must match whole and in case: task_records and task_recor would expose a comparison of
// prefixes in either direction, and the null rows a comparison made without checking the pointer
// first.
TEST(Authorize, DeleteAndReadOnlyForMainTaskRecord)
{
    struct {
        const char *table;
        const char *schema;
        // Holds for both DELETE and READ, so a row that needed different answers for the two could
        // not go in this table.
        int expected;
    } cases[] = {
        {"task_record", "main", SQLITE_OK},
        {"task_record", "temp", SQLITE_DENY},
        {"task_record", "aux", SQLITE_DENY},
        {"Task_Record", "main", SQLITE_DENY},
        {"TASK_RECORD", "main", SQLITE_DENY},
        {"task_record", "MAIN", SQLITE_DENY},
        {"task_record ", "main", SQLITE_DENY},
        {"task_records", "main", SQLITE_DENY},
        {"task_recor", "main", SQLITE_DENY},
        {"keep", "main", SQLITE_DENY},
        {"sqlite_schema", "main", SQLITE_DENY},
        {nullptr, "main", SQLITE_DENY},
        {"task_record", nullptr, SQLITE_DENY},
        {nullptr, nullptr, SQLITE_DENY},
    };
    for (const auto &c : cases) {
        for (int action : {SQLITE_DELETE, SQLITE_READ}) {
            EXPECT_EQ(ask(action, c.table, c.schema), c.expected)
                << "action " << action << " table " << (c.table ? c.table : "(null)")
                << " schema " << (c.schema ? c.schema : "(null)");
        }
    }
}

TEST(Authorize, OnlyABareQuickCheckPragmaOfMain)
{
    struct {
        const char *pragma;
        const char *argument;
        const char *schema;
        const char *trigger_or_view;
        int expected;
    } cases[] = {
        {"quick_check", nullptr, nullptr, nullptr, SQLITE_OK},  // PRAGMA quick_check
        {"quick_check", nullptr, "main", nullptr, SQLITE_OK},   // PRAGMA main.quick_check
        {"quick_check", nullptr, "temp", nullptr, SQLITE_DENY},
        {"quick_check", nullptr, "aux", nullptr, SQLITE_DENY},
        {"quick_check", nullptr, "MAIN", nullptr, SQLITE_DENY},
        {"quick_check", "1", nullptr, nullptr, SQLITE_DENY},
        {"quick_check", "task_record", "main", nullptr, SQLITE_DENY},
        {"quick_check", "", nullptr, nullptr, SQLITE_DENY},
        {"quick_check", nullptr, nullptr, "v", SQLITE_DENY},
        {"quick_check", nullptr, "main", "audit", SQLITE_DENY},
        {"QUICK_CHECK", nullptr, nullptr, nullptr, SQLITE_DENY},
        {"quick_check ", nullptr, nullptr, nullptr, SQLITE_DENY},
        {"integrity_check", nullptr, nullptr, nullptr, SQLITE_DENY},
        {"writable_schema", "ON", nullptr, nullptr, SQLITE_DENY},
        {"trusted_schema", "1", nullptr, nullptr, SQLITE_DENY},
        {"journal_mode", nullptr, "main", nullptr, SQLITE_DENY},
        {nullptr, nullptr, nullptr, nullptr, SQLITE_DENY},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(authorize(nullptr, SQLITE_PRAGMA, c.pragma, c.argument, c.schema,
                            c.trigger_or_view),
                  c.expected)
            << (c.pragma ? c.pragma : "(null)") << " argument "
            << (c.argument ? c.argument : "(null)") << " schema "
            << (c.schema ? c.schema : "(null)") << " within "
            << (c.trigger_or_view ? c.trigger_or_view : "(null)");
    }
}

// The same rule against what SQLite really passes when it compiles each statement.
TEST(Authorize, SqliteCompilesTheToolsQuickCheckAndNoOtherPragma)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE task_record(id INTEGER PRIMARY KEY, name TEXT);"
                           "CREATE INDEX task_record_name ON task_record(name);"
                           "CREATE VIEW checked AS SELECT * FROM pragma_quick_check;"
                           "ATTACH ':memory:' AS aux;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_set_authorizer(db, authorize, nullptr);
    struct {
        const char *sql;
        // A denial during compilation comes back as SQLITE_AUTH, which tells it apart from a
        // syntax error or a missing table, reported as SQLITE_ERROR.
        int expected;  // from sqlite3_prepare_v2
    } cases[] = {
        {"PRAGMA quick_check", SQLITE_OK},
        {"PRAGMA main.quick_check", SQLITE_OK},
        {"PRAGMA temp.quick_check", SQLITE_AUTH},
        {"PRAGMA aux.quick_check", SQLITE_AUTH},
        {"PRAGMA quick_check(1)", SQLITE_AUTH},
        {"PRAGMA quick_check(task_record)", SQLITE_AUTH},
        {"PRAGMA quick_check=100", SQLITE_AUTH},
        {"PRAGMA QUICK_CHECK", SQLITE_AUTH},
        {"PRAGMA integrity_check", SQLITE_AUTH},
        {"PRAGMA writable_schema=ON", SQLITE_AUTH},
        {"PRAGMA journal_mode", SQLITE_AUTH},
        // The table-valued form runs the same pragma, but reads a table that is not
        // task_record, directly or through a view.
        {"SELECT * FROM pragma_quick_check", SQLITE_AUTH},
        {"SELECT count(*) FROM pragma_quick_check", SQLITE_AUTH},
        {"SELECT * FROM checked", SQLITE_AUTH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, c.sql, -1, &st, nullptr), c.expected);
        // A refused statement leaves st null, so only the two allowed forms are run.
        if (st != nullptr) {
            // Nothing else is asked of the authorizer while the check runs: it completes.
            EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
            // A sound database gives the single row "ok", and damage gives rows describing it. The
            // text is compared before the next step, which invalidates the pointer.
            EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)), "ok");
            EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        }
        // Finalizing null does nothing, so refused statements need no branch. Each statement must
        // be finalized before the close below, or sqlite3_close returns SQLITE_BUSY and leaves the
        // connection open.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
}

// These actions name no table to compare: SQLite passes nulls for a select, the operation for a
// transaction and the function's name second. The table and schema rule must not apply to them, or
// the clearing transaction could not even begin.
TEST(Authorize, SelectTransactionAndFunctionsPassWhateverTheirArguments)
{
    for (int action : {SQLITE_SELECT, SQLITE_TRANSACTION, SQLITE_FUNCTION}) {
        EXPECT_EQ(ask(action, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(ask(action, "anything", "temp"), SQLITE_OK);
    }
}

}  // namespace
