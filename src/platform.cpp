// Kernel glue: the system calls the tool and SQLite make, and what the process does with
// the signals that ordinary I/O trouble or a sandbox can send. Everything that differs
// between C libraries, kernels and processors lives here; which files may be touched,
// and where, is decided in files.cpp.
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
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "task_record_clear.h"

#ifndef SYS_SECCOMP
#define SYS_SECCOMP 1  // si_code of a SIGSYS raised by a seccomp filter (SECCOMP_RET_TRAP)
#endif

// The sanitizers report SIGSEGV and SIGBUS themselves, with the stack that led there;
// their builds keep those handlers.
#if defined(__SANITIZE_ADDRESS__)
#define TRC_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRC_SANITIZED 1
#endif
#endif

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
#elif defined(__i386__)
    uc->uc_mcontext.gregs[REG_EAX] = -ENOSYS;
#elif defined(__x86_64__)
    uc->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
#endif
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
#elif defined(__i386__)
static_assert(NR_CLOCK_GETTIME == 265, "i386 clock_gettime with a 32-bit timespec");
static_assert(SYS_ppoll == 309, "i386 ppoll with a 32-bit timespec");
#endif

// How long the outcome line may wait for room in standard output (a pipe nobody reads).
const int OUTCOME_WAIT_MS = 5000;

// Requests to stop, and the other signals whose default would end the run without its
// line (a timer a caller armed before starting the tool, a CPU-time limit): the run ends
// with its line, as after a fault.
const int STOP_SIGNALS[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGALRM,
                            SIGUSR1, SIGUSR2,   SIGXCPU, SIGVTALRM, SIGPROF};

#ifndef TRC_SANITIZED
// The stack the fault handler runs on: a SIGSEGV from an exhausted stack leaves none.
alignas(16) char fault_stack[64 * 1024];
#endif

// A signal the run cannot go on from. With a line prepared for it, the handler writes that
// line and ends the process; without one (no stage has begun, or the line is out), the
// signal's default action ends the process as it would have.
void on_fatal_signal(int sig, siginfo_t *, void *)
{
    unsigned long len = 0;
    int status = 1;
    const char *line = fault_line(sig, &len, &status);
    if (line == nullptr) {
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigaction(sig, &dfl, nullptr);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
        return;
    }
    write_outcome(line, len);
    syscall(SYS_exit_group, status);
}

int catch_fatal_signals()
{
    struct sigaction fatal;
    memset(&fatal, 0, sizeof fatal);
    fatal.sa_sigaction = on_fatal_signal;
    fatal.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // One handler at a time, one line: every signal it handles waits while it writes (a
    // fault raised meanwhile is fatal at once, as the kernel does for a blocked one).
    sigemptyset(&fatal.sa_mask);
    for (int sig : STOP_SIGNALS)
        sigaddset(&fatal.sa_mask, sig);
    sigaddset(&fatal.sa_mask, SIGSEGV);
    sigaddset(&fatal.sa_mask, SIGBUS);
    // Only signals at their default action: one the caller had ignored (nohup, say) stays
    // ignored, and one a program running the stages in process handles (a fuzzer's
    // timers) stays with its handler.
    for (int sig : STOP_SIGNALS) {
        struct sigaction was;
        if (sigaction(sig, nullptr, &was) != 0)
            return SQLITE_ERROR;
        if ((was.sa_flags & SA_SIGINFO) == 0 && was.sa_handler != SIG_DFL)
            continue;
        if ((was.sa_flags & SA_SIGINFO) != 0 && was.sa_sigaction != on_fatal_signal)
            continue;
        if (sigaction(sig, &fatal, nullptr) != 0)
            return SQLITE_ERROR;
    }
#ifndef TRC_SANITIZED
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = fault_stack;
    ss.ss_size = sizeof fault_stack;
    if (sigaltstack(&ss, nullptr) != 0)
        return SQLITE_ERROR;
    if (sigaction(SIGSEGV, &fatal, nullptr) != 0 || sigaction(SIGBUS, &fatal, nullptr) != 0)
        return SQLITE_ERROR;
#endif
    return SQLITE_OK;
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

    int rc = catch_fatal_signals();
    if (rc != SQLITE_OK)
        return rc;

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

long long sys_monotonic_ms()
{
    kernel_timespec ts;
    if (syscall(NR_CLOCK_GETTIME, CLOCK_MONOTONIC, &ts) != 0)
        return -1;
    return static_cast<long long>(ts.sec) * 1000 + ts.nsec / 1000000;
}

void hold_stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : STOP_SIGNALS)
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void write_outcome(const char *line, unsigned long len)
{
    // Only a pipe or a socket can keep a writer waiting for a reader, and they report
    // room to poll; a file, a terminal or a device such as /dev/kmsg is written at once
    // (the last reports no room to poll at all).
    struct stat st;
    bool may_wait = sys_fstat(STDOUT_FILENO, &st) == 0 &&
                    (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    long long end = sys_monotonic_ms() + OUTCOME_WAIT_MS;
    while (len > 0) {
        long long left = end - sys_monotonic_ms();
        if (left <= 0)
            return;
        if (may_wait) {
            struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
            kernel_timespec wait = {static_cast<long>(left / 1000),
                                    static_cast<long>(left % 1000) * 1000000};
            long ready = syscall(SYS_ppoll, &out, 1, &wait, nullptr, 0);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0 || (out.revents & (POLLERR | POLLNVAL)) != 0)
                return;
            if (ready == 0)
                return;  // the whole time is up
        }
        long n = syscall(SYS_write, STDOUT_FILENO, line, len);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return;
        line += n;
        len -= static_cast<unsigned long>(n);
    }
}
