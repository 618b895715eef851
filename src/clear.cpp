// The clearing transaction: in WAL mode, check the file for damage on a read snapshot
// first; then, under one immediate transaction, confirm task_record is an ordinary table,
// delete its rows under the authorizer, check the file for damage where the snapshot's
// check does not cover the state deleted from, count the table's rows, commit, and
// checkpoint.
#include <string.h>

#include "task_record_clear.h"

// No WHERE clause and an authorizer that answers only OK or DENY: SQLite then empties
// the table and its indexes page by page (its "truncate" path) instead of deleting row
// by row.
const char CLEAR_DELETE_SQL[] = "DELETE FROM main.task_record";

namespace {

const char SQL_BEGIN[] = "BEGIN IMMEDIATE";
const char SQL_BEGIN_READ[] = "BEGIN";
const char SQL_JOURNAL_MODE[] = "PRAGMA main.journal_mode";
const char SQL_TRUNCATE_JOURNAL[] = "PRAGMA main.journal_mode=TRUNCATE";
const char SQL_SCHEMA[] = "SELECT type,sql FROM main.sqlite_schema WHERE name='task_record'";
const char SQL_QUICK_CHECK[] = "PRAGMA quick_check";
const char SQL_COUNT[] = "SELECT count(*) FROM main.task_record";
const char SQL_COMMIT[] = "COMMIT";
const char SQL_ROLLBACK[] = "ROLLBACK";

// True when the schema row names a plain table. A virtual table also has type "table"
// but its SQL starts "CREATE VIRTUAL TABLE", and its module, not SQLite, would run the
// DELETE.
bool is_ordinary_table(const unsigned char *type, const unsigned char *sql)
{
    static const char TABLE[] = "table";
    static const char CREATE_TABLE[] = "CREATE TABLE";
    if (type == nullptr || sql == nullptr)
        return false;
    if (strcmp(reinterpret_cast<const char *>(type), TABLE) != 0)
        return false;
    return sqlite3_strnicmp(reinterpret_cast<const char *>(sql), CREATE_TABLE,
                            sizeof CREATE_TABLE - 1) == 0;
}

// SQLITE_OK when PRAGMA quick_check answers exactly one row, "ok"; SQLITE_CORRUPT when
// it answers anything else; the pragma's own result code when it cannot run.
int quick_check(sqlite3 *db)
{
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, SQL_QUICK_CHECK, -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    rc = sqlite3_step(stmt);
    const unsigned char *text = rc == SQLITE_ROW ? sqlite3_column_text(stmt, 0) : nullptr;
    bool ok = text != nullptr && strcmp(reinterpret_cast<const char *>(text), "ok") == 0;
    if (ok)
        rc = sqlite3_step(stmt);  // a second row would be a report of damage
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return rc;
    return ok && rc == SQLITE_DONE ? SQLITE_OK : SQLITE_CORRUPT;
}

// How long BEGIN IMMEDIATE may wait for another connection's write lock. Nothing is held
// yet, so the application's readers go on meanwhile.
const int BEGIN_WAIT_MS = 5000;
// How long the run, once it holds the write lock, may wait for other connections (COMMIT
// for readers to finish, in rollback-journal mode). Meanwhile the application's writers
// wait for the run, and Android's connections give up after 2.5 s, which an application
// usually does not survive; a run that gives up rolls back and can simply be run again.
// Counted from when the run asked for the lock, not from when it got it: a writer of the
// application that queued behind the same holder as the run has waited since then.
const int LOCK_HOLD_WAIT_MS = 2000;
// Rollback-journal mode: at most this many checks on a held read (aside.cpp), and at most
// this long waiting, in all, for the application's writers to finish before them. Past
// either, the run checks under its write lock after the DELETE, as where nothing is held.
const int HELD_READ_TRIES = 2;
const int HELD_READ_WAIT_MS = 2000;
// After COMMIT in WAL mode, how long the truncation of the WAL may wait for the
// application's commit under way and its readers of older frames (checkpoint()). The
// application's writers wait that long at most meanwhile.
const int TRUNCATE_WAIT_MS = 100;

// True when the connection's journal mode, once a transaction has read the file, is
// mode ("wal", "delete", ...); false also when it cannot be read.
bool journal_mode_is(sqlite3 *db, const char *mode)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, SQL_JOURNAL_MODE, -1, &stmt, nullptr) != SQLITE_OK)
        return false;
    bool is = sqlite3_step(stmt) == SQLITE_ROW &&
              sqlite3_stricmp(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)),
                              mode) == 0;
    sqlite3_finalize(stmt);
    return is;
}

