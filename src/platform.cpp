// Kernel glue: the system calls the tool and SQLite make, and the kernel's layouts they
// take, per processor. Everything that differs between C libraries, kernels and processors
// in a call's number or its record lives here; the other rooms call these functions and
// never syscall() themselves, with one exception: the signals room (signals.cpp) makes the
// signal calls, whose handlers and masks only it may touch.
//
// Owns: the status record per processor, the *at calls, the monotonic clock, the calls
// the line's delivery makes (vmsplice, send, ppoll, write, nanosleep), and the filling of
// descriptors 0-2 at start-up. May not touch: signal dispositions and masks (signals.cpp),
// which files may be touched and where (files.cpp), what is written (outcome.cpp,
// deliver.cpp).
//
// Why this exists: on Android 8 and later a process started by an app runs under the
// app's seccomp filter, and a call outside its list kills the process with SIGSYS before
// it can print its line. C libraries reach the kernel through calls that filter refuses
// (musl's stat family tries statx first on 32-bit ARM and x86; on x86_64 its open, stat,
// lstat, unlink and readlink use the old calls), so the tool makes its calls here, through
// the *at calls Android has always allowed and Linux 3.4 already has.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "task_record_clear.h"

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
#elif defined(__i386__)
// 32-bit x86: stat64 as on 32-bit ARM, but with 64-bit fields aligned to 4 bytes, so no
// padding before size and blocks (96 bytes).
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
static_assert(sizeof(kernel_stat) == 96, "i386 struct stat64");
static_assert(offsetof(kernel_stat, size) == 44 && offsetof(kernel_stat, ino) == 88,
              "i386 struct stat64 layout");
const long NR_FSTATAT = SYS_fstatat64;
const long NR_FSTAT = SYS_fstat64;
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

// The kernel's own timespec for clock_gettime: two longs on every processor here. On
// 32-bit ARM and x86 musl's clock_gettime() tries clock_gettime64 (Linux 5.1, on no app
// filter's list) first; the original call is on every list and in every kernel since 2.6.
struct kernel_timespec {
    long sec;
    long nsec;
};
// musl for 32-bit ARM and x86 names the original call after its 32-bit timespec. ppoll
// takes the same timespec (musl would try ppoll_time64 first).
#if defined(SYS_clock_gettime32)
const long NR_CLOCK_GETTIME = SYS_clock_gettime32;
#else
const long NR_CLOCK_GETTIME = SYS_clock_gettime;
#endif
#if defined(__arm__)
static_assert(NR_CLOCK_GETTIME == 263, "ARM EABI clock_gettime with a 32-bit timespec");
static_assert(SYS_ppoll == 336, "ARM EABI ppoll with a 32-bit timespec");
static_assert(SYS_nanosleep == 162, "ARM EABI nanosleep with a 32-bit timespec");
#elif defined(__i386__)
static_assert(NR_CLOCK_GETTIME == 265, "i386 clock_gettime with a 32-bit timespec");
static_assert(SYS_ppoll == 309, "i386 ppoll with a 32-bit timespec");
static_assert(SYS_nanosleep == 162, "i386 nanosleep with a 32-bit timespec");
#endif
const long NR_NANOSLEEP = SYS_nanosleep;

}  // namespace

int platform_init()
{
    // Descriptors 0-2 closed by whoever started us would be handed to the database or a
    // journal, and the outcome line would be written into it; fill them with /dev/null.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
            syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR) < 0)
            return SQLITE_CANTOPEN;
    }
    return SQLITE_OK;
}

int sys_openat(int dir, const char *name, int flags, int mode)
{
    return static_cast<int>(syscall(SYS_openat, dir, name, flags, mode));
}

int sys_close(int fd)
{
    return static_cast<int>(syscall(SYS_close, fd));
}

int sys_fstatat(int dir, const char *name, struct stat *st, int flags)
{
    kernel_stat k;
    if (syscall(NR_FSTATAT, dir, name, &k, flags) != 0)
        return -1;
    copy_stat(k, st);
    return 0;
}

