// The database's directory is looked up once. Its owner (on a device, the app whose
// databases/ directory it is) can rename it while the tool runs and put a symbolic link
// to another directory in its place; from then on the path leads to another database of
// the same name. Nothing the run does may reach that other directory: its files stay
// byte for byte as they were, and the run ends with one line about the file it vetted.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "sqlite3.h"

namespace {

const int ATTACKER_ROWS = 50;

// task_record with rows, beside a table that must keep its rows.
void make_db(const std::string &path, int rows, const char *journal_mode)
{
    exec_sql(path, std::string("PRAGMA journal_mode=") + journal_mode +
                       ";"
                       "CREATE TABLE task_record(id INTEGER PRIMARY KEY, name TEXT);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(rows) +
                       ") INSERT INTO task_record(name) SELECT printf('task %05d', i) FROM n;"
                       "CREATE TABLE keep(v TEXT);"
                       "INSERT INTO keep VALUES ('x'), ('y');");
}

// The other database, x.db in dir, as its own users left it: in rollback mode with a hot
// journal of a writer killed mid-transaction, in WAL mode with committed frames that no
// checkpoint has copied yet. Either way SQLite, finding those files beside a database of
// that name, would use them.
void make_victim(const std::string &dir, const char *journal_mode)
{
    std::string db = dir + "/x.db";
    make_db(db, 5000, journal_mode);
    if (std::string(journal_mode) == "wal") {
        kill_writer_during(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                               " WHERE i < 200) INSERT INTO keep SELECT 'w' || i FROM n; COMMIT;");
        ASSERT_GT(read_file(db + "-wal").size(), 0u);
    } else {
        kill_writer_during(db, "UPDATE task_record SET name = upper(name);");
        ASSERT_TRUE(exists(db + "-journal"));
    }
}

// d/x.db, the database the tool is given, and v/x.db, the other one of the same name.
void make_pair(const std::string &d, const std::string &v, const char *journal_mode)
{
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(v.c_str(), 0755), 0);
    make_db(d + "/x.db", ATTACKER_ROWS, journal_mode);
    make_victim(v, journal_mode);
}

// Holds the PENDING byte of SQLite's lock range on db (a POSIX lock of this process), so
// that the tool's BEGIN IMMEDIATE waits in its busy handler until the descriptor is closed.
int hold_pending_lock(const std::string &db)
{
    int fd = open(db.c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000000;
    lock.l_len = 1;
    EXPECT_EQ(fcntl(fd, F_SETLK, &lock), 0);
    return fd;
}

// dir renamed to dir.moved and a symbolic link to target in its place.
void relink(const std::string &dir, const std::string &target)
{
    ASSERT_EQ(rename(dir.c_str(), (dir + ".moved").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), dir.c_str()), 0);
}

// Runs the tool on arg (in cwd, if given) while this process holds the PENDING byte of
// dir/x.db; a second into the run, while the tool waits in its busy handler, dir is
// relinked to target and the lock let go.
RunResult run_relinking_while_waiting(const std::string &arg, const std::string &dir,
                                      const std::string &target, const std::string &cwd)
{
    int lock = hold_pending_lock(dir + "/x.db");
    bool swapped = false;
    RunOptions opt;
    opt.cwd = cwd;
    opt.during_after_ms = 1000;
    opt.during = [&] {
        relink(dir, target);
        close(lock);
        swapped = true;
    };
    RunResult r = run_tool({arg}, opt);
    EXPECT_TRUE(swapped) << "the run ended before the directory was relinked";
    return r;
}

// The vetted file, found where its directory went: cleared, its other table intact.
void expect_vetted_file_cleared(const RunResult &r, const std::string &moved_db)
{
    expect_cleared_run(r, moved_db, ATTACKER_ROWS, "x,y");
}

// While the tool waits for the write lock, the directory it was given is renamed and a
// link to the other database's directory takes its name; then the lock is released.
TEST(HeldDirectory, DirectoryRelinkedWhileWaitingForTheLock)
{
    for (const char *mode : {"delete", "wal"}) {
        SCOPED_TRACE(mode);
        std::string top = make_temp_dir();
        std::string d = top + "/d", v = top + "/v";
        make_pair(d, v, mode);
        auto victim = snapshot_dir(v);

        RunResult r = run_relinking_while_waiting(d + "/x.db", d, v, "");
        EXPECT_TRUE(snapshot_dir(v) == victim) << "the other directory's files changed";
        expect_vetted_file_cleared(r, d + ".moved/x.db");
        remove_tree(top);
    }
}

