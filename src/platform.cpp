// Platform glue: which system calls the tool and SQLite make, and what the process does
// with the signals that ordinary I/O trouble or a sandbox can send. Everything that
// differs between C libraries, kernels and processors lives here; the stages don't see it.
//
// Why this exists: on Android 8 and later a process started by an app runs under the
// app's seccomp filter, and a call outside its list kills the process with SIGSYS before
// it can print its line. C libraries reach the kernel through calls that filter refuses
// (musl's stat family tries statx first on 32-bit ARM; on x86_64 its open, stat, lstat,
// unlink and readlink use the old calls), so the tool makes its own calls here, through
// the ones Android has always allowed, and hands the same functions to SQLite's default
// unix file layer through its documented xSetSystemCall method. That replaces calls of
// the default layer; no new file layer is registered.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <ucontext.h>
#include <unistd.h>

#include "task_record_clear.h"

#ifndef SYS_SECCOMP
#define SYS_SECCOMP 1  // si_code of a SIGSYS raised by a seccomp filter (SECCOMP_RET_TRAP)
#endif

const char *const COMPANION_SUFFIXES[COMPANION_COUNT] = {"-journal", "-wal", "-shm"};

namespace {

// The kernel's own status record and the calls that fill it, per processor. Its layout
// is the kernel's ABI, not the C library's struct stat, so it is copied field by field.
#if defined(__arm__)
// 32-bit ARM: stat64, 64-bit sizes and inode numbers whatever the C library's off_t.
struct kernel_stat {
    unsigned long long dev;
    unsigned char pad0[4];
    unsigned long ino_truncated;
    unsigned int mode;
    unsigned int nlink;
    unsigned long uid;
    unsigned long gid;
    unsigned long long rdev;
    unsigned char pad3[4];
    long long size;
    unsigned long blksize;
    unsigned long long blocks;
    unsigned long atime, atime_nsec;
    unsigned long mtime, mtime_nsec;
    unsigned long ctime, ctime_nsec;
    unsigned long long ino;
};
static_assert(sizeof(kernel_stat) == 104, "ARM EABI struct stat64");
const long NR_FSTATAT = SYS_fstatat64;
const long NR_FSTAT = SYS_fstat64;
#elif defined(__aarch64__)
struct kernel_stat {
    unsigned long dev;
    unsigned long ino;
    unsigned int mode;
    unsigned int nlink;
    unsigned int uid;
    unsigned int gid;
    unsigned long rdev;
    unsigned long pad1;
    long size;
    int blksize;
    int pad2;
    long blocks;
    long atime;
    unsigned long atime_nsec;
    long mtime;
    unsigned long mtime_nsec;
    long ctime;
    unsigned long ctime_nsec;
    unsigned int unused[2];
};
static_assert(sizeof(kernel_stat) == 128, "arm64 struct stat");
const long NR_FSTATAT = SYS_newfstatat;
const long NR_FSTAT = SYS_fstat;
#elif defined(__x86_64__)
struct kernel_stat {
    unsigned long dev;
    unsigned long ino;
    unsigned long nlink;
    unsigned int mode;
    unsigned int uid;
    unsigned int gid;
    unsigned int pad0;
    unsigned long rdev;
    long size;
    long blksize;
    long blocks;
    unsigned long atime, atime_nsec;
    unsigned long mtime, mtime_nsec;
    unsigned long ctime, ctime_nsec;
    long unused[3];
};
static_assert(sizeof(kernel_stat) == 144, "x86_64 struct stat");
const long NR_FSTATAT = SYS_newfstatat;
const long NR_FSTAT = SYS_fstat;
#else
#error "no system-call glue for this processor"
#endif

void copy_stat(const kernel_stat &k, struct stat *st)
{
    memset(st, 0, sizeof *st);
    st->st_dev = k.dev;
    st->st_ino = k.ino;
    st->st_mode = k.mode;
    st->st_nlink = k.nlink;
    st->st_uid = k.uid;
    st->st_gid = k.gid;
    st->st_rdev = k.rdev;
    st->st_size = k.size;
    st->st_blksize = k.blksize;
    st->st_blocks = k.blocks;
    st->st_atim.tv_sec = k.atime;
    st->st_atim.tv_nsec = k.atime_nsec;
    st->st_mtim.tv_sec = k.mtime;
    st->st_mtim.tv_nsec = k.mtime_nsec;
    st->st_ctim.tv_sec = k.ctime;
    st->st_ctim.tv_nsec = k.ctime_nsec;
}

int stat_at(const char *path, struct stat *st, int flags)
{
    kernel_stat k;
    if (syscall(NR_FSTATAT, AT_FDCWD, path, &k, flags) != 0)
        return -1;
    copy_stat(k, st);
    return 0;
}

int sys_stat(const char *path, struct stat *st)
{
    return stat_at(path, st, 0);
}

int sys_lstat(const char *path, struct stat *st)
{
    return stat_at(path, st, AT_SYMLINK_NOFOLLOW);
}

int sys_fstat(int fd, struct stat *st)
{
    kernel_stat k;
    if (syscall(NR_FSTAT, fd, &k) != 0)
        return -1;
    copy_stat(k, st);
    return 0;
}

int sys_access(const char *path, int mode)
{
    return static_cast<int>(syscall(SYS_faccessat, AT_FDCWD, path, mode));
}

int sys_unlink(const char *path)
{
    return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

int sys_rmdir(const char *path)
{
    return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR));
}

