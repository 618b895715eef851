// The outcome line: the tool's whole report, parsed by scripts and device-management
// jobs. Every format is written here once and must not change.
#include <stdio.h>

#include "task_record_clear.h"

void print_absent()
{
    puts("TASK_RECORD_CLEAR status=absent rows_deleted=0");
}

void print_table_absent()
{
    puts("TASK_RECORD_CLEAR status=table_absent rows_deleted=0");
}

void print_cleared(sqlite3_int64 rows_deleted)
{
    printf("TASK_RECORD_CLEAR status=cleared rows_deleted=%lld\n",
                static_cast<long long>(rows_deleted));
}

void print_failed(const char *reason, int sqlite_rc)
{
    printf("TASK_RECORD_CLEAR status=failed reason=%s sqlite_rc=%d\n", reason, sqlite_rc);
}

void fail(sqlite3 *db, const char *reason, int sqlite_rc)
{
    if (db != nullptr) {
        // Results ignored: ROLLBACK fails harmlessly where no transaction is open (after
        // a failed open, say), and there is nothing left to do if the close fails.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        close_database(db);
    }
    print_failed(reason, sqlite_rc);
}
