// task-record-clear: empties the table task_record of one SQLite database file.
//
// The only header of the tool: main() reaches each stage of a run through it, and
// the tests and the fuzz harness call the same stages in process.
#ifndef TASK_RECORD_CLEAR_H
#define TASK_RECORD_CLEAR_H

#include <sys/stat.h>
#include <time.h>

#include "sqlite3.h"

// The types a file's device and inode number are held in: struct stat's own. Not dev_t
// and ino_t: a 32-bit C library may make those narrower than its struct stat's fields
// (bionic's ino_t and dev_t are 32 bits on 32-bit ABIs, its st_ino and st_dev 64), and an
// inode number cut short would let another file pass for the vetted one.
using StatDev = decltype(stat::st_dev);
using StatIno = decltype(stat::st_ino);

// A stage that did not end the run returns this; any other value is the exit status
// of a run that has already printed its outcome line.
enum { STAGE_CONTINUE = -1 };

// Outcome lines (outcome.cpp). Each prints exactly one line on standard output, written
// at once rather than left in a buffer until the exit.
void print_absent();
void print_table_absent();
void print_cleared(sqlite3_int64 rows_deleted);
void print_failed(const char *reason, int sqlite_rc);

// Ends a run that failed once the connection may exist: rolls back whatever is open,
// closes db (which may be null) and prints the failed line. The caller returns 1.
void fail(sqlite3 *db, const char *reason, int sqlite_rc);

// Closes the connection and lets go of the directory it was opened in. Every ending of
// a run that opened the database closes it through here.
void close_database(sqlite3 *db);

// The line a fatal signal ends the run with. A run can be cut short by the file it works
// on: a b-tree deep enough to exhaust the stack of SQLite's recursive walks (SIGSEGV), or
// the shared-memory file truncated under SQLite's mapping of it (SIGBUS); or be told to
// stop (SIGTERM, SIGINT, SIGHUP, SIGQUIT, every other signal whose default would end the
// run: timers, limits, SIGPWR, the real-time signals; and a fault's signal another process
// sent). Before each stage the run names the line such a signal would end it with, and
// the handler in signals.cpp only has to write it. Nothing is rolled back by hand: what
// the signal leaves (a hot journal, an uncommitted WAL tail) is what a crash leaves, and
// the next connection recovers from it.
//
// FAULT_RC_BY_SIGNAL: sqlite_rc 11 (SQLITE_CORRUPT) after SIGSEGV, since a tree too deep to
// walk is a damaged file; 10 (SQLITE_IOERR) after SIGBUS, a mapping cut under the run; 9
// (SQLITE_INTERRUPT) after a request to stop; 2 (SQLITE_INTERNAL) after SIGILL, SIGFPE,
// SIGTRAP or SIGABRT, the run's own code failing (abort() is how the C library ends a
// process whose heap it finds damaged).
enum { FAULT_RC_BY_SIGNAL = -1 };
void prepare_fault_failed(const char *reason, int sqlite_rc);
// After COMMIT the commit stands whatever happens next: a fault then still ends the run
// with the cleared line and exit status 0.
void prepare_fault_cleared(sqlite3_int64 rows_deleted);
void prepare_fault_table_absent();
// The line prepared for signal sig, as a request to stop or as a fault, its length and the
// exit status to go with it, or null when none is prepared (the outcome line has been
// printed, or no stage has begun). Async-signal-safe: reads only what the prepare
// functions wrote.
const char *prepared_line(int sig, bool request, unsigned long *len, int *status);