int sys_mkdir(const char *path, mode_t mode)
{
    return static_cast<int>(syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}

ssize_t sys_readlink(const char *path, char *buf, size_t size)
{
    return syscall(SYS_readlinkat, AT_FDCWD, path, buf, size);
}

// The database file as vetted: the one regular file SQLite may open that has other names.
bool have_vetted;
dev_t vetted_dev;
ino_t vetted_ino;

// Descriptors handed out by sys_open while a watch is on (see platform_watch_opens).
const int WATCH_MAX = 8;
bool watching;
int watched_count;
int watched[WATCH_MAX];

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

// SQLite's only use of a device: a few bytes of seed from /dev/urandom. Matched by name
// and by device number, so no other character device passes for it.
bool is_urandom(const char *path, const struct stat &st, int flags)
{
    return strcmp(path, "/dev/urandom") == 0 && S_ISCHR(st.st_mode) &&
           major(st.st_rdev) == 1 && minor(st.st_rdev) == 9 && (flags & O_ACCMODE) == O_RDONLY;
}

bool has_companion_suffix(const char *path)
{
    size_t len = strlen(path);
    for (const char *suffix : COMPANION_SUFFIXES) {
        size_t n = strlen(suffix);
        if (len >= n && strcmp(path + len - n, suffix) == 0)
            return true;
    }
    return false;
}

// A regular file SQLite may use: the vetted database, while SQLite opens the database and
// never under a journal's, WAL's or index's name; otherwise a file whose only name is the
// one just opened. A journal, WAL or
// shared-memory file hard-linked to some other file would carry SQLite's writes and
// truncations into that file, and one that is the database itself (a second name, or
// the database renamed) would have SQLite write its journal or WAL over the very pages
// it protects. The descriptor's link count alone does not show a foreign file: a link
// planted before the open and removed before the fstat() leaves a count of 1. So the
// name must still lead to the very file opened, and both must show one link; a second
// name added later shows up at that look too.
bool is_plain_file(const char *path, const struct stat &st)
{
    if (!S_ISREG(st.st_mode))
        return false;
    bool is_database = have_vetted && st.st_dev == vetted_dev && st.st_ino == vetted_ino;
    if (is_database)
        return watching || !has_companion_suffix(path);
    // No name left at all (another connection has just deleted its journal): writes to
    // it can reach no other file. A count seen as 0 below means the same.
    if (st.st_nlink == 0)
        return true;
    struct stat named;
    return st.st_nlink == 1 && sys_lstat(path, &named) == 0 && S_ISREG(named.st_mode) &&
           named.st_dev == st.st_dev && named.st_ino == st.st_ino && named.st_nlink <= 1;
}

// Every file SQLite opens for the connection (database, journal, WAL, shared memory, the
// directory it syncs) comes through here. The open neither follows a final symbolic link
// nor blocks (a FIFO or a device would wait for a peer or act on being opened), and what
// was opened decides: a plain regular file; a directory only read-only, which is how
// SQLite opens one to sync it; the random source. Anything else is closed unread and the
// open fails, which SQLite reports as SQLITE_CANTOPEN.
int sys_open(const char *path, int flags, int mode)
{
    int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
    if (fd < 0)
        return -1;
    struct stat st;
    bool plain = false;
    if (sys_fstat(fd, &st) == 0) {
        plain = is_plain_file(path, st) ||
                (S_ISDIR(st.st_mode) && (flags & (O_ACCMODE | O_CREAT)) == O_RDONLY) ||
                is_urandom(path, st, flags);
    }
    // O_NONBLOCK was only for the open itself; SQLite expects ordinary blocking I/O.
    if (plain && (flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        plain = false;
    if (!plain) {
        syscall(SYS_close, fd);
        errno = EPERM;
        return -1;
    }
    note_opened(fd);
    return fd;
}

struct Replacement {
    const char *name;
    sqlite3_syscall_ptr call;
};

// Every call of SQLite's unix layer that reaches the kernel by path or through the stat
// family. The others (read, pread64, pwrite64, fcntl, ftruncate, fsync, mmap, ...) make
// allowed calls on every C library we build with.
const Replacement REPLACEMENTS[] = {
    {"open", reinterpret_cast<sqlite3_syscall_ptr>(sys_open)},
    {"access", reinterpret_cast<sqlite3_syscall_ptr>(sys_access)},
    {"stat", reinterpret_cast<sqlite3_syscall_ptr>(sys_stat)},
    {"fstat", reinterpret_cast<sqlite3_syscall_ptr>(sys_fstat)},
    {"lstat", reinterpret_cast<sqlite3_syscall_ptr>(sys_lstat)},
    {"unlink", reinterpret_cast<sqlite3_syscall_ptr>(sys_unlink)},
    {"mkdir", reinterpret_cast<sqlite3_syscall_ptr>(sys_mkdir)},
    {"rmdir", reinterpret_cast<sqlite3_syscall_ptr>(sys_rmdir)},
    {"readlink", reinterpret_cast<sqlite3_syscall_ptr>(sys_readlink)},
};

// A call the sandbox refuses with SECCOMP_RET_TRAP has not run when SIGSYS arrives; its
// result register is set to -ENOSYS, so the caller sees an ordinary failed call and the
// run ends with its failed line instead of a silent death.
void on_sigsys(int, siginfo_t *info, void *context)
{
    if (info->si_code != SYS_SECCOMP)
        return;
    ucontext_t *uc = static_cast<ucontext_t *>(context);
#if defined(__arm__)
    uc->uc_mcontext.arm_r0 = static_cast<unsigned long>(-ENOSYS);
#elif defined(__aarch64__)
    uc->uc_mcontext.regs[0] = static_cast<unsigned long long>(-ENOSYS);
#elif defined(__x86_64__)
    uc->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
#endif
}

}  // namespace

int platform_init()
{
    // The SIGSYS handler first: from here on no refused call can kill the run silently.
    struct sigaction sys;
    memset(&sys, 0, sizeof sys);
    sys.sa_sigaction = on_sigsys;
    sys.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &sys, nullptr) != 0)
        return SQLITE_ERROR;

    // A file-size limit (SIGXFSZ) and a reader that has gone away (SIGPIPE) would kill the
    // run without a line; ignored, they arrive as EFBIG and EPIPE, which SQLite reports as
    // I/O errors and the outcome line's write simply loses.
    struct sigaction ign;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    if (sigaction(SIGXFSZ, &ign, nullptr) != 0 || sigaction(SIGPIPE, &ign, nullptr) != 0)
        return SQLITE_ERROR;

    // Descriptors 0-2 closed by whoever started us would be handed to the database or a
    // journal, and the outcome line would be written into it; fill them with /dev/null.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
            syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR) < 0)
            return SQLITE_CANTOPEN;
    }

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

int platform_lstat(const char *path, struct stat *st)
{
    return sys_lstat(path, st);
}

void platform_set_vetted(const struct stat *vetted)
{
    have_vetted = true;
    vetted_dev = vetted->st_dev;
    vetted_ino = vetted->st_ino;
}

void platform_watch_opens(bool on)
{
    if (on)
        watched_count = 0;
    watching = on;
}

bool platform_opened_only(const struct stat *vetted)
{
    if (watched_count > WATCH_MAX)
        return false;
    int regular = 0;
    bool same = false;
    for (int i = 0; i < watched_count; i++) {
        struct stat st;
        // A descriptor SQLite has closed again (EBADF) is no longer the connection's.
        if (sys_fstat(watched[i], &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        regular++;
        same = st.st_dev == vetted->st_dev && st.st_ino == vetted->st_ino;
    }
    return regular == 1 && same;
}
