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
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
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
static_assert(SYS_nanosleep == 162, "ARM EABI nanosleep with a 32-bit timespec");
#elif defined(__i386__)
static_assert(NR_CLOCK_GETTIME == 265, "i386 clock_gettime with a 32-bit timespec");
static_assert(SYS_ppoll == 309, "i386 ppoll with a 32-bit timespec");
static_assert(SYS_nanosleep == 162, "i386 nanosleep with a 32-bit timespec");
#endif
const long NR_NANOSLEEP = SYS_nanosleep;

// How long the outcome line may wait for room in standard output (a pipe nobody reads),
// and the step of that wait where ppoll cannot be asked (a descriptor limit of 0, a filter
// that refuses it).
const int OUTCOME_WAIT_MS = 5000;
const int OUTCOME_STEP_MS = 10;

// Signal masks as the kernel takes them (rt_sigprocmask, rt_sigaction): 64 bits, bit
// sig - 1, in unsigned longs on every processor here. The C libraries refuse to name the
// signals they reserve for their threads (glibc 32-33, musl 32-34), which this
// single-threaded tool never uses; their default still ends the process, so the run
// handles them through the kernel's calls directly.
typedef unsigned long long signal_bits;
const int LAST_SIGNAL = 64;
const unsigned long KERNEL_SIGSET_BYTES = 8;
// The handler is kept as a number: SIG_DFL (0), SIG_IGN (1) or a function's address.
struct kernel_sigaction {
    unsigned long handler;
    unsigned long flags;
    void (*restorer)();
    unsigned long mask[KERNEL_SIGSET_BYTES / sizeof(unsigned long)];
};
#ifndef SA_RESTORER
#define SA_RESTORER 0x04000000
#endif
const unsigned long KERNEL_SA_RESTORER = SA_RESTORER;
const unsigned long KERNEL_SIG_DFL = 0;
const unsigned long KERNEL_SIG_IGN = 1;

signal_bits bit(int sig)
{
    return 1ULL << (sig - 1);
}

// What the run does with each signal:
// - FAULT: the run cannot go on (SIGSEGV, SIGBUS, an illegal instruction, an arithmetic
//   trap, a breakpoint, abort()); it ends with the prepared line, even where the caller
//   ignored it (the kernel kills for an ignored fault anyway).
// - STOP: every other signal whose default would end the process: requests to stop, timers
//   and limits a caller armed, power-failure and real-time signals (Android's debugger asks
//   a process for a backtrace with one). Ends the run with the prepared line, unless the
//   caller ignored it (nohup).
// - NO_STOP: SIGTSTP, SIGTTIN and SIGTTOU would stop the process, with the write lock
//   held if it came mid-transaction, and the application's writers would wait until
//   someone continued it. Ignored instead: the run is bounded and ends by itself within
//   seconds, and ending it would throw away work the caller only meant to pause. (A
//   background write to a terminal with tostop set then goes through.)
// - the rest: left as they are (SIGKILL, SIGSTOP, the ones ignored by default, SIGSYS
//   with its own handler, SIGPIPE and SIGXFSZ ignored in platform_init()).
enum SignalRole { LEAVE, FAULT, STOP, NO_STOP };

SignalRole role_of(int sig)
{
    switch (sig) {
    case SIGSEGV:
    case SIGBUS:
#ifdef TRC_SANITIZED
        return LEAVE;  // the sanitizers report these with the stack that led there
#endif
    case SIGILL:
    case SIGFPE:
    case SIGTRAP:
    case SIGABRT: return FAULT;
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU: return NO_STOP;
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGSYS:
    case SIGPIPE:
    case SIGXFSZ: return LEAVE;
    default: return STOP;
    }
}

signal_bits signals_of(SignalRole role)
{
    signal_bits set = 0;
    for (int sig = 1; sig <= LAST_SIGNAL; sig++)
        if (role_of(sig) == role)
            set |= bit(sig);
    return set;
}

