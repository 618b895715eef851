// The outcome line: the tool's whole report, parsed by scripts and device-management
// jobs. Every format is written here once and must not change.
#include <signal.h>
#include <stdio.h>

#include "task_record_clear.h"

namespace {

const char FAILED_FORMAT[] = "TASK_RECORD_CLEAR status=failed reason=%s sqlite_rc=%d\n";
const char CLEARED_FORMAT[] = "TASK_RECORD_CLEAR status=cleared rows_deleted=%lld\n";
const char TABLE_ABSENT_LINE[] = "TASK_RECORD_CLEAR status=table_absent rows_deleted=0\n";

// The prepared fault lines, one per kind of signal (SIGSEGV; SIGBUS; a request to stop,
// such as SIGTERM), and the exit status that goes with them; fault_status < 0 while none
// is prepared. volatile sig_atomic_t: the handler must see either no line or a whole one.
enum { ON_SEGV, ON_BUS, ON_STOP, FAULT_KINDS };
const int RC_BY_KIND[FAULT_KINDS] = {SQLITE_CORRUPT, SQLITE_IOERR, SQLITE_INTERRUPT};
char fault_text[FAULT_KINDS][128];
int fault_text_len[FAULT_KINDS];
volatile sig_atomic_t fault_status = -1;

void prepare(int kind, int len, int status)
{
    fault_text_len[kind] = len > 0 && len < static_cast<int>(sizeof fault_text[kind]) ? len : 0;
    fault_status = status;
}

// The tool's own line is about to be printed: no fault may add a second one, and a
// request to stop waits until the line is out, when the process exits; it would
// otherwise end the process before standard output is flushed, without the line.
void line_out()
{
    hold_stop_signals(true);
    fault_status = -1;
}

}  // namespace

void prepare_fault_failed(const char *reason, int sqlite_rc)
{
    fault_status = -1;
    for (int kind = 0; kind < FAULT_KINDS; kind++) {
        int rc = sqlite_rc == FAULT_RC_BY_SIGNAL ? RC_BY_KIND[kind] : sqlite_rc;
        prepare(kind, snprintf(fault_text[kind], sizeof fault_text[kind], FAILED_FORMAT, reason, rc),
                1);
    }
}

void prepare_fault_cleared(sqlite3_int64 rows_deleted)
{
    fault_status = -1;
    for (int kind = 0; kind < FAULT_KINDS; kind++)
        prepare(kind,
                snprintf(fault_text[kind], sizeof fault_text[kind], CLEARED_FORMAT,
                         static_cast<long long>(rows_deleted)),
                0);
}

void prepare_fault_table_absent()
{
    fault_status = -1;
    for (int kind = 0; kind < FAULT_KINDS; kind++)
        prepare(kind, snprintf(fault_text[kind], sizeof fault_text[kind], "%s", TABLE_ABSENT_LINE),
                0);
}

const char *fault_line(int sig, unsigned long *len, int *status)
{
    int kind = sig == SIGSEGV ? ON_SEGV : sig == SIGBUS ? ON_BUS : ON_STOP;
    if (fault_status < 0 || fault_text_len[kind] == 0)
        return nullptr;
    *len = static_cast<unsigned long>(fault_text_len[kind]);
    *status = fault_status;
    return fault_text[kind];
}

void print_absent()
{
    line_out();
    puts("TASK_RECORD_CLEAR status=absent rows_deleted=0");
}

void print_table_absent()
{
    line_out();
    fputs(TABLE_ABSENT_LINE, stdout);
}

void print_cleared(sqlite3_int64 rows_deleted)
{
    line_out();
    printf(CLEARED_FORMAT, static_cast<long long>(rows_deleted));
}

void print_failed(const char *reason, int sqlite_rc)
{
    line_out();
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
