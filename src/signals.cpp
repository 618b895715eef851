// Signals: what the process does with each signal at each stage of a run. A handler may
// only write a line prepared in advance and end the process (outcome.cpp prepares the
// lines, deliver.cpp writes them), so what a signal gives is decided by two things kept
// here: the signal's role, and whether requests to stop are held at that moment.
//
// Owns: each signal's role (role_of), the handlers (SIGSYS's, and the one for every signal
// that would end the run, on a stack of its own), the signal mask, the holds and their
// release, and the tell between a fault and a fault's signal sent by another process. May
// not touch: what a line says (outcome.cpp), how it is written (deliver.cpp), the database
// (nothing is rolled back here: a signal leaves what a crash leaves, and SQLite's next
// connection recovers from it). It makes the signal calls itself, through the kernel's
// rt_sigaction, rt_sigprocmask and tgkill: the C libraries refuse to name the signals
// they reserve for their threads, and a sandbox may refuse the calls they make first.
//
// Words of the table:
//   fault     SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP or SIGABRT raised by the kernel for
//             an instruction of the run's (si_code > 0) or by the run itself (abort()).
//             Held nowhere but where the table says: the kernel forces a blocked fault
//             to its default action, which kills without a line.
//   request   any other signal whose default ends the process (SIGTERM, SIGINT, SIGHUP,
//             SIGQUIT, timers and limits, SIGPWR, the real-time signals), and a fault's
//             signal another process sent (si_code <= 0: kill, tgkill, sigqueue).
//   line      the failed line the stage prepared (prepare_fault_failed), sqlite_rc 11
//             after SIGSEGV, 10 after SIGBUS, 2 after SIGILL, SIGFPE, SIGTRAP or SIGABRT,
//             9 after a request; exit status 1.
// Always: SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE and SIGXFSZ ignored; SIGSYS from a seccomp
// filter turns the refused call into a failed one (from signals_init() on); SIGKILL and
// SIGSTOP beyond any program.
//
// The lifecycle of a run, one row per stage; "from" is where in the code the stage begins
// (tests/man_page_test.sh checks that each is there, and the held and answered signals
// against role_of() and the masks below):
//
// | stage                     | from                                        | held                             | answered with                               |
// |---------------------------|---------------------------------------------|----------------------------------|---------------------------------------------|
// | before the handlers       | exec                                        | what the caller blocked          | nothing: the default action, no line        |
// | the path walk             | signals.cpp: kernel_sigprocmask(SIG_BLOCK,  | requests; faults but SIGSEGV,    | SIGSEGV, SIGBUS: the line, open_failed      |
// |                           |                                             | SIGBUS (a real one: no line)     |                                             |
// | after vetting             | vet.cpp: release_signals();                 | none                             | requests, faults: the line, open_failed     |
// | under the write lock      | clear.cpp: prepare_fault_failed("begin_     | none                             | requests, faults: the line, begin_failed    |
// |                           |                                             |                                  | to table_not_empty; with no table, the      |
// |                           |                                             |                                  | table_absent line, exit 0                   |
// | from COMMIT               | clear.cpp: hold_stop_signals();             | requests: the run's line answers | faults: the line, commit_failed; once       |
// |                           |                                             | them                             | COMMIT succeeded, the cleared line, exit 0  |
// | while the line is written | outcome.cpp: published = -1;                | requests: the line answers them  | faults: no line (the signal's default), so  |
// |                           |                                             |                                  | that no second line follows a torn first    |
// | after it                  | outcome.cpp: write_outcome(line,            | requests, dropped at the exit    | faults: the signal's default                |
//
// The path walk is held only where standard output or error is a regular file, which
// could be the database: the line must not go into it. Where neither is (a pipe, a
// terminal, a socket: the usual case), release_signals() comes before the walk, and a
// request during a stalled walk (a FUSE mount) is answered at once.
//
// Requests are held by the mask, except a fault's signal sent by another process: the
// same signal from the kernel must reach its handler at once, so it cannot be blocked.
// Its handler tells the two apart by si_code and the sender's process and, while
// requests are held, notes it and returns. Held requests are answered as the hold ends: the path walk's by
// release_signals(), which answers a noted one as its handler would have; the one from
// COMMIT by the run's own line, since that hold lasts until the exit, where a blocked
// request is dropped unseen and a noted one simply forgotten.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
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
//   ignored it (the kernel kills for an ignored fault anyway). Sent by another process,
//   the same signal is a request to stop (on_fatal_signal()).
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
//   with its own handler, SIGPIPE and SIGXFSZ ignored in signals_init()).
enum SignalRole { LEAVE, FAULT, STOP, NO_STOP };