int kernel_sigprocmask(int how, signal_bits set)
{
    unsigned long words[KERNEL_SIGSET_BYTES / sizeof(unsigned long)];
    memcpy(words, &set, sizeof words);
    return static_cast<int>(syscall(SYS_rt_sigprocmask, how, words, nullptr, KERNEL_SIGSET_BYTES));
}

int kernel_sigaction_of(int sig, const kernel_sigaction *act, kernel_sigaction *was)
{
    return static_cast<int>(syscall(SYS_rt_sigaction, sig, act, was, KERNEL_SIGSET_BYTES));
}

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
        kernel_sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        kernel_sigaction_of(sig, &dfl, nullptr);  // KERNEL_SIG_DFL
        kernel_sigprocmask(SIG_UNBLOCK, bit(sig));
        syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), sig);
        syscall(SYS_exit_group, 128 + sig);  // a signal that did not end the process
    }
    write_outcome(line, len);
    syscall(SYS_exit_group, status);
}

// Installs the handlers. Made through the kernel's call, with the return path (the
// restorer) the C library gave SIGSYS's handler just before, so the signals the library
// reserves are handled too; no handler but on_sigsys returns, so nothing else depends on it.
int catch_fatal_signals()
{
    kernel_sigaction sys;
    if (kernel_sigaction_of(SIGSYS, nullptr, &sys) != 0)
        return SQLITE_ERROR;
    kernel_sigaction fatal;
    memset(&fatal, 0, sizeof fatal);
    fatal.handler = reinterpret_cast<unsigned long>(on_fatal_signal);
    fatal.flags = SA_SIGINFO | SA_ONSTACK | (sys.flags & KERNEL_SA_RESTORER);
    fatal.restorer = sys.restorer;
    // One handler at a time, one line: every signal it handles waits while it writes (a
    // fault raised meanwhile is fatal at once, as the kernel does for a blocked one).
    signal_bits handled = signals_of(FAULT) | signals_of(STOP);
    memcpy(fatal.mask, &handled, sizeof fatal.mask);
    kernel_sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.handler = KERNEL_SIG_IGN;
    ignore.flags = sys.flags & KERNEL_SA_RESTORER;
    ignore.restorer = sys.restorer;

#ifndef TRC_SANITIZED
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = fault_stack;
    ss.ss_size = sizeof fault_stack;
    if (sigaltstack(&ss, nullptr) != 0)
        return SQLITE_ERROR;
#endif
    for (int sig = 1; sig <= LAST_SIGNAL; sig++) {
        SignalRole role = role_of(sig);
        if (role == LEAVE)
            continue;
        // Only signals at their default action, faults also when ignored: one the caller
        // had ignored (nohup) stays ignored, and one a program running the stages in
        // process handles (a fuzzer's timers, a sanitizer's reports) keeps its handler.
        kernel_sigaction was;
        if (kernel_sigaction_of(sig, nullptr, &was) != 0) {
            if (sig >= 32)
                continue;  // an emulator may keep a real-time signal for itself
            return SQLITE_ERROR;
        }
        bool at_default = was.handler == KERNEL_SIG_DFL || was.handler == fatal.handler;
        if (!at_default && !(role == FAULT && was.handler == KERNEL_SIG_IGN))
            continue;
        if (kernel_sigaction_of(sig, role == NO_STOP ? &ignore : &fatal, nullptr) != 0 &&
            sig < 32)
            return SQLITE_ERROR;
    }
    return SQLITE_OK;
}

// The line's write: never one that can block. A pipe is written with vmsplice() and
// SPLICE_F_NONBLOCK, which does not wait whatever the file description's flags (the
// caller's, shared with whoever else holds the pipe, are left alone); a socket with
// MSG_DONTWAIT; a terminal or other device (/dev/kmsg, /dev/full) with write() once poll
// says there is room; a file with write(). vmsplice() hands the pipe the page the line lies in rather than a copy, so the
// line is first copied into a page of its own that nothing writes again: a run writes
// one line.
enum OutputKind { OUTPUT_OTHER, OUTPUT_PIPE, OUTPUT_SOCKET, OUTPUT_DEVICE };
alignas(4096) char spliced_line[4096];

