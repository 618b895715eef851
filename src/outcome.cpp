// The outcome line: the tool's whole report, parsed by scripts and device-management
// jobs. Every format is written here once and must not change.
#include <signal.h>
#include <stdio.h>

#include "task_record_clear.h"

namespace {

const char FAILED_FORMAT[] = "TASK_RECORD_CLEAR status=failed reason=%s sqlite_rc=%d\n";
const char CLEARED_FORMAT[] = "TASK_RECORD_CLEAR status=cleared rows_deleted=%lld\n";
const char TABLE_ABSENT_LINE[] = "TASK_RECORD_CLEAR status=table_absent rows_deleted=0\n";

// The prepared fault lines, one for SIGSEGV and one for SIGBUS, and the exit status that
// goes with them; fault_status < 0 while none is prepared. volatile sig_atomic_t: the
// handler must see either no line or a whole one.
enum { ON_SEGV, ON_BUS, FAULT_KINDS };
char fault_text[FAULT_KINDS][128];
int fault_text_len[FAULT_KINDS];
volatile sig_atomic_t fault_status = -1;

void prepare(int kind, int len, int status)
{
    fault_text_len[kind] = len > 0 && len < static_cast<int>(sizeof fault_text[kind]) ? len : 0;
    fault_status = status;
}

// The tool's own line is about to be printed: no fault may add a second one.
void disarm()
{
    fault_status = -1;
}

}  // namespace

void prepare_fault_failed(const char *reason, int sqlite_rc)
{
    disarm();
    for (int kind = 0; kind < FAULT_KINDS; kind++) {
        int rc = sqlite_rc;
        if (rc == FAULT_RC_BY_SIGNAL)
            rc = kind == ON_SEGV ? SQLITE_CORRUPT : SQLITE_IOERR;
        prepare(kind, snprintf(fault_text[kind], sizeof fault_text[kind], FAILED_FORMAT, reason, rc),
                1);
    }
}

void prepare_fault_cleared(sqlite3_int64 rows_deleted)
{
    disarm();
    for (int kind = 0; kind < FAULT_KINDS; kind++)
        prepare(kind,
                snprintf(fault_text[kind], sizeof fault_text[kind], CLEARED_FORMAT,
                         static_cast<long long>(rows_deleted)),
                0);
}

void prepare_fault_table_absent()
{
    disarm();
    for (int kind = 0; kind < FAULT_KINDS; kind++)
        prepare(kind, snprintf(fault_text[kind], sizeof fault_text[kind], "%s", TABLE_ABSENT_LINE),
                0);
}

const char *fault_line(int sig, unsigned long *len, int *status)
{
    int kind = sig == SIGBUS ? ON_BUS : ON_SEGV;
    if (fault_status < 0 || fault_text_len[kind] == 0)
        return nullptr;
    *len = static_cast<unsigned long>(fault_text_len[kind]);
    *status = fault_status;
    return fault_text[kind];
}

void print_absent()
{
    disarm();
    puts("TASK_RECORD_CLEAR status=absent rows_deleted=0");
}

void print_table_absent()
{
    disarm();
    fputs(TABLE_ABSENT_LINE, stdout);
}

void print_cleared(sqlite3_int64 rows_deleted)
{
    disarm();
    printf(CLEARED_FORMAT, static_cast<long long>(rows_deleted));
}

void print_failed(const char *reason, int sqlite_rc)
{
    disarm();
    printf(FAILED_FORMAT, reason, sqlite_rc);
}

void fail(sqlite3 *db, const char *reason, int sqlite_rc)
{
    if (db != nullptr) {
        // The roll-back itself works on the file: a fault in it still ends the run with
        // the failure being reported.
        prepare_fault_failed(reason, sqlite_rc);
        // Results ignored: ROLLBACK fails harmlessly where no transaction is open (after
        // a failed open, say), and there is nothing left to do if the close fails.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        close_database(db);
    }
    print_failed(reason, sqlite_rc);
}