// The commit point of a rollback-journal transaction is the journal's deletion, and a
// deletion lasts through a power cut only once the directory has been synced: SQLite is
// built to do that after every deletion (synchronous EXTRA). A caller who may write and
// search the directory but not read it cannot open it to sync it, and SQLite then goes on
// without. There the run commits by truncating the journal instead, which syncing the
// journal makes durable, as Android's own connections commit; the empty journal stays,
// as theirs does. A WAL database is left in WAL mode: its commit is synced in the WAL.
void commit_without_directory_sync(sqlite3 *db)
{
    if (journal_mode_is(db, "delete"))
        sqlite3_exec(db, SQL_TRUNCATE_JOURNAL, nullptr, nullptr, nullptr);
}

// In WAL mode the file check runs before the write lock, on a read snapshot: the
// application's readers and writers go on while it walks every page, which takes 2 to
// 6 ms per MB here and longer on a phone. Damage present when the run starts is found
// here, before anything is written. In rollback-journal mode a reader holds up the
// application's commits as much as the write lock does, so nothing is gained: the check
// stays under the lock, after the DELETE, where the deleted rows no longer need walking.
int check_wal_snapshot(sqlite3 *db, WindowSeen *seen)
{
    prepare_fault_failed("begin_failed", FAULT_RC_BY_SIGNAL);
    waits_allow(BEGIN_WAIT_MS);
    int rc = sqlite3_exec(db, SQL_BEGIN_READ, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = window_open(db, seen);
    if (rc != SQLITE_OK) {
        fail(db, "begin_failed", rc);
        return 1;
    }
    if (seen->wal) {
        prepare_fault_failed("verify_failed", FAULT_RC_BY_SIGNAL);
        rc = window_keep(db, seen);
        long long started = sys_monotonic_ms();
        if (rc == SQLITE_OK)
            rc = quick_check(db);
        if (rc != SQLITE_OK) {
            fail(db, "verify_failed", rc);
            return 1;
        }
        window_checked(seen, sys_monotonic_ms() - started);
    }
    // Ending a read transaction writes nothing and cannot fail in a way that matters.
    sqlite3_exec(db, SQL_COMMIT, nullptr, nullptr, nullptr);
    return STAGE_CONTINUE;
}

// Rollback-journal mode: the file check on a read transaction that steps aside whenever
// one of the application's writers wants the file (aside.cpp), tried again after the
// writer is done. *held: the check passed and its read is still open, for the DELETE to
// upgrade; false: the run takes the write lock first and checks after the DELETE. It
// falls back so after a second cut check (the first try starts anywhere in the
// application's gap between writes, the second right after a write: cut again, the gap is
// shorter than the check, and more tries would only make the run longer), when the waits
// for the writers run out or the read itself must wait, and where the kernel cannot say
// whether a writer waits. *waited_ms: the time this spent not checking, which the wait for
// the write lock after it is shortened by.
int check_on_held_read(sqlite3 *db, WindowSeen *seen, bool *held, long long *waited_ms)
{
    *held = false;
    long long started = sys_monotonic_ms();
    long long checking_ms = 0;
    int status = STAGE_CONTINUE;
    waits_allow(HELD_READ_WAIT_MS);
    for (int tries = 1; tries <= HELD_READ_TRIES; tries++) {
        prepare_fault_failed("begin_failed", FAULT_RC_BY_SIGNAL);
        long long ignored = 0;
        if (!aside_wait_for_writers(&ignored))
            break;
        int rc = sqlite3_exec(db, SQL_BEGIN_READ, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            rc = window_open(db, seen);
        // A read that must wait (a writer got in first) is no failure yet: the run takes
        // the write lock as it would without a held read, with what is left of its wait.
        if (rc == SQLITE_BUSY) {
            sqlite3_exec(db, SQL_ROLLBACK, nullptr, nullptr, nullptr);
            break;
        }
        if (rc != SQLITE_OK) {
            fail(db, "begin_failed", rc);
            status = 1;
            break;
        }
        // The application switched the file to WAL since the first read: the check goes
        // under the lock.
        if (seen->wal) {
            sqlite3_exec(db, SQL_ROLLBACK, nullptr, nullptr, nullptr);
            break;
        }
        // Bytes written into the file by other means than SQLite, which no lock keeps
        // out, are told by the stamps: taken before the check, compared before the DELETE.
        window_stamp(seen);
        prepare_fault_failed("verify_failed", FAULT_RC_BY_SIGNAL);
        long long check_started = sys_monotonic_ms();
        aside_watch(db);
        rc = quick_check(db);
        bool cut = aside_unwatch(db);
        checking_ms += sys_monotonic_ms() - check_started;
        if (!cut && rc != SQLITE_OK) {
            fail(db, "verify_failed", rc);
            status = 1;
            break;
        }
        if (!cut) {
            *held = true;
            break;
        }
        // Whatever a cut check returned is no verdict on the file.
        sqlite3_exec(db, SQL_ROLLBACK, nullptr, nullptr, nullptr);
    }
    long long now = sys_monotonic_ms();
    if (started >= 0 && now >= started && now - started > checking_ms)
        *waited_ms += now - started - checking_ms;
    return status;
}

// The write lock comes with the DELETE, which upgrades the held read: counted from now,
// as BEGIN IMMEDIATE's would be.
int write_on_held_read(sqlite3 *db)
{
    waits_allow(LOCK_HOLD_WAIT_MS);
    prepare_fault_failed("schema_read_failed", FAULT_RC_BY_SIGNAL);
    if (!files_directory_syncable())
        commit_without_directory_sync(db);
    return STAGE_CONTINUE;
}

// The write lock is held from here to COMMIT or ROLLBACK, so the schema checked below
// is the schema the DELETE runs against: the connection's copy, loaded before the lock,
// is dropped, and the next statement loads it from the file as it is now. On a read-only
// connection this starts only a read transaction; the DELETE is then the first thing to
// fail. The wait for the lock is what is left of BEGIN_WAIT_MS after waited_ms spent
// waiting for the application's writers before, so that a run waits for a writer no
// longer in all than without a held read.
int begin_write(sqlite3 *db, long long waited_ms)
{
    prepare_fault_failed("begin_failed", FAULT_RC_BY_SIGNAL);
    waits_allow(waited_ms >= BEGIN_WAIT_MS ? 0 : BEGIN_WAIT_MS - static_cast<int>(waited_ms));
    int rc = sqlite3_exec(db, SQL_BEGIN, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = window_reload_schema(db);
    if (rc != SQLITE_OK) {
        fail(db, "begin_failed", rc);
        return 1;
    }
    waits_allow_since_last(LOCK_HOLD_WAIT_MS);

    prepare_fault_failed("schema_read_failed", FAULT_RC_BY_SIGNAL);
    if (!files_directory_syncable())
        commit_without_directory_sync(db);
    return STAGE_CONTINUE;
}

// task_record must be an ordinary table. Absent, the run ends with its own line, exit 0.
int confirm_ordinary_table(sqlite3 *db)
{
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, SQL_SCHEMA, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        fail(db, "schema_read_failed", rc);
        return 1;
    }
    // Only the first row counts: a trigger may share the table's name, and whichever the
    // schema lists first decides. Failing on a trigger listed first is the safe side.
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) {
        sqlite3_finalize(stmt);
        prepare_fault_table_absent();
        sqlite3_exec(db, SQL_ROLLBACK, nullptr, nullptr, nullptr);
        keep_wal_on_close(db);
        close_database(db);
        print_table_absent();
        return 0;
    }
    // The column texts live only as long as the statement, so test before finalizing.
    bool ordinary = rc == SQLITE_ROW &&
                    is_ordinary_table(sqlite3_column_text(stmt, 0), sqlite3_column_text(stmt, 1));
    sqlite3_finalize(stmt);  // result ignored: it repeats a failed step's error
    if (!ordinary) {
        fail(db, "not_an_ordinary_table", SQLITE_AUTH);
        return 1;
    }
    return STAGE_CONTINUE;
}

// Whether the file is checked under the write lock, after the DELETE: always without a
// checked snapshot; with one, where what that check rested on no longer holds, as the
// window's table says (window.cpp). What remains trusted is the checked state plus other
// connections' ordinary commits through SQLite, which keep a sound file sound: checking
// again under the lock would keep the application's writers waiting for the whole file
// once more, and beside an application that commits every few seconds or more often the
// state nearly always changes during a long check.
int decide_check_under_lock(sqlite3 *db, const WindowSeen *seen, bool *check)
{
    prepare_fault_failed("verify_failed", FAULT_RC_BY_SIGNAL);
    int rc = window_check_needed(db, seen, check);
    if (rc != SQLITE_OK) {
        fail(db, "verify_failed", rc);
        return 1;
    }
    return STAGE_CONTINUE;
}

// SQLITE_OK with the count of rows deleted, or SQLite's code. A DELETE that could go on
// only in memory (its cache spills refused past the deadline) is stopped, since the COMMIT
// could not succeed either: it reports the lock it was refused, SQLITE_BUSY. On a held
// read, *refused says the upgrade to the write lock was refused at once: another
// connection holds it, and SQLite does not wait there, since that writer waits for this
// read to end. Nothing was written then.
int delete_rows(sqlite3 *db, sqlite3_int64 *deleted, bool *refused)
{
    prepare_fault_failed("delete_failed", FAULT_RC_BY_SIGNAL);
    waits_stop_statements(true);
    int rc = sqlite3_exec(db, CLEAR_DELETE_SQL, nullptr, nullptr, nullptr);
    waits_stop_statements(false);
    if (rc == SQLITE_OK)
        *deleted = sqlite3_changes64(db);
    *refused = rc == SQLITE_BUSY && !waits_stopped_statement();
    return rc != SQLITE_OK && waits_stopped_statement() ? SQLITE_BUSY : rc;
}

// SQLITE_OK when task_record holds no row; SQLITE_ROW when it still does; SQLite's code
// when the count cannot be read. *reason names the failed line for each.
int count_remaining(sqlite3 *db, const char **reason)
{
    sqlite3_stmt *stmt = nullptr;
    *reason = "verify_failed";
    int rc = sqlite3_prepare_v2(db, SQL_COUNT, -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    *reason = "table_not_empty";
    prepare_fault_failed("table_not_empty", FAULT_RC_BY_SIGNAL);
    rc = sqlite3_step(stmt);
    sqlite3_int64 remaining = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW)
        return rc;
    return remaining == 0 ? SQLITE_OK : SQLITE_ROW;
}

// A COMMIT that gives up (readers still present when the wait ends) leaves the
// transaction open; fail() rolls it back. Two failures come after the fact, once the
// database is written and synced:
// - deleting the rollback journal found it gone (someone else removed it). Without a
//   journal nothing can be rolled back: the commit stands, and the table was cleared.
// - the journal is deleted, but syncing its directory failed: the table is empty now,
//   and a power cut before the storage writes the directory back would bring the
//   journal, and so every row, back. Neither "cleared" nor a plain failure would be
//   true; the failed line carries SQLite's own code for exactly this,
//   SQLITE_IOERR_DIR_FSYNC, so a caller can tell it from a commit that did not happen.
// SQLITE_OK when the commit stands, else the code for the failed line.
int commit(sqlite3 *db)
{
    int rc = sqlite3_exec(db, SQL_COMMIT, nullptr, nullptr, nullptr);
    int extended = sqlite3_extended_errcode(db);
    if (rc != SQLITE_OK && extended == SQLITE_IOERR_DIR_FSYNC)
        return SQLITE_IOERR_DIR_FSYNC;
    if (rc != SQLITE_OK && extended != SQLITE_IOERR_DELETE_NOENT)
        return rc;
    return SQLITE_OK;
}

// In WAL mode the commit now sits in the WAL. Copy it into the file this connection
// holds and empty the WAL at once, rather than leave it to the close, which skips the
// copy when the file has been moved meanwhile and would leave the frames for the next
// file of that name to replay. The copy is a passive checkpoint: it takes no write lock,
// so the application's writers go on while it copies whatever WAL the application left,
// however large. Only once it has copied every frame is the write lock asked for, to
// empty the WAL, so that no deleted row stays readable in it; that holds the
// application's writers only for the frames they added meanwhile. The truncation waits
// TRUNCATE_WAIT_MS at most, for a commit of the application's that is under way (a phone
// takes milliseconds for one) and for readers of older frames: without any wait it met
// such a commit now and then and left the WAL, deleted rows included, until the
// application's next checkpoint. A copy cut short (another connection checkpointing at
// the same time, or reading an older state) would leave the rest to be copied under the
// lock: then, as where the lock or a reader is still in the way, the WAL stays the
// application's to checkpoint, as usual. Results otherwise ignored: the commit stands,
// and on a rollback-journal database there is nothing to do.
void checkpoint(sqlite3 *db)
{
    waits_allow(0);
    int frames = -1;
    int copied = -1;
    int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if (rc != SQLITE_OK || frames != copied)
        return;
    waits_allow(TRUNCATE_WAIT_MS);
    sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    waits_allow(0);
}

}  // namespace