// A socket is written without waiting and without SIGPIPE. On 32-bit x86 the socket
// calls go through socketcall(): the direct ones came with Linux 4.3, and Android's x86
// app filter allows only socketcall.
long send_without_waiting(const char *line, unsigned long len)
{
    const unsigned long flags = MSG_DONTWAIT | MSG_NOSIGNAL;
#if defined(__i386__)
    const int SOCKETCALL_SENDTO = 11;  // SYS_SENDTO of <linux/net.h>
    unsigned long args[6] = {STDOUT_FILENO, reinterpret_cast<unsigned long>(line), len, flags, 0, 0};
    return syscall(SYS_socketcall, SOCKETCALL_SENDTO, args);
#else
    return syscall(SYS_sendto, STDOUT_FILENO, line, len, flags, nullptr, 0);
#endif
}

// Whether a write of one line (at most a page) to the pipe on standard output finds a
// free buffer, and so cannot block, judged without poll: each buffer in use holds at least
// one unread byte, so fewer unread bytes than the pipe has buffers leaves one free. False
// where either question is refused.
bool pipe_surely_has_room()
{
    int unread = 0;
    long size = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    long page = sysconf(_SC_PAGESIZE);
    if (size <= 0 || page <= 0 || ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0)
        return false;
    return unread >= 0 && unread < size / page;
}

long write_without_waiting(OutputKind kind, const char *line, unsigned long len)
{
    if (kind == OUTPUT_PIPE) {
        struct iovec part = {const_cast<char *>(line), len};
        long n = syscall(SYS_vmsplice, STDOUT_FILENO, &part, 1, SPLICE_F_NONBLOCK);
        if (n >= 0 || errno == EAGAIN || errno == EINTR || errno == EPIPE)
            return n;
        // vmsplice() refused (a filter, an emulator without it): ask poll for room first,
        // as before it; where poll is refused too, write only when room is certain.
        struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
        kernel_timespec now = {0, 0};
        long ready = syscall(SYS_ppoll, &out, 1, &now, nullptr, 0);
        if (ready == 0 || (ready < 0 && !pipe_surely_has_room())) {
            errno = EAGAIN;
            return -1;
        }
    }
    if (kind == OUTPUT_SOCKET)
        return send_without_waiting(line, len);
    // A terminal nobody reads (its buffer full) or whose output is stopped (^S) would hold
    // a write for ever, and its file description's flags are the caller's: poll is asked
    // for room first. Where poll is refused the line is written as before.
    if (kind == OUTPUT_DEVICE) {
        struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
        kernel_timespec now = {0, 0};
        if (syscall(SYS_ppoll, &out, 1, &now, nullptr, 0) == 0) {
            errno = EAGAIN;
            return -1;
        }
    }
    return syscall(SYS_write, STDOUT_FILENO, line, len);
}

// Waits up to left_ms for room in standard output: ppoll, or where it cannot be asked, a
// short sleep before the next try.
void wait_for_room(long long left_ms, bool *can_poll)
{
    if (*can_poll) {
        struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
        kernel_timespec wait = {static_cast<long>(left_ms / 1000),
                                static_cast<long>(left_ms % 1000) * 1000000};
        long ready = syscall(SYS_ppoll, &out, 1, &wait, nullptr, 0);
        if (ready >= 0 || errno == EINTR)
            return;
        *can_poll = false;
    }
    kernel_timespec step = {0, OUTCOME_STEP_MS * 1000000L};
    syscall(NR_NANOSLEEP, &step, nullptr);
}

}  // namespace

