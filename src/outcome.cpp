// The outcome lines: the tool's whole report, parsed by scripts and device-management
// jobs. Every format is written here once and must not change.
//
// Owns: the formats, the one line a run prints and when (print_*, fail(), the close that
// ends every run that opened the database), and the lines prepared for a signal at each
// stage. May not touch: how the line reaches standard output (deliver.cpp), which signals
// wait meanwhile (signals.cpp, asked to hold requests before the line goes out).
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "task_record_clear.h"

namespace {

const char FAILED_FORMAT[] = "TASK_RECORD_CLEAR status=failed reason=%s sqlite_rc=%d\n";
const char CLEARED_FORMAT[] = "TASK_RECORD_CLEAR status=cleared rows_deleted=%lld\n";
const char TABLE_ABSENT_LINE[] = "TASK_RECORD_CLEAR status=table_absent rows_deleted=0\n";
const char ABSENT_LINE[] = "TASK_RECORD_CLEAR status=absent rows_deleted=0\n";

// One line per kind of signal (SIGSEGV; SIGBUS; the run's own code failing: SIGILL,
// SIGFPE, SIGTRAP, SIGABRT; a request to stop, such as SIGTERM or any of those a process
// other than the run sent), and the exit status that goes with them.
enum { ON_SEGV, ON_BUS, ON_FAULT, ON_STOP, FAULT_KINDS };
const int RC_BY_KIND[FAULT_KINDS] = {SQLITE_CORRUPT, SQLITE_IOERR, SQLITE_INTERNAL,
                                     SQLITE_INTERRUPT};

int kind_of(int sig)
{
    switch (sig) {
    case SIGSEGV: return ON_SEGV;
    case SIGBUS: return ON_BUS;
    case SIGILL:
    case SIGFPE:
    case SIGTRAP:
    case SIGABRT: return ON_FAULT;
    default: return ON_STOP;
    }
}
struct FaultLines {
    char text[FAULT_KINDS][128];
    int len[FAULT_KINDS];
    int status;
};

// Two sets: the handler reads the published one while the next is written into the
// other, and one store publishes it. A signal in the middle of preparing a stage's line
// thus finds the previous stage's whole line, never a torn one or none.
FaultLines sets[2];
volatile sig_atomic_t published = -1;  // index into sets, -1 while none is prepared

FaultLines &unpublished()
{
    return sets[published == 0 ? 1 : 0];
}

void publish(FaultLines &lines, int status)
{
    lines.status = status;
    // The lines are whole before the index says so, whatever order the compiler prefers.
    __atomic_signal_fence(__ATOMIC_RELEASE);
    published = &lines == &sets[0] ? 0 : 1;
}

// Formats the run's own line into buf (size bytes); returns its length.
int format_failed(char *buf, size_t size, const char *reason, int sqlite_rc)
{
    int n = snprintf(buf, size, FAILED_FORMAT, reason, sqlite_rc);
    return n > 0 && static_cast<size_t>(n) < size ? n : 0;
}

// The run's own line: no fault may add a second one, and a request to stop waits until
// the process exits, by then with its line out.
void print_line(const char *line, int len)
{
    hold_stop_signals();
    published = -1;
    write_outcome(line, static_cast<unsigned long>(len));
}

}  // namespace

void prepare_fault_failed(const char *reason, int sqlite_rc)
{
    FaultLines &lines = unpublished();
    for (int kind = 0; kind < FAULT_KINDS; kind++) {
        int rc = sqlite_rc == FAULT_RC_BY_SIGNAL ? RC_BY_KIND[kind] : sqlite_rc;
        lines.len[kind] = format_failed(lines.text[kind], sizeof lines.text[kind], reason, rc);
    }
    publish(lines, 1);
}

void prepare_fault_cleared(sqlite3_int64 rows_deleted)
{
    FaultLines &lines = unpublished();
    for (int kind = 0; kind < FAULT_KINDS; kind++) {
        int n = snprintf(lines.text[kind], sizeof lines.text[kind], CLEARED_FORMAT,
                         static_cast<long long>(rows_deleted));
        lines.len[kind] = n > 0 && n < static_cast<int>(sizeof lines.text[kind]) ? n : 0;
    }
    publish(lines, 0);
}

void prepare_fault_table_absent()
{
    FaultLines &lines = unpublished();
    for (int kind = 0; kind < FAULT_KINDS; kind++) {
        memcpy(lines.text[kind], TABLE_ABSENT_LINE, sizeof TABLE_ABSENT_LINE);
        lines.len[kind] = sizeof TABLE_ABSENT_LINE - 1;
    }
    publish(lines, 0);
}

const char *prepared_line(int sig, bool request, unsigned long *len, int *status)
{
    int index = published;
    __atomic_signal_fence(__ATOMIC_ACQUIRE);
    if (index < 0)
        return nullptr;
    const FaultLines &lines = sets[index];
    int kind = request ? ON_STOP : kind_of(sig);
    if (lines.len[kind] == 0)
        return nullptr;
    *len = static_cast<unsigned long>(lines.len[kind]);
    *status = lines.status;
    return lines.text[kind];
}

void print_absent()
{
    print_line(ABSENT_LINE, sizeof ABSENT_LINE - 1);
}

void print_table_absent()
{
    print_line(TABLE_ABSENT_LINE, sizeof TABLE_ABSENT_LINE - 1);
}

void print_cleared(sqlite3_int64 rows_deleted)
{
    char line[128];
    int n = snprintf(line, sizeof line, CLEARED_FORMAT, static_cast<long long>(rows_deleted));
    print_line(line, n > 0 && n < static_cast<int>(sizeof line) ? n : 0);
}

void print_failed(const char *reason, int sqlite_rc)
{
    char line[128];
    print_line(line, format_failed(line, sizeof line, reason, sqlite_rc));
}

void close_database(sqlite3 *db)
{
    sqlite3_close(db);  // result ignored: nothing is left to do if it fails
    files_release();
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
        // Before COMMIT nothing was committed, and the application's WAL is left as it
        // was: the close of the last connection would otherwise copy the application's
        // frames into the database and delete -wal and -shm. A failed COMMIT may have
        // written its frames; that close does then what SQLite's own would.
        if (strcmp(reason, "commit_failed") != 0)
            keep_wal_on_close(db);
        close_database(db);
    }
    print_failed(reason, sqlite_rc);
}
