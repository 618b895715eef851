/*
 * app-filter: starts a program inside Android's app seccomp filter, with every call
 * outside the list fatal.
 *
 *   app-filter PROGRAM [ARG...]   set no_new_privs, install the filter, execve PROGRAM
 *   app-filter --self-test        show that a listed call runs and an unlisted one kills
 *
 * The list is docs/android-seccomp/seccomp-app-<abi>.txt, compiled in by
 * scripts/vm-check.sh as allowed.h: one ALLOW(name, number) line per name, the number
 * from the kernel headers of the ABI this file is built for (so the 32-bit ARM build
 * holds ARM EABI numbers, __ARM_NR_set_tls and __ARM_NR_cacheflush included). A name
 * with no number on this ABI is left out: nothing can make that call here. The names on
 * the arm64 list that are bionic's 64-bit aliases (pread, lseek64, ...) are such names;
 * their kernel names are on the list too.
 *
 * The filter first checks the architecture of the call (seccomp_data.arch): a call of any
 * other ABI is killed as well. This matters for the 32-bit ARM executable under an arm64
 * kernel: its calls arrive as AUDIT_ARCH_ARM with ARM numbers, which is what the ARM build
 * of this launcher compares against; so do the 32-bit x86 executable's under an x86_64
 * kernel, as AUDIT_ARCH_I386 with i386 numbers. Android's own filters on arm64 and x86_64
 * hold both sections.
 *
 * The action for an unlisted call is SECCOMP_RET_KILL_PROCESS: stricter than Android's
 * SECCOMP_RET_TRAP, so a call the tool's SIGSYS handler would quietly turn into a failed
 * line is a death here, and the suite sees it. Calls made by this launcher after the
 * filter is installed: execve only.
 */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__aarch64__)
#define FILTER_ARCH AUDIT_ARCH_AARCH64
#define FILTER_ABI "arm64"
#elif defined(__arm__) && !defined(__ARMEB__)
#define FILTER_ARCH AUDIT_ARCH_ARM
#define FILTER_ABI "arm"
#elif defined(__i386__)
#define FILTER_ARCH AUDIT_ARCH_I386
#define FILTER_ABI "x86"
#elif defined(__x86_64__) && !defined(__ILP32__)
#define FILTER_ARCH AUDIT_ARCH_X86_64
#define FILTER_ABI "x86_64"
#else
#error "no Android app filter for this processor"
#endif

#ifndef SECCOMP_RET_KILL_PROCESS
#define SECCOMP_RET_KILL_PROCESS 0x80000000U
#endif

#define ALLOW(name, nr) nr,
static const long allowed[] = {
#include "allowed.h"
};
#undef ALLOW

enum { N_ALLOWED = sizeof allowed / sizeof allowed[0] };

/* Two instructions per listed number (compare; allow), so no jump is longer than one
 * instruction whatever the length of the list. */
static struct sock_filter program[4 + 2 * N_ALLOWED + 1];

static int install(void)
{
    unsigned n = 0;
    program[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                                offsetof(struct seccomp_data, arch));
    program[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FILTER_ARCH, 1, 0);
    program[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    program[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                                offsetof(struct seccomp_data, nr));
    for (unsigned i = 0; i < N_ALLOWED; i++) {
        program[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                                                    (unsigned)allowed[i], 0, 1);
        program[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    }
    program[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    struct sock_fprog prog = {.len = (unsigned short)n, .filter = program};

    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        perror("app-filter: PR_SET_NO_NEW_PRIVS");
        return -1;
    }
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        perror("app-filter: PR_SET_SECCOMP");
        return -1;
    }
    return 0;
}

static int is_allowed(long nr)
{
    for (unsigned i = 0; i < N_ALLOWED; i++)
        if (allowed[i] == nr)
            return 1;
    return 0;
}

/* In a child: install the filter, make one call, exit 0 if the call returned. */
static int probe(long nr)
{
    fflush(NULL);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (install() != 0)
            _exit(2);
        syscall(nr, 0, 0, 0);
        _exit(0);
    }
    int ws;
    if (waitpid(pid, &ws, 0) != pid)
        return -1;
    return ws;
}

static int self_test(void)
{
    /* A call on every list, and one on none (glibc makes it before main; musl and the
     * tool never do). */
    const long listed = SYS_getppid, unlisted = SYS_set_robust_list;
    if (!is_allowed(listed) || is_allowed(unlisted)) {
        fprintf(stderr, "app-filter: the compiled-in list is not the app list\n");
        return 1;
    }
    int ok = probe(listed), killed = probe(unlisted);
    int pass = ok == 0 && WIFSIGNALED(killed) && WTERMSIG(killed) == SIGSYS;
    printf("app-filter %s: %u calls allowed (%s list, arch 0x%x); getppid: %s; "
           "set_robust_list: %s; %s\n",
           FILTER_ABI, (unsigned)N_ALLOWED, FILTER_ABI, (unsigned)FILTER_ARCH,
           ok == 0 ? "ran" : "FAILED",
           WIFSIGNALED(killed) ? strsignal(WTERMSIG(killed)) : "NOT KILLED",
           pass ? "self-test ok" : "self-test FAILED");
    return pass ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--self-test") == 0)
        return self_test();
    if (argc < 2 || argv[1][0] == '-') {
        fprintf(stderr, "usage: app-filter PROGRAM [ARG...] | app-filter --self-test\n");
        return 2;
    }
    if (install() != 0)
        return 126;
    extern char **environ;
    execve(argv[1], argv + 1, environ);
    /* Reached only when execve failed: perror would make calls the filter may refuse. */
    return 127;
}
