// The SQLite linked into the tool is the pinned release, built the way the tool needs.
#include <cstring>

#include <gtest/gtest.h>

#include "sqlite3.h"

TEST(LinkedSqlite, IsThePinnedReleaseAndConfiguration)
{
    EXPECT_STREQ(sqlite3_libversion(), "3.53.4");
    EXPECT_EQ(sqlite3_libversion_number(), 3053004);
    EXPECT_STREQ(sqlite3_sourceid(),
                 "2026-07-24 19:02:57 "
                 "bf7c7f30031888f4e796e429ab3978879485813aaca6f641c7b33e4e09459bcc");
    EXPECT_EQ(sqlite3_threadsafe(), 0);
    EXPECT_TRUE(sqlite3_compileoption_used("THREADSAFE=0"));
    EXPECT_TRUE(sqlite3_compileoption_used("OMIT_LOAD_EXTENSION"));
}

namespace {

// What a fresh connection answers to a pragma that reads one integer setting.
int fresh_connection_setting(const char *pragma)
{
    sqlite3 *db = nullptr;
    int value = -1;
    if (sqlite3_open(":memory:", &db) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, pragma, -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            value = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return value;
}

}  // namespace

// Secure delete is a compile-time setting of the tool's SQLite (cmake/sqlite.cmake), not
// a pragma the run issues: a cleared table's rows are overwritten, not left on the free
// list. Dropping the option would make the clear silently leave every deleted row
// readable in the file, so both the recorded option and what a fresh connection
// actually gets are pinned here.
TEST(LinkedSqlite, SecureDeleteIsOnForEveryConnection)
{
    EXPECT_TRUE(sqlite3_compileoption_used("SECURE_DELETE"));
    EXPECT_EQ(fresh_connection_setting("PRAGMA secure_delete"), 1)
        << "1 is full secure delete; 2 would be FAST";
}

// Likewise synchronous EXTRA: without it a rollback journal's deletion, the commit point,
// is not synced with its directory, and a power cut after "cleared" brings every row back.
TEST(LinkedSqlite, CommitsSyncTheJournalsDirectory)
{
    EXPECT_TRUE(sqlite3_compileoption_used("DEFAULT_SYNCHRONOUS=3"));
    EXPECT_EQ(fresh_connection_setting("PRAGMA synchronous"), 3) << "3 is EXTRA";
}
