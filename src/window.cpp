// The window: what the run reads of the file before it takes the write lock, and how it
// proves under the lock that the work it is about to do still rests on it. The
// application owns the file and may change it at any moment between the run's first
// read and its BEGIN IMMEDIATE; nothing read in that time is taken on trust.
//
// | input                  | read before the lock         | under the lock                    | when it differs                 |
// |------------------------|------------------------------|-----------------------------------|---------------------------------|
// | journal mode           | first read transaction       | read again                        | file checked after the DELETE   |
// | schema (sqlite_schema) | the connection's copy        | copy dropped and loaded again     | file checked after the DELETE   |
// |                        | dropped, loaded again in the | from the file; its rows compared  | (the first check walked other   |
// |                        | snapshot; its rows kept      | with those kept                   | root pages)                     |
// | data_version           | in the snapshot              | read again                        | another connection committed:   |
// |                        |                              |                                   | checked again if the first      |
// |                        |                              |                                   | check was cheap, else trusted   |
// | database and WAL stamps| once the snapshot is open    | taken again                       | written by other means than a   |
// | (inode, size, times)   |                              |                                   | commit: checked again           |
// | the check's cost       | measured on the snapshot     | not read                          | decides "cheap" above           |
//
// That is WAL mode. With a rollback journal the check runs on a read that the DELETE
// upgrades (aside.cpp), so no commit can land between them and only two rows count: the
// schema, dropped and loaded again in that read, and the stamps, taken before the check
// and compared after the DELETE. Where that read gives way to the application's writers
// for good, the run takes the write lock first and checks after the DELETE.
//
// The schema is never taken from the connection's cache across the gap. SQLite reloads
// its copy only when the schema cookie moves, and an application can change sqlite_schema
// without moving it (writable_schema, PRAGMA schema_version=): the DELETE, the check and
// the count would then run against the old root pages, clearing another table's pages
// and reporting success. So the copy is dropped both in the snapshot (it may have been
// loaded from an older state than the snapshot's) and under the lock, and SQLite loads it
// again from the file as it is then.
//
// What this cannot see, and the promises name: on a file whose check is not cheap, bytes
// written into the file by other means than SQLite alongside an application commit, and
// a commit that damages the file itself (sqlite_schema written by hand, then put back);
// and a write stamped with the same coarse clock tick as the file's previous change.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "task_record_clear.h"

namespace {

const char SQL_RELOAD_SCHEMA[] = "PRAGMA writable_schema=RESET";
const char SQL_DATA_VERSION[] = "PRAGMA main.data_version";
const char SQL_JOURNAL_MODE[] = "PRAGMA main.journal_mode";
const char SQL_SCHEMA_ROWS[] =
    "SELECT type,name,tbl_name,rootpage,sql FROM main.sqlite_schema";

// A check this short on the snapshot is run again under the write lock when another
// connection committed meanwhile: repeated after the DELETE, it keeps the application's
// writers waiting about this long at most, which they never notice (a phone's connection
// gives up after 2.5 s).
const long long CHEAP_CHECK_MS = 50;

// The schema's rows are kept up to this size; a larger schema (no application's comes
// near it) counts as changed whenever anything was committed, so the file is checked
// again rather than the memory grown.
const sqlite3_int64 SCHEMA_KEPT_MAX = 1 << 20;

// The one integer a pragma such as data_version answers. SQLITE_OK, or SQLite's code.
int pragma_int(sqlite3 *db, const char *sql, sqlite3_int64 *value)
{
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW)
        *value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return rc == SQLITE_ROW ? SQLITE_OK : rc == SQLITE_DONE ? SQLITE_ERROR : rc;
}

// The journal mode the open transaction reads the file in. SQLITE_OK, or SQLite's code.
int read_journal_is_wal(sqlite3 *db, bool *wal)
{
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, SQL_JOURNAL_MODE, -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    rc = sqlite3_step(stmt);
    const unsigned char *mode = rc == SQLITE_ROW ? sqlite3_column_text(stmt, 0) : nullptr;
    *wal = mode != nullptr && sqlite3_stricmp(reinterpret_cast<const char *>(mode), "wal") == 0;
    sqlite3_finalize(stmt);
    return rc == SQLITE_ROW ? SQLITE_OK : rc == SQLITE_DONE ? SQLITE_ERROR : rc;
}

// One schema row as bytes: each column's type, length and content, so that no two
// different rows give the same bytes.
struct RowBytes {
    unsigned char *bytes;
    sqlite3_int64 len;
    sqlite3_int64 cap;
    bool too_large;
};

void append(RowBytes *b, const void *data, sqlite3_int64 len)
{
    if (b->too_large)
        return;
    if (b->len + len > SCHEMA_KEPT_MAX) {
        b->too_large = true;
        return;
    }
    if (b->len + len > b->cap) {
        sqlite3_int64 cap = b->cap == 0 ? 4096 : b->cap;
        while (cap < b->len + len)
            cap *= 2;
        void *grown = sqlite3_realloc64(b->bytes, static_cast<sqlite3_uint64>(cap));
        if (grown == nullptr) {
            b->too_large = true;  // counts as changed: the file is checked again
            return;
        }
        b->bytes = static_cast<unsigned char *>(grown);
        b->cap = cap;
    }
    memcpy(b->bytes + b->len, data, static_cast<size_t>(len));
    b->len += len;
}