// The same with a relative path, the tool started inside the directory, and the other
// database on another file system under the same inode number: a check that compares
// inode numbers alone, or that reaches the file through the working directory while
// SQLite reaches its WAL through the full path, would pass.
TEST(HeldDirectory, RelativePathWithTheSameInodeOnAnotherFileSystem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    std::string top = make_temp_dir();
    std::string m1 = top + "/m1", m2 = top + "/m2";
    ASSERT_EQ(mkdir(m1.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(m2.c_str(), 0755), 0);
    if (mount("tmpfs", m1.c_str(), "tmpfs", 0, "size=16m") != 0 ||
        mount("tmpfs", m2.c_str(), "tmpfs", 0, "size=16m") != 0) {
        umount2(m1.c_str(), MNT_DETACH);
        remove_tree(top);
        GTEST_SKIP() << "cannot mount tmpfs here";
    }
    std::string d = m1 + "/d", v = m2 + "/d";
    // Made in the same order on two fresh file systems, the files get the same numbers.
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(v.c_str(), 0755), 0);
    make_db(d + "/x.db", ATTACKER_ROWS, "wal");
    make_db(v + "/x.db", 5000, "wal");
    struct stat a, b;
    ASSERT_EQ(stat((d + "/x.db").c_str(), &a), 0);
    ASSERT_EQ(stat((v + "/x.db").c_str(), &b), 0);
    bool same_inode = a.st_ino == b.st_ino;
    kill_writer_during(v + "/x.db", "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1"
                                    " FROM n WHERE i < 200) INSERT INTO keep SELECT 'w' || i"
                                    " FROM n; COMMIT;");
    auto victim = snapshot_dir(v);

    RunResult r = run_relinking_while_waiting("x.db", d, v, d);
    EXPECT_TRUE(snapshot_dir(v) == victim) << "the other file system's files changed";
    expect_vetted_file_cleared(r, d + ".moved/x.db");
    umount2(m1.c_str(), MNT_DETACH);
    umount2(m2.c_str(), MNT_DETACH);
    remove_tree(top);
    if (!same_inode)
        GTEST_SKIP() << "this kernel numbered the two files differently; the rest was checked";
}

// A link planted in place of the directory at each step of a run, by the test-only build.
TEST(HeldDirectory, DirectoryRelinkedAtEachStep)
{
    if (swap_tool_path().empty())
        GTEST_SKIP() << "no exchange build of the tool for this target";
    for (const char *mode : {"delete", "wal"}) {
        for (const char *point : {"TRC_RELINK_BEFORE_OPEN", "TRC_RELINK_AFTER_OPEN",
                                  "TRC_RELINK_AFTER_CHECKS", "TRC_RELINK_BEFORE_COMMIT",
                                  "TRC_RELINK_AFTER_COMMIT"}) {
            SCOPED_TRACE(std::string(mode) + " " + point);
            std::string top = make_temp_dir();
            std::string d = top + "/d", v = top + "/v";
            make_pair(d, v, mode);
            auto victim = snapshot_dir(v);

            RunOptions opt;
            opt.tool = swap_tool_path();
            opt.env = {{point, d + ":" + v}};
            RunResult r = run_tool({d + "/x.db"}, opt);
            EXPECT_TRUE(snapshot_dir(v) == victim) << "the other directory's files changed";
            ASSERT_TRUE(exists(d + ".moved")) << "the hook did not run";
            expect_vetted_file_cleared(r, d + ".moved/x.db");
            remove_tree(top);
        }
    }
}

// Held, not read: a directory that grants search but not read permission, as Android's
// /data/data does to apps, is on the way to the database of an unprivileged caller.
TEST(HeldDirectory, SearchOnlyDirectoryOnTheWay)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as another user";
    std::string top = make_temp_dir();
    std::string gate = top + "/gate", own = gate + "/own";
    ASSERT_EQ(mkdir(gate.c_str(), 0711), 0);
    ASSERT_EQ(chmod(gate.c_str(), 0711), 0);
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    make_db(own + "/x.db", ATTACKER_ROWS, "delete");
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((own + "/x.db").c_str(), 65534, 65534), 0);
    std::string tool = top + "/tool";
    write_file(tool, read_file(tool_path()));
    chmod(tool.c_str(), 0755);

    RunOptions opt;
    opt.tool = tool;
    opt.uid = 65534;
    RunResult r = run_tool({own + "/x.db"}, opt);
    expect_cleared_run(r, own + "/x.db", ATTACKER_ROWS, "x,y");
    remove_tree(top);
}

