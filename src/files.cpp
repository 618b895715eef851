// File rules: which files a run may touch, and where.
//
// Directories on the database's path may belong to someone else: on Android an app owns
// its databases/ directory, and a device agent or a root job runs this tool on the files
// in it. A path looked up again later can lead elsewhere: with a directory renamed away
// and a symbolic link put in its place, SQLite's journal, WAL and shared-memory names and
// the status calls that check the file would all reach another directory, where SQLite
// would play another database's hot journal into ours and delete it, commit into another
// database's WAL, or decide the run on a file nobody vetted.
//
// So the path is walked once, one component at a time, never following a link, and the
// database's directory is held open. From then on nothing is looked up by path. SQLite
// is handed a name that only stands for the database's entry in that directory ("/" and
// the base name); its default unix file layer reaches the kernel through a table of
// system calls that its documented xSetSystemCall method lets us replace, and the
// replacements below turn every name SQLite forms from it (the database, "-journal",
// "-wal", "-shm", and "/" for the directory it syncs) back into an entry of the held
// directory. Any other name is refused, the random source aside. No file layer of our
// own is registered.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include "task_record_clear.h"

namespace {

// The names SQLite gives the files it opens beside the database: rollback journal,
// write-ahead log, and the WAL's shared-memory index.
const char *const COMPANION_SUFFIXES[] = {"-journal", "-wal", "-shm"};
const size_t LONGEST_SUFFIX = 8;

// The held directory (-1 while none is held), the database's name in it, and the name
// SQLite is given for it.
int dir = -1;
// The same directory opened for reading once the run has found it can be (see
// files_directory_syncable()), so that SQLite's syncs of it after deleting a journal do
// not depend on its permissions then; -1 until then.
int sync_dir = -1;
char base[NAME_MAX + 1];
char sqlite_name[NAME_MAX + 2];

// The database file as vetted.
bool have_vetted;
StatDev vetted_dev;
StatIno vetted_ino;

// Set once SQLite has asked about a name outside the held directory. It does so for one
// reason: a hot journal names a super-journal (a transaction over several databases, cut
// short), and whether that file exists decides whether SQLite rolls the journal back or
// discards it as committed. That cannot be known without looking a path up, and "no such
// file" would have SQLite delete the journal of a transaction that never committed. So
// from then on every unlink is refused: SQLite fails where it would delete the journal,
// before it has written anything, and the journal and the database stay as they are for
// the database's own users, who can see the super-journal.
bool asked_elsewhere;

// Descriptors handed out while the watch is on (see files_watch_opens).
const int WATCH_MAX = 8;
bool watching;
int watched_count;
int watched[WATCH_MAX];

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_vetted(const struct stat &st)
{
    return have_vetted && st.st_dev == vetted_dev && st.st_ino == vetted_ino;
}

// The one rule for a file beside the database, at the first look and at every open: a
// regular file with no other name, and never the database itself. A journal, WAL or
// shared-memory file hard-linked to another file would carry SQLite's writes and
// truncations into that file; the database under a companion's name would have SQLite
// write its journal or WAL over the very pages it protects; a FIFO or a device would
// block, or act on being opened. A link count of 0 is a file another connection has just
// deleted: writes to it can reach no other file.
bool plain_companion(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_nlink <= 1 && !is_vetted(st);
}

enum Entry { NOT_OURS, DIRECTORY, DATABASE, COMPANION };

// What a name SQLite uses stands for while a directory is held: the directory itself
// ("/", which SQLite opens to sync it after creating or deleting a journal), the database
// ("/" + base) or a companion ("/" + base + suffix). *entry is then the name relative to
// the held directory.
Entry classify(const char *path, const char **entry)
{
    if (path[0] != '/')
        return NOT_OURS;
    const char *name = path + 1;
    if (name[0] == '\0') {
        *entry = ".";
        return DIRECTORY;
    }
    size_t n = strlen(base);
    if (strncmp(name, base, n) != 0)
        return NOT_OURS;
    *entry = name;
    if (name[n] == '\0')
        return DATABASE;
    for (const char *suffix : COMPANION_SUFFIXES)
        if (strcmp(name + n, suffix) == 0)
            return COMPANION;
    return NOT_OURS;
}

// SQLite's only use of a file elsewhere: a few bytes of seed from /dev/urandom. Matched by
// name and by device number, so no other character device passes for it.
const char RANDOM_SOURCE[] = "/dev/urandom";

bool is_random_source(const struct stat &st)
{
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 9;
}

int refuse()
{
    errno = EPERM;
    return -1;
}

// The descriptor SQLite last opened under the database's name: the connection's own, as
// the identity checks after the open establish. Only asked, never closed here.
int database_fd = -1;

void note_opened(int fd)
{
    if (!watching)
        return;
    for (int i = 0; i < watched_count && i < WATCH_MAX; i++)
        if (watched[i] == fd)
            return;  // the same number again: SQLite closed it and reopened
    if (watched_count < WATCH_MAX)
        watched[watched_count] = fd;
    watched_count++;  // past WATCH_MAX the check refuses: it cannot vouch for them all
}

// A companion's descriptor alone does not show a foreign file: a second name planted
// before the open and removed before the fstat() leaves a count of 1. So the name must
// still lead to the very file opened, and that must still have one name; a name added
// later shows up at this look too.
bool still_plain_under(const char *entry, const struct stat &opened)
{
    if (opened.st_nlink == 0)
        return true;
    struct stat named;
    return sys_fstatat(dir, entry, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, opened) &&
           plain_companion(named);
}

// SQLite's "open". The open neither follows a final symbolic link nor blocks (a FIFO or a
// device would wait for a peer or act on being opened), and what was opened decides: the
// directory, read-only, which is how SQLite opens it to sync it; under the database's
// name a regular file, whichever it is while the watch is on (the identity checks after
// the open judge it) and the vetted one only afterwards; a plain companion; the random
// source. Anything else is closed unread and the open fails, which SQLite reports as
// SQLITE_CANTOPEN.
int open_file(const char *path, int flags, int mode)
{
    if (dir < 0)
        return sys_openat(AT_FDCWD, path, flags, mode);
    const char *entry = path;
    int at = dir;
    Entry kind = classify(path, &entry);
    bool read_only = (flags & (O_ACCMODE | O_CREAT)) == O_RDONLY;
    if (kind == NOT_OURS) {
        if (strcmp(path, RANDOM_SOURCE) != 0 || !read_only) {
            asked_elsewhere = true;
            return refuse();
        }
        at = AT_FDCWD;
    }
    if (kind == DIRECTORY && !read_only)
        return refuse();
    // The directory was found readable when the run chose how to commit; its owner may
    // have taken the permission away since, and the journal's deletion would then go
    // unsynced while the run reports "cleared".
    if (kind == DIRECTORY && sync_dir >= 0) {
        int fd = sys_dup(sync_dir);
        if (fd >= 0)
            note_opened(fd);
        return fd;
    }

    int fd = sys_openat(at, entry, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    bool ok = sys_fstat(fd, &st) == 0;
    if (ok) {
        switch (kind) {
        case DIRECTORY: ok = S_ISDIR(st.st_mode); break;
        case DATABASE: ok = S_ISREG(st.st_mode) && (watching || is_vetted(st)); break;
        case COMPANION: ok = plain_companion(st) && still_plain_under(entry, st); break;
        case NOT_OURS: ok = is_random_source(st); break;
        }
    }
    // O_NONBLOCK was only for the open itself; SQLite expects ordinary blocking I/O.
    if (ok && (flags & O_NONBLOCK) == 0 && sys_set_status_flags(fd, flags & ~O_NONBLOCK) != 0)
        ok = false;
    if (!ok) {
        sys_close(fd);
        return refuse();
    }
    note_opened(fd);
    if (kind == DATABASE)
        database_fd = fd;
    return fd;
}

// SQLite's "stat" and "lstat": both describe the entry itself, never a link's target.
int stat_file(const char *path, struct stat *st)
{
    if (dir < 0)
        return sys_fstatat(AT_FDCWD, path, st, 0);
    const char *entry;
    if (classify(path, &entry) == NOT_OURS) {
        asked_elsewhere = true;
        return refuse();
    }
    return sys_fstatat(dir, entry, st, AT_SYMLINK_NOFOLLOW);
}

int lstat_file(const char *path, struct stat *st)
{
    if (dir < 0)
        return sys_fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
    return stat_file(path, st);
}

// SQLite's "access". faccessat() has no flag against following a final link here (not
// on Linux 3.4), so a link is refused first.
int access_file(const char *path, int mode)
{
    if (dir < 0)
        return sys_faccessat(AT_FDCWD, path, mode);
    const char *entry;
    struct stat st;
    if (classify(path, &entry) == NOT_OURS) {
        asked_elsewhere = true;
        return refuse();
    }
    if (sys_fstatat(dir, entry, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (S_ISLNK(st.st_mode))
        return refuse();
    return sys_faccessat(dir, entry, mode);
}

// SQLite's "unlink": a journal deleted at commit, a WAL at the close. Never the database.
int unlink_file(const char *path)
{
    if (dir < 0)
        return sys_unlinkat(AT_FDCWD, path, 0);
    const char *entry;
    if (asked_elsewhere || classify(path, &entry) != COMPANION)
        return refuse();
    return sys_unlinkat(dir, entry, 0);
}

// Used only by SQLite's locking styles that this tool does not choose ("mkdir", "rmdir"),
// and to resolve links in a path ("readlink"): nothing of the held directory needs them.
int mkdir_file(const char *path, mode_t mode)
{
    return dir < 0 ? sys_mkdirat(AT_FDCWD, path, static_cast<int>(mode)) : refuse();
}

int rmdir_file(const char *path)
{
    return dir < 0 ? sys_unlinkat(AT_FDCWD, path, AT_REMOVEDIR) : refuse();
}

ssize_t readlink_file(const char *path, char *buf, size_t size)
{
    return dir < 0 ? sys_readlinkat(AT_FDCWD, path, buf, size) : refuse();
}

struct Replacement {
    const char *name;
    sqlite3_syscall_ptr call;
};

// Every call of SQLite's unix layer that reaches the kernel by name or through the stat
// family. The others (read, pread64, pwrite64, fcntl, ftruncate, fsync, mmap, ...) work on
// descriptors and make allowed calls on every C library we build with.
const Replacement REPLACEMENTS[] = {
    {"open", reinterpret_cast<sqlite3_syscall_ptr>(open_file)},
    {"access", reinterpret_cast<sqlite3_syscall_ptr>(access_file)},
    {"stat", reinterpret_cast<sqlite3_syscall_ptr>(stat_file)},
    {"fstat", reinterpret_cast<sqlite3_syscall_ptr>(sys_fstat)},
    {"lstat", reinterpret_cast<sqlite3_syscall_ptr>(lstat_file)},
    {"unlink", reinterpret_cast<sqlite3_syscall_ptr>(unlink_file)},
    {"mkdir", reinterpret_cast<sqlite3_syscall_ptr>(mkdir_file)},
    {"rmdir", reinterpret_cast<sqlite3_syscall_ptr>(rmdir_file)},
    {"readlink", reinterpret_cast<sqlite3_syscall_ptr>(readlink_file)},
};

// Why a directory of the path could not be entered.
int walk_failure(int at, const char *name, int err)
{
    if (err == ENOENT)
        return FILES_ABSENT;
    struct stat st;
    if ((err == ENOTDIR || err == ELOOP) && sys_fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return FILES_LINKED;
    return FILES_STAT_FAILED;
}

// Status of the database's name with suffix ("-wal", ...) in the held directory, not
// following a link.
int companion_lstat(const char *suffix, struct stat *st)
{
    char name[NAME_MAX + 1 + LONGEST_SUFFIX];
    strcpy(name, base);
    strcat(name, suffix);
    return sys_fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

int files_init()
{
    sqlite3_vfs *vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr)
        return SQLITE_ERROR;
    for (const Replacement &r : REPLACEMENTS) {
        int rc = vfs->xSetSystemCall(vfs, r.name, r.call);
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

int files_pin(const char *path, struct stat *st)
{
    files_release();
    // As lstat() would answer: an empty name names nothing, a path of PATH_MAX bytes or
    // more is too long.
    size_t len = strlen(path);
    if (len == 0)
        return FILES_ABSENT;
    if (len >= PATH_MAX)
        return FILES_STAT_FAILED;

    // The final name follows the last slash; after a trailing slash it is the directory
    // itself, which the type check then refuses.
    const char *slash = strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    if (name[0] == '\0')
        name = ".";
    if (strlen(name) > NAME_MAX)
        return FILES_STAT_FAILED;

    // O_PATH: a directory that may only be searched, not read (Android's /data/data is
    // --x for apps), can still be held. The working directory is opened once here, so a
    // relative path does not depend on it afterwards either.
    const int DIR_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
    int fd = sys_openat(AT_FDCWD, path[0] == '/' ? "/" : ".", DIR_FLAGS, 0);
    if (fd < 0)
        return FILES_STAT_FAILED;
    int result = FILES_OK;
    const char *p = path;
    for (;;) {
        while (*p == '/')
            p++;
        const char *end = strchr(p, '/');
        if (end == nullptr)
            break;  // p is the final name
        char component[NAME_MAX + 1];
        size_t n = static_cast<size_t>(end - p);
        if (n > NAME_MAX) {
            result = FILES_STAT_FAILED;
            break;
        }
        memcpy(component, p, n);
        component[n] = '\0';
        int next = sys_openat(fd, component, DIR_FLAGS | O_NOFOLLOW, 0);
        if (next < 0) {
            result = walk_failure(fd, component, errno);
            break;
        }
        sys_close(fd);
        fd = next;
        p = end;
    }
    if (result == FILES_OK && sys_fstatat(fd, name, st, AT_SYMLINK_NOFOLLOW) != 0)
        result = errno == ENOENT ? FILES_ABSENT : FILES_STAT_FAILED;
    if (result != FILES_OK) {
        sys_close(fd);
        return result;
    }
    dir = fd;
    strcpy(base, name);
    sqlite_name[0] = '/';
    strcpy(sqlite_name + 1, name);
    return FILES_OK;
}

void files_release()
{
    if (dir >= 0)
        sys_close(dir);
    if (sync_dir >= 0)
        sys_close(sync_dir);
    dir = -1;
    sync_dir = -1;
    have_vetted = false;
    asked_elsewhere = false;
    watching = false;
    watched_count = 0;
    database_fd = -1;
}

int files_lstat(struct stat *st)
{
    if (dir < 0)
        return refuse();
    return sys_fstatat(dir, base, st, AT_SYMLINK_NOFOLLOW);
}

int files_lstat_wal(struct stat *st)
{
    if (dir < 0)
        return refuse();
    return companion_lstat("-wal", st);
}

int files_lstat_shm(struct stat *st)
{
    if (dir < 0)
        return refuse();
    return companion_lstat("-shm", st);
}

int files_check_companions()
{
    for (const char *suffix : COMPANION_SUFFIXES) {
        struct stat st;
        if (companion_lstat(suffix, &st) != 0) {
            if (errno == ENOENT)
                continue;
            return FILES_STAT_FAILED;
        }
        if (!plain_companion(st))
            return FILES_NOT_PLAIN;
    }
    return FILES_OK;
}

void files_set_vetted(const struct stat *vetted)
{
    have_vetted = true;
    vetted_dev = vetted->st_dev;
    vetted_ino = vetted->st_ino;
}

const char *files_database_name()
{
    return sqlite_name;
}

void files_watch_opens(bool on)
{
    if (on)
        watched_count = 0;
    watching = on;
}

bool files_opened_only_vetted()
{
    if (watched_count > WATCH_MAX)
        return false;
    int regular = 0;
    bool vetted = false;
    for (int i = 0; i < watched_count; i++) {
        struct stat st;
        // A descriptor SQLite has closed again (EBADF) is no longer the connection's.
        if (sys_fstat(watched[i], &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        regular++;
        vetted = is_vetted(st);
    }
    return regular == 1 && vetted;
}

int files_database_fd()
{
    return database_fd;
}

bool files_is_regular(int fd)
{
    struct stat st;
    return sys_fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool files_is_database_or_companion(int fd, const struct stat *database)
{
    struct stat st;
    if (dir < 0 || sys_fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (same_file(st, *database))
        return true;
    for (const char *suffix : COMPANION_SUFFIXES) {
        struct stat companion;
        if (companion_lstat(suffix, &companion) == 0 &&
            same_file(st, companion))
            return true;
    }
    return false;
}

bool files_directory_syncable()
{
    if (dir < 0)
        return false;
    if (sync_dir >= 0)
        return true;
    // As SQLite opens it to sync it: read-only, through the held descriptor. Kept for
    // SQLite's syncs of it.
    sync_dir = sys_openat(dir, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC, 0);
    return sync_dir >= 0;
}
