// The line's delivery: how the one outcome line reaches standard output without a write
// that can block. A caller that never reads its end of a pipe, another writer that fills
// it, a terminal stopped with ^S would each keep the run, and with it the caller, waiting
// for ever; the wait for room here ends after 5 s, and the run then ends with its exit
// status alone.
//
// Owns: the look at what standard output is, the non-blocking write for each kind, the
// bounded wait for room. May not touch: what the line says or when it is written
// (outcome.cpp), which signals wait meanwhile (signals.cpp); it reaches the kernel only
// through the glue (platform.cpp). Called from a signal handler too, so everything here is
// async-signal-safe: no allocation, no lock, no C library state.
//
// The line's write never changes the flags of the caller's file description, which
// others may share: a pipe is written with vmsplice() and SPLICE_F_NONBLOCK, which does
// not wait whatever those flags say; a socket with MSG_DONTWAIT; a terminal or other
// device (/dev/kmsg, /dev/full) with write() once poll says there is room; a file with
// write().
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "task_record_clear.h"

namespace {

// How long the outcome line may wait for room in standard output (a pipe nobody reads),
// and the step of that wait where ppoll cannot be asked (a descriptor limit of 0, a filter
// that refuses it).
const int OUTCOME_WAIT_MS = 5000;
const int OUTCOME_STEP_MS = 10;

enum OutputKind { OUTPUT_OTHER, OUTPUT_PIPE, OUTPUT_SOCKET, OUTPUT_DEVICE };

// vmsplice() hands the pipe the page the line lies in rather than a copy, so the line is
// first copied into a page of its own that nothing writes again: a run writes one line.
alignas(4096) char spliced_line[4096];

// What standard output is, from one look at it.
OutputKind output_kind()
{
    struct stat st;
    if (sys_fstat(STDOUT_FILENO, &st) != 0)
        return OUTPUT_OTHER;
    if (S_ISFIFO(st.st_mode))
        return OUTPUT_PIPE;
    if (S_ISSOCK(st.st_mode))
        return OUTPUT_SOCKET;
    if (S_ISCHR(st.st_mode))
        return OUTPUT_DEVICE;
    return OUTPUT_OTHER;
}

// Whether a write of one line (at most a page) to the pipe on standard output finds a
// free buffer, and so cannot block, judged without poll: each buffer in use holds at least
// one unread byte, so fewer unread bytes than the pipe has buffers leaves one free. False
// where either question is refused.
bool pipe_surely_has_room()
{
    int unread = 0;
    long size = sys_pipe_size(STDOUT_FILENO);
    long page = sysconf(_SC_PAGESIZE);
    if (size <= 0 || page <= 0 || sys_unread_bytes(STDOUT_FILENO, &unread) != 0)
        return false;
    return unread >= 0 && unread < size / page;
}

long write_without_waiting(OutputKind kind, const char *line, unsigned long len)
{
    if (kind == OUTPUT_PIPE) {
        long n = sys_vmsplice_nonblock(STDOUT_FILENO, line, len);
        if (n >= 0 || errno == EAGAIN || errno == EINTR || errno == EPIPE)
            return n;
        // vmsplice() refused (a filter, an emulator without it): ask poll for room first,
        // as before it; where poll is refused too, write only when room is certain.
        long ready = sys_poll_out(STDOUT_FILENO, 0);
        if (ready == 0 || (ready < 0 && !pipe_surely_has_room())) {
            errno = EAGAIN;
            return -1;
        }
    }
    if (kind == OUTPUT_SOCKET)
        return sys_send_nowait(STDOUT_FILENO, line, len);
    // A terminal nobody reads (its buffer full) or whose output is stopped (^S) would hold
    // a write for ever, and its file description's flags are the caller's: poll is asked
    // for room first. Where poll is refused the line is written as before.
    if (kind == OUTPUT_DEVICE && sys_poll_out(STDOUT_FILENO, 0) == 0) {
        errno = EAGAIN;
        return -1;
    }
    return sys_write(STDOUT_FILENO, line, len);
}

// Waits up to left_ms for room in standard output: ppoll, or where it cannot be asked, a
// short sleep before the next try.
void wait_for_room(long long left_ms, bool *can_poll)
{
    if (*can_poll) {
        long ready = sys_poll_out(STDOUT_FILENO, left_ms);
        if (ready >= 0 || errno == EINTR)
            return;
        *can_poll = false;
    }
    sys_sleep_ms(OUTCOME_STEP_MS);
}

}  // namespace

void write_outcome(const char *line, unsigned long len)
{
    OutputKind kind = output_kind();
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