// A rollback journal's deletion lasts through a power cut only once its directory is
// synced, and a caller who may write and search the directory but not read it cannot
// open it to sync it. There the run commits by truncating the journal, which syncing the
// journal itself makes durable, and the empty journal stays; where the directory can be
// read, the journal is deleted and the directory synced. (What a power cut leaves is
// shown by scripts/powercut.sh; here, which commit each directory gets.)
TEST(HeldDirectory, CommitNeedsNoDirectorySyncWhereTheDirectoryCannotBeRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as another user";
    struct {
        mode_t mode;
        bool journal_left;  // an empty -journal after the run (a truncating commit)
    } cases[] = {{0700, false}, {0300, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "directory mode 0" << std::oct << c.mode);
        std::string top = make_temp_dir();
        std::string own = top + "/own", db = own + "/x.db";
        ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
        make_db(db, ATTACKER_ROWS, "delete");
        ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(db.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(own.c_str(), c.mode), 0);
        std::string tool = top + "/tool";
        write_file(tool, read_file(tool_path()));
        chmod(tool.c_str(), 0755);

        RunOptions opt;
        opt.tool = tool;
        opt.uid = 65534;
        RunResult r = run_tool({db}, opt);
        chmod(own.c_str(), 0700);
        expect_cleared_run(r, db, ATTACKER_ROWS, "x,y");
        struct stat st;
        bool journal = lstat((db + "-journal").c_str(), &st) == 0;
        EXPECT_EQ(journal, c.journal_left);
        if (journal) {
            EXPECT_EQ(st.st_size, 0) << "a journal with content would be hot";
        }
        remove_tree(top);
    }
}

int (*real_unlink)(const char *);

// In the writer below: the power fails at the commit point of a transaction over two
// databases, the deletion of its super-journal.
int die_at_super_journal(const char *path)
{
    if (strstr(path, "-mj") != nullptr)
        _exit(0);
    return real_unlink(path);
}

// A transaction over two databases cut short: each database's hot journal names the
// super-journal beside the first, which still exists, so the transaction never committed
// and both journals must be rolled back. Whether it exists can only be learnt by looking
// its path up, which the run does not do; taking it for absent would discard aux.db's
// journal and keep a transaction that never happened.
TEST(HeldDirectory, HotJournalNamingASuperJournalIsLeftForItsOwners)
{
    std::string dir = make_temp_dir();
    std::string main_db = dir + "/main.db", aux_db = dir + "/aux.db";
    for (const std::string &db : {main_db, aux_db}) {
        make_db(db, ATTACKER_ROWS, "delete");
        exec_sql(db, "INSERT INTO keep VALUES ('z')");
    }
    std::fflush(nullptr);
    pid_t writer = fork();
    if (writer == 0) {
        sqlite3_vfs *vfs = sqlite3_vfs_find(nullptr);
        real_unlink = reinterpret_cast<int (*)(const char *)>(vfs->xGetSystemCall(vfs, "unlink"));
        vfs->xSetSystemCall(vfs, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(die_at_super_journal));
        sqlite3 *db = nullptr;
        std::string sql = "ATTACH '" + aux_db + "' AS aux; BEGIN;"
                          "UPDATE main.keep SET v = 'never committed';"
                          "UPDATE aux.keep SET v = 'never committed'; COMMIT;";
        sqlite3_open(main_db.c_str(), &db);
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        _exit(3);  // the commit went through: no crash to test
    }
    int ws = 0;
    ASSERT_EQ(waitpid(writer, &ws, 0), writer);
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "the writer did not stop at the commit point";
    ASSERT_TRUE(exists(aux_db + "-journal"));
    auto before = snapshot_dir(dir);

    RunResult r = run_tool({aux_db});
    EXPECT_EQ(r.out, failed_line("begin_failed", 10));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(snapshot_dir(dir) == before) << "files changed, created or deleted";
    // The database's own users, who see the super-journal, roll the transaction back.
    exec_sql(aux_db, "SELECT 1");
    EXPECT_EQ(query_text(aux_db, "SELECT group_concat(v) FROM keep"), "x,y,z");
    EXPECT_EQ(query_int(aux_db, "SELECT count(*) FROM task_record"), ATTACKER_ROWS);
    remove_tree(dir);
}

}  // namespace
