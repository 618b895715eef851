// A file's identity is held at the width the kernel reports it. On 32-bit bionic ino_t
// and dev_t are 32 bits while struct stat's st_ino and st_dev are 64: a holder declared
// ino_t there would cut inode numbers short, and two files whose numbers agree in the
// low 32 bits would pass for one. The run's holders are StatDev and StatIno.
#include <fcntl.h>
#include <limits>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

#include <gtest/gtest.h>

#include "task_record_clear.h"

namespace {

// The holders are struct stat's own field types, whatever the C library calls them.
static_assert(std::is_same<StatIno, decltype(stat::st_ino)>::value, "st_ino's own type");
static_assert(std::is_same<StatDev, decltype(stat::st_dev)>::value, "st_dev's own type");
// Every C library the tool is built with reports 64-bit inode and device numbers (bionic's
// stat64 layout on 32-bit ABIs, musl's and glibc's 64-bit types); a holder of fewer bits,
// as ino_t is on 32-bit bionic, fails here.
static_assert(std::numeric_limits<StatIno>::digits >= 64, "inode numbers at full width");
static_assert(std::numeric_limits<StatDev>::digits >= 64, "device numbers at full width");

// The companion rule refuses a companion that is the vetted database itself (device and
// inode as held). Vetting a file whose inode or device number differs from the WAL's
// only above bit 31 must leave the WAL a plain companion: a holder cut to 32 bits would
// take the WAL for the database and refuse it.
TEST(StatWidth, IdentityDifferingOnlyAbove32BitsIsAnotherFile)
{
    char dir_template[] = "/tmp/trc-stat-width-XXXXXX";
    const char *dir = mkdtemp(dir_template);
    ASSERT_NE(dir, nullptr);
    std::string db = std::string(dir) + "/w.db", wal = db + "-wal";
    for (const std::string &path : {db, wal}) {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << path;
        close(fd);
    }
    struct stat wal_st;
    ASSERT_EQ(lstat(wal.c_str(), &wal_st), 0);

    struct Case {
        const char *name;
        unsigned long long ino_add, dev_add;  // added to the WAL's identity
        int expected;                         // files_check_companions()
    };
    const Case cases[] = {
        {"the WAL itself vetted", 0, 0, FILES_NOT_PLAIN},
        {"inode number 2^32 above the WAL's", 1ULL << 32, 0, FILES_OK},
        {"device number 2^32 above the WAL's", 0, 1ULL << 32, FILES_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct stat pinned;
        ASSERT_EQ(files_pin(db.c_str(), &pinned), FILES_OK);
        struct stat vetted = wal_st;
        vetted.st_ino = static_cast<StatIno>(vetted.st_ino + c.ino_add);
        vetted.st_dev = static_cast<StatDev>(vetted.st_dev + c.dev_add);
        files_set_vetted(&vetted);
        EXPECT_EQ(files_check_companions(), c.expected);
        files_release();
    }
    unlink(wal.c_str());
    unlink(db.c_str());
    rmdir(dir);
}

}  // namespace
