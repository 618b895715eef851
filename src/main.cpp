// task-record-clear DB
//
// Empties the table task_record of the SQLite database file DB and reports the
// outcome as one line on standard output; exit status 0 on success, 1 on failure.
#include "task_record_clear.h"

int main(int argc, char **argv)
{
    // Every ending has a line from the moment the handlers are in place, a request to stop
    // during the vetting included: until a stage names its own, it is that the database
    // could not be opened. Only memory is touched.
    prepare_fault_failed("open_failed", FAULT_RC_BY_SIGNAL);

    // First, so that no later step can die of a signal or a refused system call
    // without its line; then descriptors 0-2 are filled, SQLite's file calls put under the
    // file rules and its sleeps under the run's deadlines.
    int rc = signals_init();
    if (rc == SQLITE_OK)
        rc = platform_init();
    if (rc == SQLITE_OK)
        rc = files_init();
    if (rc == SQLITE_OK)
        rc = waits_init();

    // Exactly one argument; an empty string counts as one and is vetted like any path.
    if (argc != 2) {
        print_failed("invalid_arguments", SQLITE_MISUSE);
        return 1;
    }
    // Without the file rules the run could not keep its promises about the files it
    // opens; it stops before opening anything.
    if (rc != SQLITE_OK) {
        print_failed("open_failed", rc);
        return 1;
    }

    sqlite3 *db = nullptr;
    int status = open_vetted_database(argv[1], &db);
    if (status != STAGE_CONTINUE)
        return status;

    return clear_task_record(db);
}