int sys_fstat(int fd, struct stat *st)
{
    kernel_stat k;
    if (syscall(NR_FSTAT, fd, &k) != 0)
        return -1;
    copy_stat(k, st);
    return 0;
}

int sys_faccessat(int dir, const char *name, int mode)
{
    return static_cast<int>(syscall(SYS_faccessat, dir, name, mode));
}

int sys_unlinkat(int dir, const char *name, int flags)
{
    return static_cast<int>(syscall(SYS_unlinkat, dir, name, flags));
}

int sys_mkdirat(int dir, const char *name, int mode)
{
    return static_cast<int>(syscall(SYS_mkdirat, dir, name, mode));
}

long sys_readlinkat(int dir, const char *name, char *buf, unsigned long size)
{
    return syscall(SYS_readlinkat, dir, name, buf, size);
}

int sys_dup(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int sys_set_status_flags(int fd, int flags)
{
    return fcntl(fd, F_SETFL, flags);
}

int sys_write_lock_elsewhere(int fd, long long start, long long len)
{
    // A query, not a lock: F_GETLK takes nothing, and SQLite's own descriptor is asked, so
    // no descriptor of the file is opened or closed (a close would drop every POSIX lock
    // the process holds on it). Asked as a read lock, it conflicts only with write locks:
    // a reader's brief hold of the same bytes on its way to SHARED is no writer.
    struct flock query;
    memset(&query, 0, sizeof query);
    query.l_type = F_RDLCK;
    query.l_whence = SEEK_SET;
    query.l_start = static_cast<off_t>(start);
    query.l_len = static_cast<off_t>(len);
    if (fcntl(fd, F_GETLK, &query) != 0)
        return -1;
    return query.l_type == F_UNLCK ? 0 : 1;
}

long long sys_monotonic_ms()
{
    kernel_timespec ts;
    if (syscall(NR_CLOCK_GETTIME, CLOCK_MONOTONIC, &ts) != 0)
        return -1;
    return static_cast<long long>(ts.sec) * 1000 + ts.nsec / 1000000;
}

long sys_write(int fd, const char *buf, unsigned long len)
{
    return syscall(SYS_write, fd, buf, len);
}

long sys_vmsplice_nonblock(int fd, const char *buf, unsigned long len)
{
    struct iovec part = {const_cast<char *>(buf), len};
    return syscall(SYS_vmsplice, fd, &part, 1, SPLICE_F_NONBLOCK);
}

// On 32-bit x86 the socket calls go through socketcall(): the direct ones came with Linux
// 4.3, and Android's x86 app filter allows only socketcall.
long sys_send_nowait(int fd, const char *buf, unsigned long len)
{
    const unsigned long flags = MSG_DONTWAIT | MSG_NOSIGNAL;
#if defined(__i386__)
    const int SOCKETCALL_SENDTO = 11;  // SYS_SENDTO of <linux/net.h>
    unsigned long args[6] = {static_cast<unsigned long>(fd), reinterpret_cast<unsigned long>(buf),
                             len, flags, 0, 0};
    return syscall(SYS_socketcall, SOCKETCALL_SENDTO, args);
#else
    return syscall(SYS_sendto, fd, buf, len, flags, nullptr, 0);
#endif
}

long sys_poll_out(int fd, long long ms)
{
    struct pollfd out = {fd, POLLOUT, 0};
    kernel_timespec wait = {static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    return syscall(SYS_ppoll, &out, 1, &wait, nullptr, 0);
}

void sys_sleep_ms(int ms)
{
    kernel_timespec step = {ms / 1000, (ms % 1000) * 1000000L};
    syscall(NR_NANOSLEEP, &step, nullptr);
}

long sys_pipe_size(int fd)
{
    return fcntl(fd, F_GETPIPE_SZ);
}

int sys_unread_bytes(int fd, int *unread)
{
    return ioctl(fd, FIONREAD, unread);
}
