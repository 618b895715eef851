// The clearing transaction: under one immediate transaction, confirm task_record is an
// ordinary table, delete its rows under the authorizer, check the file for damage and the
// table for rows, commit.
#include <string.h>

#include "task_record_clear.h"

// No WHERE clause and an authorizer that answers only OK or DENY: SQLite then empties
// the table and its indexes page by page (its "truncate" path) instead of deleting row
// by row.
const char CLEAR_DELETE_SQL[] = "DELETE FROM main.task_record";

namespace {

const char SQL_BEGIN[] = "BEGIN IMMEDIATE";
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

// The commit point of a rollback-journal transaction is the journal's deletion, and a
// deletion lasts through a power cut only once the directory has been synced: SQLite is
// built to do that after every deletion (synchronous EXTRA). A caller who may write and
// search the directory but not read it cannot open it to sync it, and SQLite then goes on
// without. There the run commits by truncating the journal instead, which syncing the
// journal makes durable, as Android's own connections commit; the empty journal stays,
// as theirs does. A WAL database is left in WAL mode: its commit is synced in the WAL.
void commit_without_directory_sync(sqlite3 *db)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, SQL_JOURNAL_MODE, -1, &stmt, nullptr) != SQLITE_OK)
        return;
    bool deletes = sqlite3_step(stmt) == SQLITE_ROW &&
                   sqlite3_stricmp(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)),
                                   "delete") == 0;
    sqlite3_finalize(stmt);
    if (deletes)
        sqlite3_exec(db, SQL_TRUNCATE_JOURNAL, nullptr, nullptr, nullptr);
}

}  // namespace

int clear_task_record(sqlite3 *db)
{
    // The write lock is held from here to COMMIT or ROLLBACK, so the schema checked below
    // is the schema the DELETE runs against. On a read-only connection this starts only
    // a read transaction; the DELETE is then the first thing to fail.
    prepare_fault_failed("begin_failed", FAULT_RC_BY_SIGNAL);
    waits_allow(BEGIN_WAIT_MS);
    int rc = sqlite3_exec(db, SQL_BEGIN, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        fail(db, "begin_failed", rc);
        return 1;
    }
    waits_allow_since_last(LOCK_HOLD_WAIT_MS);

    prepare_fault_failed("schema_read_failed", FAULT_RC_BY_SIGNAL);
    if (!files_directory_syncable())
        commit_without_directory_sync(db);

    sqlite3_stmt *stmt = nullptr;
    rc = sqlite3_prepare_v2(db, SQL_SCHEMA, -1, &stmt, nullptr);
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

    // Installed after the schema query, which reads sqlite_schema, and kept until the
    // close, so it also governs the file check, the count query, COMMIT and any ROLLBACK.
    // It cannot fail on an open connection.
    sqlite3_set_authorizer(db, authorize, nullptr);

    // A DELETE that could go on only in memory (its cache spills refused past the
    // deadline) is stopped: the COMMIT could not succeed either. It reports the lock.
    prepare_fault_failed("delete_failed", FAULT_RC_BY_SIGNAL);
    waits_stop_statements(true);
    rc = sqlite3_exec(db, CLEAR_DELETE_SQL, nullptr, nullptr, nullptr);
    waits_stop_statements(false);
    if (rc != SQLITE_OK) {
        fail(db, "delete_failed", waits_stopped_statement() ? SQLITE_BUSY : rc);
        return 1;
    }
    sqlite3_int64 deleted = sqlite3_changes64(db);

    // A damaged file can give task_record a b-tree page, or an index root page, that
    // another table still uses: the DELETE has then just freed that table's pages, and
    // committing would hand them out again. The check finds such a page referenced twice.
    // Run after the DELETE it is cheap: the deleted rows are no longer there to walk.
    prepare_fault_failed("verify_failed", FAULT_RC_BY_SIGNAL);
    rc = quick_check(db);
    if (rc != SQLITE_OK) {
        fail(db, "verify_failed", rc);
        return 1;
    }

    rc = sqlite3_prepare_v2(db, SQL_COUNT, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        fail(db, "verify_failed", rc);
        return 1;
    }
    prepare_fault_failed("table_not_empty", FAULT_RC_BY_SIGNAL);
    rc = sqlite3_step(stmt);
    sqlite3_int64 remaining = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW) {
        fail(db, "table_not_empty", rc);
        return 1;
    }
    if (remaining != 0) {
        fail(db, "table_not_empty", SQLITE_ROW);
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
    //
    // A request to stop waits from here to the exit: COMMIT's end tells which line is true,
    // and after a commit the checkpoint and the close, which do not wait, must still copy
    // the zeroed pages over the rows in the database file.
    prepare_fault_failed("commit_failed", FAULT_RC_BY_SIGNAL);
    hold_stop_signals();
    rc = sqlite3_exec(db, SQL_COMMIT, nullptr, nullptr, nullptr);
    int extended = sqlite3_extended_errcode(db);
    if (rc != SQLITE_OK && extended == SQLITE_IOERR_DIR_FSYNC) {
        fail(db, "commit_failed", SQLITE_IOERR_DIR_FSYNC);
        return 1;
    }
    if (rc != SQLITE_OK && extended != SQLITE_IOERR_DELETE_NOENT) {
        fail(db, "commit_failed", rc);
        return 1;
    }
    prepare_fault_cleared(deleted);

    // In WAL mode the commit now sits in the WAL. Copy it into the file this connection
    // holds and empty the WAL at once, rather than leave it to the close, which skips the
    // copy when the file has been moved meanwhile and would leave the frames for the next
    // file of that name to replay. Without waiting: where other connections are reading,
    // the WAL stays theirs to checkpoint, as usual. Results ignored: the commit stands,
    // and on a rollback-journal database there is nothing to do.
    waits_allow(0);
    sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    close_database(db);
    print_cleared(deleted);
    return 0;
}