int clear_task_record(sqlite3 *db)
{
    WindowSeen seen = {};
    int status = check_wal_snapshot(db, &seen);
    bool held = false;
    long long waited_ms = 0;
    if (status == STAGE_CONTINUE && !seen.wal)
        status = check_on_held_read(db, &seen, &held, &waited_ms);
    bool check_under_lock = !held;
    sqlite3_int64 deleted = 0;
    for (;;) {
        if (status == STAGE_CONTINUE)
            status = held ? write_on_held_read(db) : begin_write(db, waited_ms);
        if (status == STAGE_CONTINUE)
            status = confirm_ordinary_table(db);
        if (status == STAGE_CONTINUE && !held)
            status = decide_check_under_lock(db, &seen, &check_under_lock);
        if (status != STAGE_CONTINUE) {
            window_close(&seen);
            return status;
        }

        // Installed after the schema query, which reads sqlite_schema, and kept until the
        // close, so it also governs the file check, the count query, COMMIT and any
        // ROLLBACK. It cannot fail on an open connection.
        sqlite3_set_authorizer(db, authorize, nullptr);
        bool refused = false;
        int rc = delete_rows(db, &deleted, &refused);
        // On the held read no commit can land; bytes written by other means since its
        // check began (the DELETE's own spills among them) bring the check back, now.
        if (rc == SQLITE_OK && held)
            check_under_lock = !window_unwritten(&seen);
        if (rc == SQLITE_OK)
            break;
        // The held read's upgrade was refused: the read ends, so that the writer holding
        // the lock can commit, and the run asks for the lock as it would have without.
        if (held && refused) {
            sqlite3_exec(db, SQL_ROLLBACK, nullptr, nullptr, nullptr);
            sqlite3_set_authorizer(db, nullptr, nullptr);
            held = false;
            check_under_lock = true;
            continue;
        }
        window_close(&seen);
        fail(db, "delete_failed", rc);
        return 1;
    }
    window_close(&seen);

    // A damaged file can give task_record a b-tree page, or an index root page, that
    // another table still uses: the DELETE has then just freed that table's pages, and
    // committing would hand them out again. The check finds such a page referenced twice.
    // Run after the DELETE it is cheap: the deleted rows are no longer there to walk.
    int rc = SQLITE_OK;
    if (check_under_lock) {
        prepare_fault_failed("verify_failed", FAULT_RC_BY_SIGNAL);
        rc = quick_check(db);
        if (rc != SQLITE_OK) {
            fail(db, "verify_failed", rc);
            return 1;
        }
    }

    const char *reason = nullptr;
    rc = count_remaining(db, &reason);
    if (rc != SQLITE_OK) {
        fail(db, reason, rc);
        return 1;
    }

    // The journal or WAL that COMMIT writes is found by name, next to whatever file bears
    // the database's name now. Replaced since the open (an exchange, an atomic save by
    // rename), the commit would land in the WAL of another file, or be refused by SQLite
    // only after the work: stop here, with nothing written.
    if (!still_the_vetted_file(db)) {
        fail(db, "database_identity_changed", SQLITE_CANTOPEN);
        return 1;
    }

    // A request to stop waits from here to the exit: COMMIT's end tells which line is true,
    // and after a commit the checkpoint and the close, which do not wait, must still copy
    // the zeroed pages over the rows in the database file.
    prepare_fault_failed("commit_failed", FAULT_RC_BY_SIGNAL);
    hold_stop_signals();
    // The copy into the file is the run's own checkpoint below, not one SQLite would start
    // inside COMMIT once the WAL passes 1,000 pages: COMMIT then ends as the lock is let go.
    sqlite3_wal_autocheckpoint(db, 0);
    rc = commit(db);
    if (rc != SQLITE_OK) {
        fail(db, "commit_failed", rc);
        return 1;
    }
    prepare_fault_cleared(deleted);
    checkpoint(db);
    close_database(db);
    print_cleared(deleted);
    return 0;
}
