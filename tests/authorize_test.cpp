// The authorizer as a pure function: what it allows is exactly the clearing
// transaction's own work on main.task_record.
#include <gtest/gtest.h>

#include "task_record_clear.h"

namespace {

int ask(int action, const char *arg1, const char *schema, const char *trigger = nullptr)
{
    return authorize(nullptr, action, arg1, "col", schema, trigger);
}

TEST(Authorize, EveryActionCodeAtTopLevelOnTaskRecord)
{
    // With the right table and schema, only these five codes may pass.
    for (int action = 0; action <= 40; action++) {
        bool allowed = action == SQLITE_DELETE || action == SQLITE_READ ||
                       action == SQLITE_SELECT || action == SQLITE_TRANSACTION ||
                       action == SQLITE_FUNCTION;
        EXPECT_EQ(ask(action, "task_record", "main"), allowed ? SQLITE_OK : SQLITE_DENY)
            << "action " << action;
        // On behalf of a trigger or a view, nothing passes.
        EXPECT_EQ(ask(action, "task_record", "main", "audit"), SQLITE_DENY) << "action " << action;
        EXPECT_EQ(ask(action, "task_record", "main", ""), SQLITE_DENY) << "action " << action;
    }
}

TEST(Authorize, DeleteAndReadOnlyForMainTaskRecord)
{
    struct {
        const char *table;
        const char *schema;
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

TEST(Authorize, SelectTransactionAndFunctionsPassWhateverTheirArguments)
{
    for (int action : {SQLITE_SELECT, SQLITE_TRANSACTION, SQLITE_FUNCTION}) {
        EXPECT_EQ(ask(action, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(ask(action, "anything", "temp"), SQLITE_OK);
    }
}

}  // namespace
