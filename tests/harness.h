// Helpers shared by the end-to-end tests: fixture databases made with the same SQLite
// the tool links, and a runner that starts the real executable as a child process.
#ifndef TESTS_HARNESS_H
#define TESTS_HARNESS_H

#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

struct RunResult {
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
    int status;       // exit status, or 128 + signal number
    bool paused = false;               // the run stopped at a boundary of RunOptions::pause_at
    std::vector<std::string> pauses;  // the boundaries it stopped at, in order
};

struct RunOptions {
    std::string tool;                                       // empty: tool_path()
    int uid = -1;                                           // run as this uid/gid (root only)
    std::string cwd;                                        // working directory, if set
    long long fsize_limit = -1;  // RLIMIT_FSIZE in bytes, if >= 0
    // RLIMIT_STACK in bytes, if > 0. qemu user-mode emulation gives the guest a stack of
    // its own size whatever the limit, so a launcher is also handed QEMU_STACK_SIZE.
    long long stack_limit = -1;
    std::vector<std::pair<std::string, std::string>> env;  // added to the environment
    // System calls a seccomp filter answers with SIGSYS (SECCOMP_RET_TRAP), as Android's
    // app sandbox does; installed in the child just before it runs the tool.
    std::vector<std::string> trap_syscalls;
    bool stdout_reader_gone = false;  // standard output: a pipe nobody reads any more
    bool close_stdin = false;         // start the tool with descriptor 0 closed
    std::vector<int> close_fds;       // start the tool with these descriptors closed
    int kill_after_ms = -1;           // SIGKILL the run if it lasts longer than this
    // Called once, this many milliseconds into the run, while the tool is still running
    // (it is then, for instance, waiting for a lock the test holds).
    int during_after_ms = -1;
    std::function<void()> during;
    // Sends `signal` to the tool this many milliseconds into the run; 0: at once, as soon
    // as fork() has returned (the tool then has not even been executed yet).
    int signal = 0;
    int signal_after_ms = -1;
    // Signal numbers (real-time ones included) blocked in the tool from fork on, across
    // exec, as a caller that blocks signals for its own reasons leaves them.
    std::vector<int> blocked_signals;
    long long nofile_limit = -1;  // RLIMIT_NOFILE, if >= 0
    // The test-only build (TRC_SEAM_TOOL) stops at these boundaries of the run (a comma-
    // separated list, TRC_PAUSE_AT in tests/sqlite_seam.cpp); at each stop at_pause runs
    // with the boundary's name, and the run goes on. RunResult::pauses lists the stops.
    std::string pause_at;
    std::function<void(const std::string &boundary)> at_pause;
};

// The executable under test: $TRC_TOOL, else the one this build made.
std::string tool_path();
// The test-only build that moves, exchanges or plants files at set points of a run:
// $TRC_SWAP_TOOL (built for the launcher's target), else the host one this build made
// when there is no launcher; empty when there is none to run.
std::string swap_tool_path();
// A command prefix such as "qemu-arm" from $TRC_LAUNCHER; empty when run natively.
std::vector<std::string> launcher();
// True when the tool's own system calls reach the kernel of this process: no launcher,
// or one that only sets the process up and executes the tool (TRC_LAUNCHER_NATIVE=1, as
// the app-filter launcher of scripts/vm-check.sh), not an emulator or a tracer.
bool tool_runs_natively();
// How much longer than on this machine's own processor a run may take: 3 when the tool
// is emulated (a launcher that is not native, such as qemu-arm) or the suite itself runs
// on ARM or 32-bit x86 (built only for the kernels of scripts/vm-check.sh, which run
// under TCG), else 1; $TRC_TIME_SCALE overrides it.
double time_scale();
// Runs launcher + tool + args and waits for it.
RunResult run_tool(const std::vector<std::string> &args, const RunOptions &opt = {});
// Starts launcher + tool + args with its output discarded, and does not wait.
pid_t start_tool(const std::vector<std::string> &args);