int platform_init()
{
    // The SIGSYS handler first: from here on no refused call can kill the run silently. It
    // is installed through the kernel's call, with the return path (the restorer) the C
    // library gives the default action: the library's sigaction() may make a call of its
    // own before it installs a handler (musl unblocks its reserved signals with
    // rt_sigprocmask), which a sandbox refusing that call would answer with a SIGSYS
    // nobody handles yet. A caller that blocked SIGSYS would have the kernel kill for a
    // trapped call anyway, so an unblocking the sandbox refused (ENOSYS) means it was not
    // blocked.
    // SA_SIGINFO: the libraries pick the restorer by it, and on 32-bit ARM and x86 the
    // other one returns from a frame of the other layout.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    dfl.sa_flags = SA_SIGINFO;
    kernel_sigaction sys;
    if (sigaction(SIGSYS, &dfl, nullptr) != 0 || kernel_sigaction_of(SIGSYS, nullptr, &sys) != 0)
        return SQLITE_ERROR;
    sys.handler = reinterpret_cast<unsigned long>(on_sigsys);
    sys.flags = SA_SIGINFO | (sys.flags & KERNEL_SA_RESTORER);
    memset(sys.mask, 0, sizeof sys.mask);
    if (kernel_sigaction_of(SIGSYS, &sys, nullptr) != 0 ||
        (kernel_sigprocmask(SIG_UNBLOCK, bit(SIGSYS)) != 0 && errno != ENOSYS))
        return SQLITE_ERROR;

    // Then every signal the run answers with a line waits, whether it arrived before exec
    // or comes now: until the handlers are in place, and then until the run knows standard
    // output is not the database (release_signals()).
    kernel_sigprocmask(SIG_BLOCK, signals_of(FAULT) | signals_of(STOP));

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

    // The signal mask is inherited across exec, and a SIGSEGV or SIGBUS the kernel raises
    // for the access that caused it while blocked is not delivered: the kernel restores
    // the default action and the process dies without its line. So, unlike the requests
    // to stop, these are not held until the vetting is done. (A sandbox that refuses the
    // call refuses every hold too: the run then goes on without.)
    if (kernel_sigprocmask(SIG_UNBLOCK, bit(SIGSEGV) | bit(SIGBUS)) != 0 && errno != ENOSYS)
        return SQLITE_ERROR;

    // Descriptors 0-2 closed by whoever started us would be handed to the database or a
    // journal, and the outcome line would be written into it; fill them with /dev/null.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
            syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR) < 0)
            return SQLITE_CANTOPEN;
    }

    return SQLITE_OK;
}

void release_signals()
{
    kernel_sigprocmask(SIG_UNBLOCK, signals_of(FAULT) | signals_of(STOP));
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

void hold_stop_signals()
{
    kernel_sigprocmask(SIG_BLOCK, signals_of(STOP));
}

void write_outcome(const char *line, unsigned long len)
{
    struct stat st;
    OutputKind kind = OUTPUT_OTHER;
    if (sys_fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode))
        kind = OUTPUT_PIPE;
    else if (sys_fstat(STDOUT_FILENO, &st) == 0 && S_ISSOCK(st.st_mode))
        kind = OUTPUT_SOCKET;
    else if (sys_fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode))
        kind = OUTPUT_DEVICE;
    if (kind == OUTPUT_PIPE && len <= sizeof spliced_line) {
        memcpy(spliced_line, line, len);
        line = spliced_line;
    } else if (kind == OUTPUT_PIPE) {
        return;  // no line is this long
    }
    // The wait is bounded on the monotonic clock and, should that fail, in tries.
    long long end = sys_monotonic_ms() + OUTCOME_WAIT_MS;
    bool can_poll = true;
    for (int tries = 0; len > 0 && tries < OUTCOME_WAIT_MS / OUTCOME_STEP_MS * 4; tries++) {
        long long left = end - sys_monotonic_ms();
        if (left <= 0)
            return;
        long n = write_without_waiting(kind, line, len);
        if (n < 0 && errno == EAGAIN && kind != OUTPUT_OTHER) {
            wait_for_room(left, &can_poll);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        line += n;
        len -= static_cast<unsigned long>(n);
    }
}