// SIGSEGV and SIGBUS: faults, but left to the sanitizers in their builds, which report
// them with the stack that led there.
#ifdef TRC_SANITIZED
const SignalRole MEMORY_FAULT = LEAVE;
#else
const SignalRole MEMORY_FAULT = FAULT;
#endif

SignalRole role_of(int sig)
{
    switch (sig) {
    case SIGSEGV:
    case SIGBUS: return MEMORY_FAULT;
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

// Whether requests are held now: from the first instruction of signals_init() until
// release_signals(), and from hold_stop_signals() to the exit. The mask holds the STOP
// role; this flag is what the handler asks for a fault's signal another process sent.
volatile sig_atomic_t requests_held = 1;
// A fault's signal another process sent while requests were held, to be answered by
// release_signals(); 0 for none.
volatile sig_atomic_t held_request = 0;

// A fault's signal is a request when another process sent it: kill, tgkill and sigqueue
// give si_code <= 0, the kernel's own report of a faulting instruction a positive one.
// abort() raises SIGABRT with tgkill too, so one from the run's own process stays a fault:
// the C library ends that way a process whose heap it found damaged.
bool sent_by_another_process(const siginfo_t *info)
{
    return info->si_code <= 0 && info->si_pid != static_cast<pid_t>(syscall(SYS_getpid));
}

// Ends the run with the line prepared for sig, as a request or as a fault. Without one
// (no stage has begun, or the line is out), the signal's default action ends the process
// as it would have. Called with every signal the handler handles blocked.
void end_with_line(int sig, bool request)
{
    unsigned long len = 0;
    int status = 1;
    const char *line = prepared_line(sig, request, &len, &status);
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

// A signal the run cannot go on from, or a request to stop. A fault's signal that another
// process sent while requests are held is noted and left to wait (see the opening
// comment); returning is safe, since no instruction of the run's faulted.
void on_fatal_signal(int sig, siginfo_t *info, void *)
{
    bool request = role_of(sig) != FAULT || sent_by_another_process(info);
    if (request && role_of(sig) == FAULT && requests_held) {
        held_request = sig;
        return;
    }
    end_with_line(sig, request);
}

// Installs the handlers. Made through the kernel's call, with the return path (the
// restorer) the C library gave SIGSYS's handler just before, so the signals the library
// reserves are handled too; only on_sigsys and on_fatal_signal for a held request return,
// and both run with the restorer of an SA_SIGINFO handler.
int catch_fatal_signals()
{
    kernel_sigaction sys;
    if (kernel_sigaction_of(SIGSYS, nullptr, &sys) != 0)
        return SQLITE_ERROR;
    kernel_sigaction fatal;
    memset(&fatal, 0, sizeof fatal);
    fatal.handler = reinterpret_cast<unsigned long>(on_fatal_signal);
    // SA_SIGINFO: the handler reads si_code and si_pid to tell a fault from a request.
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

}  // namespace

int signals_init()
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
    // to stop, these are not held until the vetting is done; one another process sends
    // meanwhile is held by its handler. (A sandbox that refuses the call refuses every
    // hold too: the run then goes on without.)
    if (kernel_sigprocmask(SIG_UNBLOCK, bit(SIGSEGV) | bit(SIGBUS)) != 0 && errno != ENOSYS)
        return SQLITE_ERROR;
    return SQLITE_OK;
}

void release_signals()
{
    requests_held = 0;
    kernel_sigprocmask(SIG_UNBLOCK, signals_of(FAULT) | signals_of(STOP));
    // Read after the flag is cleared: a request that comes later is answered by its handler.
    int sig = held_request;
    if (sig != 0) {
        kernel_sigprocmask(SIG_BLOCK, signals_of(FAULT) | signals_of(STOP));
        end_with_line(sig, true);
    }
}

void hold_stop_signals()
{
    requests_held = 1;
    kernel_sigprocmask(SIG_BLOCK, signals_of(STOP));
}