// Signals (signals.cpp): each signal's role, the handlers, the holds. Its opening comment
// holds the table of what a signal does at each stage of a run.
//
// The one circle between rooms, kept on purpose: outcome.cpp asks the signals room to hold
// requests before it writes its line, and the signals room's handler asks outcome.cpp
// for the line prepared for the stage. Each side needs the other at exactly that point,
// and splitting either would only move the circle.
//
// Installs the handlers before anything else runs: SIGPIPE and SIGXFSZ ignored, a call
// refused by a seccomp filter turned into an ENOSYS failure, SIGTSTP, SIGTTIN and SIGTTOU
// ignored (the run never stops with the lock held), and every other signal whose default
// would end the process handled by writing the prepared line (SIGSEGV and SIGBUS on a
// stack of their own, and not in sanitizer builds, whose own handlers report those
// faults). Requests are held from its first instruction until release_signals(), whatever
// the caller's mask was: the vetting releases them once it knows standard output and
// standard error are not the database, and a request that arrived before then, even
// before exec, is answered with a line. Returns SQLITE_OK or an SQLite code.
int signals_init();
// Ends the hold signals_init() began, the caller's blocked signals included, and answers a
// request held meanwhile (which ends the run).
void release_signals();
// Holds requests to stop from here to the exit: from COMMIT, whose outcome only its end
// tells, and while the line is written. The run's own line answers them.
void hold_stop_signals();

// The line's delivery (deliver.cpp). Writes the outcome line to standard output without a
// write that can block: a caller that never reads its end of a pipe, or another writer
// that fills it, would keep the run waiting for ever. The wait for room ends after 5 s,
// and the run ends with its exit status alone. Async-signal-safe.
void write_outcome(const char *line, unsigned long len);

// Vets the file at path and opens it hardened (vet.cpp). Returns STAGE_CONTINUE with
// *db open, or the exit status of a run it has ended (connection closed, line printed).
int open_vetted_database(const char *path, sqlite3 **db);

// True while the database's name in its directory still names the vetted file and
// SQLite's own check agrees that the file it holds has not been moved or replaced
// (vet.cpp). Asked again just before COMMIT, whose journal or WAL goes beside whatever
// file bears the name at that moment.
bool still_the_vetted_file(sqlite3 *db);

// Makes the next close_database() leave an application's WAL as it is (no checkpoint, no
// deletion of -wal and -shm), for the endings that committed nothing.
void keep_wal_on_close(sqlite3 *db);

// Waits for other connections' locks (wait.cpp), bounded in time on a monotonic clock
// rather than in retries: SQLite's busy timeout counts its own sleeps, and its WAL read
// retries (up to about 10 s) run outside it, so an application that takes and drops its
// locks in step with the retries could stretch a run to minutes.
//
// Bounds SQLite's own sleeps by the run's deadline. Returns SQLITE_OK or an SQLite code.
int waits_init();
// Installs the tool's busy handler on db, in place of sqlite3_busy_timeout().
void waits_attach(sqlite3 *db);
// From now on a wait for another connection ends ms milliseconds from now; 0 allows none.
void waits_allow(int ms);
// From now on a wait ends ms milliseconds after the last waits_allow() was called.
void waits_allow_since_last(int ms);

// While on, a wait that gives up at the deadline also stops the statement that waited,
// rather than let it go on without what it waited for. In rollback-journal mode SQLite's
// page cache spills changed pages to the file only under the exclusive lock; once an
// application's reader has kept that lock out past the deadline, every spill is refused,
// the cache grows with the table, and the PENDING lock the spill took keeps the
// application's new readers out. The statement then fails (SQLITE_NOMEM) and the
// transaction is rolled back, which lets the lock go; the memory stays what it was when
// the wait gave up. Turning it off puts SQLite's heap limits back.
void waits_stop_statements(bool on);
// True when a wait stopped the statement since waits_stop_statements(true).
bool waits_stopped_statement();
// Sleeps ms milliseconds, or until the deadline if that comes first; false, without
// sleeping, once the deadline has passed.
bool waits_sleep(int ms);

// Stepping aside (aside.cpp): in rollback-journal mode the file check runs on a read the
// run gives up for the application's writers.
//
// 1 when another process holds or waits for the write lock (SQLite's RESERVED or PENDING
// byte), 0 when none does, -1 when the kernel cannot tell.
int aside_writer_present();
// From now until aside_unwatch(), the statement the connection runs (the check, in the
// open read transaction) is cut as soon as a writer is present.
void aside_watch(sqlite3 *db);
// True when the check was cut for a writer, its result then meaningless.
bool aside_unwatch(sqlite3 *db);
// Waits until no writer is present: true then; false when the waits' deadline passed
// first or the kernel cannot tell. Adds the time it waited to *waited_ms.
bool aside_wait_for_writers(long long *waited_ms);

