// The authorizer installed for the DELETE and everything after it: an allow-list that
// lets the clearing transaction delete from and read main.task_record, run SELECT and
// transaction statements, call SQL functions and check the file with PRAGMA quick_check,
// and refuses all else.
#include <string.h>

#include "task_record_clear.h"

namespace {

// Action codes are small integers (sqlite3.h); bit N stands for action code N.
const unsigned ALWAYS_ALLOWED =
    1u << SQLITE_SELECT | 1u << SQLITE_TRANSACTION | 1u << SQLITE_FUNCTION;
const unsigned TASK_RECORD_ONLY = 1u << SQLITE_DELETE | 1u << SQLITE_READ;
const unsigned QUICK_CHECK_ONLY = 1u << SQLITE_PRAGMA;

bool is_task_record(const char *table, const char *schema)
{
    // Exact, case-sensitive: a look-alike name is some other object as far as we care.
    return schema != nullptr && strcmp(schema, "main") == 0 &&
           table != nullptr && strcmp(table, "task_record") == 0;
}

// Exactly "PRAGMA quick_check" or "PRAGMA main.quick_check": an argument would limit the
// check to one table or a few errors, and any other pragma could change the connection
// or the file.
bool is_quick_check(const char *pragma, const char *argument, const char *schema)
{
    return pragma != nullptr && strcmp(pragma, "quick_check") == 0 && argument == nullptr &&
           (schema == nullptr || strcmp(schema, "main") == 0);
}

}  // namespace

// For SQLITE_DELETE and SQLITE_READ, arg1 is the table name (arg2, the column of a
// read, does not matter); schema is the database ("main", "temp" or an attached name).
// For SQLITE_PRAGMA, arg1 is the pragma's name as written, arg2 its argument (null when
// it has none) and schema the database written before the name (null when none is).
// trigger_or_view names the innermost trigger or view acting for the statement, and is
// null only for actions of the statement itself.
int authorize(void *, int action, const char *arg1, const char *arg2, const char *schema,
              const char *trigger_or_view)
{
    // Anything a trigger or a view would do on the DELETE's behalf is refused: the
    // file's schema decides what those do, and the file is not trusted.
    if (trigger_or_view != nullptr)
        return SQLITE_DENY;
    // Codes past 31 (SAVEPOINT, RECURSIVE and any added later) are refused unseen.
    if (action < 0 || action > 31)
        return SQLITE_DENY;
    unsigned bit = 1u << action;
    if (bit & ALWAYS_ALLOWED)
        return SQLITE_OK;
    if (bit & TASK_RECORD_ONLY)
        return is_task_record(arg1, schema) ? SQLITE_OK : SQLITE_DENY;
    if (bit & QUICK_CHECK_ONLY)
        return is_quick_check(arg1, arg2, schema) ? SQLITE_OK : SQLITE_DENY;
    return SQLITE_DENY;
}