void append_row(RowBytes *b, sqlite3_stmt *stmt)
{
    for (int i = 0; i < 5; i++) {
        unsigned char type = static_cast<unsigned char>(sqlite3_column_type(stmt, i));
        const void *data = sqlite3_column_blob(stmt, i);
        int len = sqlite3_column_bytes(stmt, i);
        append(b, &type, 1);
        append(b, &len, sizeof len);
        if (len > 0)
            append(b, data, len);
    }
}

// Reads every row of sqlite_schema, as the file holds it in the open transaction, into
// *rows. SQLITE_OK, or SQLite's code.
int read_schema_rows(sqlite3 *db, RowBytes *rows)
{
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, SQL_SCHEMA_ROWS, -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        append_row(rows, stmt);
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

bool stamp(int (*status)(struct stat *), FileStamp *s)
{
    struct stat st;
    *s = FileStamp{};
    if (status(&st) != 0)
        return errno == ENOENT;
    s->present = true;
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    s->size = st.st_size;
    s->mtime = st.st_mtim;
    s->ctime = st.st_ctim;
    return true;
}

bool stamp_files(FileStamp *database, FileStamp *wal)
{
    bool known = stamp(files_lstat, database);
    return stamp(files_lstat_wal, wal) && known;
}

bool same_stamp(const FileStamp &a, const FileStamp &b)
{
    return a.present == b.present && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
           a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
}

}  // namespace

int window_reload_schema(sqlite3 *db)
{
    return sqlite3_exec(db, SQL_RELOAD_SCHEMA, nullptr, nullptr, nullptr);
}

int window_open(sqlite3 *db, WindowSeen *seen)
{
    window_close(seen);
    // The first statement opens the snapshot; the schema is then loaded from it, whatever
    // state the connection loaded it from before. A journal mode that cannot be read
    // (the schema cannot be loaded, say) leaves the check under the lock, where its
    // failure has its own line.
    int rc = pragma_int(db, SQL_DATA_VERSION, &seen->data_version);
    if (rc == SQLITE_OK)
        rc = window_reload_schema(db);
    if (rc == SQLITE_OK && read_journal_is_wal(db, &seen->wal) != SQLITE_OK)
        seen->wal = false;
    return rc;
}

int window_keep(sqlite3 *db, WindowSeen *seen)
{
    RowBytes rows{};
    int rc = read_schema_rows(db, &rows);
    seen->schema = rows.bytes;
    seen->schema_len = rows.too_large ? -1 : rows.len;
    // Taken once the snapshot is open (opening it may create an empty WAL) and before the
    // check reads the pages: a write that lands later, whether or not the snapshot shows
    // it, is told by the stamps.
    window_stamp(seen);
    return rc;
}

void window_stamp(WindowSeen *seen)
{
    seen->stamps_known = stamp_files(&seen->database, &seen->wal_file);
}

bool window_unwritten(const WindowSeen *seen)
{
    FileStamp database, wal_file;
    return seen->stamps_known && stamp_files(&database, &wal_file) &&
           same_stamp(database, seen->database) && same_stamp(wal_file, seen->wal_file);
}

void window_checked(WindowSeen *seen, long long ms)
{
    seen->checked = true;
    seen->check_ms = ms;
}

void window_close(WindowSeen *seen)
{
    sqlite3_free(seen->schema);
    *seen = WindowSeen{};
}

int window_check_needed(sqlite3 *db, const WindowSeen *seen, bool *check)
{
    *check = true;
    if (!seen->checked)
        return SQLITE_OK;

    bool wal = false;
    sqlite3_int64 data_version = 0;
    int rc = read_journal_is_wal(db, &wal);
    if (rc == SQLITE_OK)
        rc = pragma_int(db, SQL_DATA_VERSION, &data_version);
    RowBytes rows{};
    if (rc == SQLITE_OK)
        rc = read_schema_rows(db, &rows);
    if (rc != SQLITE_OK) {
        sqlite3_free(rows.bytes);
        return rc;
    }
    bool same_schema = !rows.too_large && seen->schema_len >= 0 &&
                       rows.len == seen->schema_len &&
                       (rows.len == 0 || memcmp(rows.bytes, seen->schema,
                                                static_cast<size_t>(rows.len)) == 0);
    sqlite3_free(rows.bytes);

    bool unwritten = window_unwritten(seen);

    // An unchanged data_version says only that no connection committed through SQLite
    // and that the run's cached pages still stand; bytes written into the database file
    // or the WAL by other means (a checkpoint of the application's, or a process writing
    // them directly) do not move it, and the DELETE reads whatever page its cache has
    // let go of from the file. So it is trusted only where neither file was written since
    // the snapshot opened.
    if (!wal || !same_schema)
        *check = true;
    else if (data_version == seen->data_version)
        *check = !unwritten;
    else
        *check = seen->check_ms <= CHEAP_CHECK_MS;
    return SQLITE_OK;
}