// The window (window.cpp): what the run reads of the file before its write lock, and the
// proof under the lock that it still holds; the table in window.cpp's opening comment.
//
// What the kernel said of one file: any write to it, through SQLite or not, moves the
// change time, and most move the size. Kept at struct stat's own widths.
struct FileStamp {
    bool present;
    StatDev dev;
    StatIno ino;
    decltype(stat::st_size) size;
    struct timespec mtime;
    struct timespec ctime;
};
// What the run saw in its first read transaction.
struct WindowSeen {
    bool wal;                    // the file was in WAL mode
    bool checked;                // the file check passed on that snapshot
    long long check_ms;          // and took this long
    sqlite3_int64 data_version;  // the snapshot's data_version
    unsigned char *schema;       // sqlite_schema's rows as the snapshot held them (WAL)
    sqlite3_int64 schema_len;    // their length; -1 when too large to keep
    bool stamps_known;
    FileStamp database;  // the database file and its WAL as the snapshot opened
    FileStamp wal_file;
};
// Drops the connection's copy of the schema, so that the next statement loads it from
// the file as the open transaction sees it. SQLITE_OK, or SQLite's code.
int window_reload_schema(sqlite3 *db);
// In the first read transaction, before anything else reads the file: opens the snapshot
// and reads its journal mode. SQLITE_OK, or SQLite's code.
int window_open(sqlite3 *db, WindowSeen *seen);
// In WAL mode, before the check on that snapshot: keeps the schema's rows and the files'
// stamps it will be proven against under the lock. SQLITE_OK, or SQLite's code.
int window_keep(sqlite3 *db, WindowSeen *seen);
// The file check passed on the snapshot after ms milliseconds.
void window_checked(WindowSeen *seen, long long ms);
// Under the write lock, after window_reload_schema(): whether the file must be checked
// after the DELETE because what the snapshot's check rested on no longer holds. SQLITE_OK
// with *check set, or SQLite's code.
int window_check_needed(sqlite3 *db, const WindowSeen *seen, bool *check);
// Frees what window_open() kept.
void window_close(WindowSeen *seen);
// Stamps the database file and its WAL now, for window_unwritten(); with a rollback
// journal, before the check on a held read.
void window_stamp(WindowSeen *seen);
// True only when neither file was written since the last stamps.
bool window_unwritten(const WindowSeen *seen);

// The clearing statement. Exposed so a test can check that SQLite compiles it, under
// the authorizer, into a whole-table clear rather than a row-by-row delete.
extern const char CLEAR_DELETE_SQL[];

// Empties task_record inside one immediate transaction (clear.cpp). Always ends the
// run: closes db, prints the outcome line and returns the exit status.
int clear_task_record(sqlite3 *db);

// Kernel glue (platform.cpp): the system calls themselves, per processor and C library,
// through the calls every supported kernel and Android's app sandbox allow. Each returns
// what the kernel call does (-1 and errno on failure) and fills a C library struct stat.
//
// Fills descriptors 0-2 where closed, after signals_init(): a closed one would be handed
// to the database or a journal, and the line written into it. Returns SQLITE_OK or
// SQLITE_CANTOPEN.
int platform_init();
int sys_openat(int dir, const char *name, int flags, int mode);
int sys_close(int fd);
int sys_fstatat(int dir, const char *name, struct stat *st, int flags);
int sys_fstat(int fd, struct stat *st);
int sys_faccessat(int dir, const char *name, int mode);
int sys_unlinkat(int dir, const char *name, int flags);
int sys_mkdirat(int dir, const char *name, int mode);
long sys_readlinkat(int dir, const char *name, char *buf, unsigned long size);
int sys_set_status_flags(int fd, int flags);  // fcntl(F_SETFL)
int sys_dup(int fd);                          // fcntl(F_DUPFD_CLOEXEC)
// 1 when another process holds a write lock on bytes [start, start + len) of fd's file, 0
// when none does, -1 when the kernel cannot tell (fcntl(F_GETLK), which takes no lock).
int sys_write_lock_elsewhere(int fd, long long start, long long len);
// Milliseconds on the monotonic clock, or -1 if it cannot be read.
long long sys_monotonic_ms();
// The line's calls, each async-signal-safe: write(); vmsplice() with SPLICE_F_NONBLOCK;
// send with MSG_DONTWAIT | MSG_NOSIGNAL; ppoll for room to write, ms milliseconds at most;
// a sleep; the pipe's size (F_GETPIPE_SZ) and its unread bytes (FIONREAD).
long sys_write(int fd, const char *buf, unsigned long len);
long sys_vmsplice_nonblock(int fd, const char *buf, unsigned long len);
long sys_send_nowait(int fd, const char *buf, unsigned long len);
long sys_poll_out(int fd, long long ms);
void sys_sleep_ms(int ms);
long sys_pipe_size(int fd);
int sys_unread_bytes(int fd, int *unread);

