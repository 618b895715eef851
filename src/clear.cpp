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

}  // namespace

int clear_task_record(sqlite3 *db)
{
    // The write lock is held from here to COMMIT or ROLLBACK, so the schema checked below
    // is the schema the DELETE runs against. On a read-only connection this starts only
    // a read transaction; the DELETE is then the first thing to fail.
    int rc = sqlite3_exec(db, SQL_BEGIN, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        fail(db, "begin_failed", rc);
        return 1;
    }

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

    rc = sqlite3_exec(db, CLEAR_DELETE_SQL, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        fail(db, "delete_failed", rc);
        return 1;
    }
    sqlite3_int64 deleted = sqlite3_changes64(db);

    // A damaged file can give task_record a b-tree page, or an index root page, that
    // another table still uses: the DELETE has then just freed that table's pages, and
    // committing would hand them out again. The check finds such a page referenced twice.
    // Run after the DELETE it is cheap: the deleted rows are no longer there to walk.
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

    // A COMMIT that gives up (readers still present after the busy timeout) leaves the
    // transaction open; fail() rolls it back. One failure comes after the fact: the
    // database is written and synced, and only deleting the rollback journal found it
    // gone (someone else removed it). Without a journal nothing can be rolled back: the
    // commit stands, and the outcome is that the table was cleared.
    rc = sqlite3_exec(db, SQL_COMMIT, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK && sqlite3_extended_errcode(db) != SQLITE_IOERR_DELETE_NOENT) {
        fail(db, "commit_failed", rc);
        return 1;
    }

    // In WAL mode the commit now sits in the WAL. Copy it into the file this connection
    // holds and empty the WAL at once, rather than leave it to the close, which skips the
    // copy when the file has been moved meanwhile and would leave the frames for the next
    // file of that name to replay. Without waiting: where other connections are reading,
    // the WAL stays theirs to checkpoint, as usual. Results ignored: the commit stands,
    // and on a rollback-journal database there is nothing to do.
    sqlite3_busy_timeout(db, 0);
    sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    close_database(db);
    print_cleared(deleted);
    return 0;
}