// In a child about to exec: a seccomp filter that answers the named calls with SIGSYS
// (SECCOMP_RET_TRAP) and allows everything else; false if it could not be installed.
bool install_trap_filter(const std::vector<std::string> &names);

// The exact outcome lines a caller sees.
extern const char ABSENT_LINE[];
extern const char TABLE_ABSENT_LINE[];
std::string cleared_line(long long rows);
std::string failed_line(const char *reason, int sqlite_rc);

// A run that cleared db: exactly the cleared line with rows, nothing on standard error,
// exit status 0, task_record empty and the table keep holding keep_rows (group_concat).
void expect_cleared_run(const RunResult &r, const std::string &db, long long rows,
                        const std::string &keep_rows);

// Leaves db as a writer killed mid-transaction leaves it: sql run inside BEGIN with a
// cache so small that changed pages reach the database file, then SIGKILL. With a
// rollback journal that leaves a hot journal and a half-written file; in WAL mode,
// the frames committed before (sql may COMMIT) stay in the -wal with no checkpoint.
void kill_writer_during(const std::string &db, const std::string &sql);

// A database as an Android app keeps it (android_schema.h): auto-vacuum FULL, WAL
// unless wal is false, android_metadata, room_master_table, an index in LOCALIZED and an
// FTS4 table beside task_record, which holds 3 rows; extra runs last. Returns its path,
// dir + "/android.db". Needs the harness linked with the FTS-enabled SQLite.
std::string android_db(const std::string &dir, bool wal = true, const std::string &extra = "");
// Everything of android_db() but task_record's rows is as it was made, and the file is
// sound.
void expect_android_tables_intact(const std::string &db);

// A b-tree deep enough to exhaust the stack: the standard tables (task_record with 3 rows,
// keep with 'x', 'y') at 512-byte pages, without auto-vacuum, in dir + "/db"; table's root
// page tops a chain of depth interior pages without cells, each naming the next as its
// right child, the last leading to the original leaf. SQLite's recursive walks (the
// DELETE's page freeing, quick_check's tree check) recurse once per level. Returns the
// path.
std::string deep_tree_db(const std::string &dir, const char *table, int depth, bool wal = false);
// A stack small enough that a few thousand levels exhaust it (RunOptions::stack_limit).
const long long SMALL_STACK = 256 * 1024;

// Bytes another process writes into db, not through SQLite: the right child of the
// interior root page of task_record's index task_record_name becomes keep's root page, so
// that clearing the index would free keep's pages. Fails the test if that root is no
// interior index page.
void point_index_at_keep(const std::string &db);

// A fresh directory under /tmp, readable and searchable by everyone (for uid 65534).
std::string make_temp_dir();
void remove_tree(const std::string &path);

// Creates (or opens) the database at path and runs sql on it; fails the test on error.
// This connection and the queries' below stand in byte order for collations only
// applications define (Android's LOCALIZED and UNICODE), so they can write and check
// files that use them.
void exec_sql(const std::string &path, const std::string &sql);
// The first column of the first row of sql as an integer, or as text.
long long query_int(const std::string &path, const std::string &sql);
std::string query_text(const std::string &path, const std::string &sql);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool exists(const std::string &path);

// A byte-range lock the kernel lists (/proc/locks) on a file: POSIX or open file
// description locks, held, not waited for.
struct FileLock {
    pid_t pid;
    bool write;
    long long start, end;  // inclusive; end -1 for "to the end of the file"
};
std::vector<FileLock> file_locks(const std::string &path);
// Waits until a process other than this one and those in ignore holds a lock of that
// kind (write, or any) covering byte offset of path; false when timeout_ms passes first.
bool wait_for_lock(const std::string &path, long long offset, bool write, int timeout_ms,
                   const std::vector<pid_t> &ignore = {});

// Every entry of a directory (not recursive) with its type and, for regular files, its
// bytes: two snapshots compare equal only if nothing was created, deleted or changed.
std::map<std::string, std::string> snapshot_dir(const std::string &dir);

#endif