// File rules (files.cpp): which files a run may touch, and where. The database's
// directory is opened once, one component at a time without following a link; from then
// on every status call, open and unlink, the tool's and SQLite's, is made relative to
// that descriptor, and SQLite sees only names that stand for its entries.
//
// Routes SQLite's default file layer through these rules. Returns SQLITE_OK or an SQLite
// code.
int files_init();

enum {
    FILES_OK,
    FILES_ABSENT,       // a component of the path does not exist
    FILES_STAT_FAILED,  // a component cannot be searched or examined, or is no directory
    FILES_LINKED,       // a directory of the path is a symbolic link
    FILES_NOT_PLAIN,    // a companion exists and is not a plain file of its own
};
// Walks path's directories and holds the last one; *st describes the final name itself
// (a symbolic link as such). FILES_OK: the directory is held until files_release().
int files_pin(const char *path, struct stat *st);
// Lets go of the held directory; SQLite's calls then reach the kernel unchanged, for
// connections other than the run's (the tests' own, between runs in one process).
void files_release();
// Status of the database's name in the held directory, not following a link.
int files_lstat(struct stat *st);
// The same for the database's WAL (DB-wal); -1 with errno ENOENT when there is none.
int files_lstat_wal(struct stat *st);
// The same for its shared-memory index (DB-shm).
int files_lstat_shm(struct stat *st);
// The first look at the companions: each absent, or a plain file of its own.
int files_check_companions();
// Names the vetted database file: the one file SQLite may open under the database's name
// without being refused afterwards, and never under a companion's.
void files_set_vetted(const struct stat *vetted);
// The name to hand SQLite for the database. It stands for the database's entry in the
// held directory and is never looked up as a path.
const char *files_database_name();
// While on, notes every descriptor SQLite opens; turning it on starts a fresh list.
void files_watch_opens(bool on);
// True when, of the descriptors noted, exactly one is still an open regular file and it
// is the vetted file (same device and inode).
bool files_opened_only_vetted();
// The descriptor of the database file that SQLite's connection holds, -1 before the open.
// For questions to the kernel only: closing it would drop the connection's locks.
int files_database_fd();
// True when descriptor fd is open on a regular file, which could be the database.
bool files_is_regular(int fd);
// True when descriptor fd is open on the file the held directory's database name led to
// (*database, as files_pin() described it) or on one of its companions that exist now. A
// companion created later is a new file, and SQLite opens none that has a second name.
bool files_is_database_or_companion(int fd, const struct stat *database);
// True when the held directory can be opened to sync it, as SQLite does after deleting a
// rollback journal; SQLite's later opens of it to sync it are then served from that
// descriptor. A caller who may write and search the directory but not read it (mode
// 0300, or a policy granting no read) cannot open it.
bool files_directory_syncable();

// The authorizer installed before the DELETE (authorize.cpp). Returns SQLITE_OK or
// SQLITE_DENY, never SQLITE_IGNORE.
int authorize(void *unused, int action, const char *arg1, const char *arg2,
              const char *schema, const char *trigger_or_view);

#endif
