// task-record-clear DB
//
// Empties the table task_record of the SQLite database file DB and reports the
// outcome as one line on standard output; exit status 0 on success, 1 on failure.
#include "task_record_clear.h"

int main(int argc, char **argv)
{
    // Exactly one argument; an empty string counts as one and is vetted like any path.
    if (argc != 2) {
        print_failed("invalid_arguments", SQLITE_MISUSE);
        return 1;
    }

    sqlite3 *db = nullptr;
    int status = open_vetted_database(argv[1], &db);
    if (status != STAGE_CONTINUE)
        return status;

    return clear_task_record(db);
}
