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
