/*
 * Starts the tool in a child process, records its output, exit status and pauses, and builds and
 * inspects the SQLite files it works on. A run goes from run_tool to spawn, which turns a
 * RunOptions into process state between fork and exec, and back to a poll loop that fills a
 * RunResult. The SQL helpers open a connection of their own for each call and close it before
 * returning, so no state passes between them but the file itself. Problems are mostly reported as
 * GoogleTest failures, and the environment variables that pick tool and launcher are read anew at
 * each call.
 */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <csignal>
#include <poll.h>
#include <sys/resource.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <seccomp.h>
#include <time.h>

#include <gtest/gtest.h>

#include "android_schema.h"
#include "sqlite3.h"

#ifndef TRC_BUILT_TOOL
#error "TRC_BUILT_TOOL must name the built executable"
#endif

std::string tool_path()
{
    const char *env = std::getenv("TRC_TOOL");
    return env != nullptr && *env != '\0' ? env : TRC_BUILT_TOOL;
}

// An empty result means there is no such build to run. The compiled-in path counts only without a
// launcher, while the environment variable wins in either case.
std::string swap_tool_path()
{
    const char *env = std::getenv("TRC_SWAP_TOOL");
    if (env != nullptr && *env != '\0')
        return env;
#ifdef TRC_SWAP_TOOL
    if (launcher().empty())
        return TRC_SWAP_TOOL;
#endif
    return "";
}

// Splits on white space with no quoting, so a word cannot contain a blank. An empty result means
// the tool is executed directly.
std::vector<std::string> launcher()
{
    std::vector<std::string> words;
    const char *env = std::getenv("TRC_LAUNCHER");
    if (env == nullptr)
        return words;
    std::istringstream in(env);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// With a launcher set, only the exact value "1" counts as native.
bool tool_runs_natively()
{
    const char *env = std::getenv("TRC_LAUNCHER_NATIVE");
    return launcher().empty() || (env != nullptr && std::strcmp(env, "1") == 0);
}

// The environment variable overrides the built-in factors. On the architectures named below the
// factor is 3 with or without a launcher.
double time_scale()
{
    const char *env = std::getenv("TRC_TIME_SCALE");
    if (env != nullptr && *env != '\0')
        return std::atof(env);
#if defined(__arm__) || defined(__aarch64__) || defined(__i386__)
    return 3;
#else
    return tool_runs_natively() ? 1 : 3;
#endif
}

// These lines include their newline, so a test can compare the whole of standard output and notice
// any extra text.
const char ABSENT_LINE[] = "TASK_RECORD_CLEAR status=absent rows_deleted=0\n";
const char TABLE_ABSENT_LINE[] = "TASK_RECORD_CLEAR status=table_absent rows_deleted=0\n";

std::string cleared_line(long long rows)
{
    return "TASK_RECORD_CLEAR status=cleared rows_deleted=" + std::to_string(rows) + "\n";
}

std::string failed_line(const char *reason, int sqlite_rc)
{
    return std::string("TASK_RECORD_CLEAR status=failed reason=") + reason +
           " sqlite_rc=" + std::to_string(sqlite_rc) + "\n";
}

// Allows every system call but the named ones, which raise SIGSYS. An unknown name or a rule that
// cannot be added makes ok false, and then nothing is loaded. A loaded filter cannot be taken off
// and lasts through exec, so this belongs in a child process. libseccomp sets no_new_privs by
// default, so loading also works after root has been given up.
bool install_trap_filter(const std::vector<std::string> &names)
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr)
        return false;
    bool ok = true;
    for (const std::string &n : names) {
        int nr = seccomp_syscall_resolve_name(n.c_str());
        ok = ok && nr != __NR_SCMP_ERROR && seccomp_rule_add(ctx, SCMP_ACT_TRAP, nr, 0) == 0;
    }
    ok = ok && seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return ok;
}

namespace {

// Forks and execs launcher + tool + args writing to the given descriptors; returns the
// pid.
// The descriptors through which a run of the test-only build reports the boundary it
// stopped at, and waits to be let go on (tests/sqlite_seam.cpp).
const int PAUSE_REACHED_FD = 3;
const int PAUSE_GO_FD = 4;

// The parent gets the pid back at once; the rest of the function is the child, which never
// returns. A checked setup step that fails ends the child with its own status between 119 and 127,
// for example 124 for chdir and 127 for exec, so a test can tell a broken setup from a result of
// the tool. A descriptor of -1 for reached, go or exec_after means that feature is not used.
pid_t spawn(const std::vector<std::string> &args, const RunOptions &opt, int out, int err,
            int reached = -1, int go = -1, int exec_after = -1)
{
    std::vector<std::string> argv = launcher();
    argv.push_back(opt.tool.empty() ? tool_path() : opt.tool);
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv, so argv must not change from here on.
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);

    // Blocked before the fork, so that a signal sent as soon as fork() returns already
    // finds the child's mask; the kernel's own call, since the C library refuses to name
    // the real-time signals it keeps for itself.
    unsigned long long block = 0, was = 0;
    // Signal n is bit n-1 of the kernel's 64-bit mask: signal 10 gives 1 << 9, which is 512.
    for (int sig : opt.blocked_signals)
        block |= 1ULL << (sig - 1);
    if (block != 0)
        syscall(SYS_rt_sigprocmask, SIG_BLOCK, &block, &was, sizeof block);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0) {
        // Only the parent gets its old mask back. The child keeps the block, and both the mask and
        // the pending signals survive exec.
        if (block != 0)
            syscall(SYS_rt_sigprocmask, SIG_SETMASK, &was, nullptr, sizeof was);
        return pid;
    }
    int in = open("/dev/null", O_RDONLY);
    // A caller's failed open arrives here as a negative descriptor.
    if (out < 0 || err < 0 || in < 0)
        _exit(125);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The pipe ends come with O_CLOEXEC, which dup2 does not carry over to the new number, so 3
    // and 4 stay open for the tool while the originals close at exec.
    if (reached >= 0 && go >= 0) {
        int r = dup(reached), g = dup(go);  // out of the way of 3 and 4 first
        if (r < 0 || g < 0 || dup2(r, PAUSE_REACHED_FD) < 0 || dup2(g, PAUSE_GO_FD) < 0)
            _exit(119);
        close(r);
        close(g);
        setenv("TRC_PAUSE_AT", opt.pause_at.c_str(), 1);
    }
    // Closing comes after the redirections, which would open these numbers again.
    if (opt.close_stdin)
        close(0);
    for (int fd : opt.close_fds)
        close(fd);
    // The tool's own dispositions are under test: start from the defaults, whatever
    // this test process inherited.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    // From here a relative path to the tool or the launcher is looked up in the new directory.
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
        _exit(124);
    for (auto &kv : opt.env)
        setenv(kv.first.c_str(), kv.second.c_str(), 1);
    // Zero is a real limit, under which no regular file can grow; a negative value leaves the
    // limit alone. A write past it raises SIGXFSZ, or fails with EFBIG if that signal is ignored.
    if (opt.fsize_limit >= 0) {
        rlimit rl{static_cast<rlim_t>(opt.fsize_limit), static_cast<rlim_t>(opt.fsize_limit)};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
            _exit(123);
    }
    // Only the soft limit changes here, and zero means leave it alone. The kernel applies it to
    // the new stack at exec.
    if (opt.stack_limit > 0) {
        rlimit rl;
        getrlimit(RLIMIT_STACK, &rl);
        rl.rlim_cur = static_cast<rlim_t>(opt.stack_limit);
        if (setrlimit(RLIMIT_STACK, &rl) != 0)
            _exit(121);
        // QEMU's user-mode emulation sizes the guest's stack from this variable.
        if (!launcher().empty())
            setenv("QEMU_STACK_SIZE", std::to_string(opt.stack_limit).c_str(), 1);
    }
    // Descriptors already open above the limit stay usable; it is new ones that fail.
    if (opt.nofile_limit >= 0) {
        rlimit rl{static_cast<rlim_t>(opt.nofile_limit), static_cast<rlim_t>(opt.nofile_limit)};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            _exit(120);
    }
    // Groups go first, then the group id, then the user id: after setuid the process has lost the
    // right to change the other two. The same number serves as user and group.
    if (opt.uid >= 0 &&
        (setgroups(0, nullptr) != 0 || setgid(opt.uid) != 0 || setuid(opt.uid) != 0))
        _exit(126);
    // Installed after the other setup, which could otherwise hit a trapped call itself. The exec
    // below already runs under the filter, so naming execve would stop the child before the tool
    // starts.
    if (!opt.trap_syscalls.empty() && !install_trap_filter(opt.trap_syscalls))
        _exit(122);
    // Told to wait: the signal the caller sends "before exec" is then surely pending when
    // the tool starts, however the two processes are scheduled.
    if (exec_after >= 0) {
        char byte;
        while (read(exec_after, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    execvp(cargv[0], cargv.data());
    _exit(127);
}

}  // namespace

// Runs the tool to its end. One poll loop collects both outputs, keeps the timers and answers
// pauses; it ends when both outputs are closed, and then the child is reaped. The status is the
// exit code, or 128 plus the signal number, so a run ended by SIGKILL gives 137. A status of -1
// means that the pipes could not be made and nothing ran.
RunResult run_tool(const std::vector<std::string> &args, const RunOptions &opt)
{
    // Pipes, not files: a file-size limit on the tool must not stop its outcome line.
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return RunResult{"", "", -1};
    }
    // With no reader left anywhere, the tool's writes to standard output fail (EPIPE, or
    // SIGPIPE for a process that does not ignore it).
    if (opt.stdout_reader_gone)
        close(out[0]);
    // Left at -1 when no pause is asked for; spawn and poll both pass over negative descriptors.
    int reached[2] = {-1, -1}, go[2] = {-1, -1};
    if (!opt.pause_at.empty() && (pipe2(reached, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return RunResult{"", "", -1};
    }
    // A signal the child blocks, sent at once: the child execs only once it was sent. One
    // it does not block would kill it before exec, which is what such a case is about.
    bool before_exec = false;
    for (int sig : opt.blocked_signals)
        before_exec = before_exec || (opt.signal != 0 && opt.signal_after_ms == 0 && sig == opt.signal);
    int exec_gate[2] = {-1, -1};
    if (before_exec && pipe2(exec_gate, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return RunResult{"", "", -1};
    }
    pid_t pid = spawn(args, opt, out[1], err[1], reached[1], go[0], exec_gate[0]);
    // With the parent's copy closed, the read end sees end of file once the run has closed its
    // own.
    if (reached[1] >= 0) {
        close(reached[1]);
        close(go[0]);
    }
    if (opt.signal != 0 && opt.signal_after_ms == 0)
        kill(pid, opt.signal);
    if (before_exec) {
        close(exec_gate[0]);
        if (write(exec_gate[1], "x", 1) != 1)
            ADD_FAILURE() << "could not let the child exec";
        close(exec_gate[1]);
    }
    // Starts out true when there is no signal to send or when it was already sent above.
    bool signal_sent = opt.signal == 0 || opt.signal_after_ms <= 0;
    // If the parent kept these write ends, the reads would never see end of file and the loop
    // would not finish.
    close(out[1]);
    close(err[1]);
    RunResult r{};
    bool during_done = false;
    pollfd fds[3] = {{opt.stdout_reader_gone ? -1 : out[0], POLLIN, 0}, {err[0], POLLIN, 0},
                     {reached[0], POLLIN, 0}};
    std::string *sink[2] = {&r.out, &r.err};
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // Counts the two outputs only, so the pause pipe cannot keep the loop going. The timers are
    // served only while an output is open.
    for (int open_fds = opt.stdout_reader_gone ? 1 : 2; open_fds > 0;) {
        // -1 waits without limit; each pending timer lowers it to the nearest deadline. At 30 ms,
        // with during due at 100 and the signal at 50, it becomes 70 and then 20.
        int wait_ms = -1;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long elapsed =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        // The callback runs at most once and holds up the whole loop, so no output is read and no
        // timer served until it returns.
        if (opt.during && opt.during_after_ms >= 0 && !during_done) {
            if (elapsed >= opt.during_after_ms) {
                opt.during();
                during_done = true;
            } else {
                wait_ms = static_cast<int>(opt.during_after_ms - elapsed);
            }
        }
        if (!signal_sent) {
            if (elapsed >= opt.signal_after_ms) {
                kill(pid, opt.signal);
                signal_sent = true;
            } else {
                int left = static_cast<int>(opt.signal_after_ms - elapsed);
                wait_ms = wait_ms < 0 || left < wait_ms ? left : wait_ms;
            }
        }
        // The time limit covers the whole run, pauses included. Output still in the pipes at the
        // kill is not collected.
        if (opt.kill_after_ms >= 0) {
            if (elapsed >= opt.kill_after_ms) {
                ADD_FAILURE() << "run still going after " << opt.kill_after_ms << " ms: killed";
                kill(pid, SIGKILL);
                break;
            }
            int left = static_cast<int>(opt.kill_after_ms - elapsed);
            wait_ms = wait_ms < 0 || left < wait_ms ? left : wait_ms;
        }
        if (poll(fds, 3, wait_ms) < 0 && errno != EINTR)
            break;
        // The run waits at its boundary, holding whatever it holds there, until told to go.
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            char boundary[64];
            ssize_t n = read(fds[2].fd, boundary, sizeof boundary);
            // One read is taken as one boundary, because the run reports the next only after it
            // got its go byte. The callback therefore sees the files as the stopped run holds
            // them.
            if (n > 0) {
                r.paused = true;
                r.pauses.emplace_back(boundary, static_cast<size_t>(n));
                if (opt.at_pause)
                    opt.at_pause(r.pauses.back());
                if (write(go[1], "g", 1) != 1)
                    ADD_FAILURE() << "could not let the run go on";
            } else {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
        for (int i = 0; i < 2; i++) {
            // Any event counts, not only POLLIN: a writer that has gone may show as POLLHUP alone,
            // and the read below then returns 0 and retires the slot.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sink[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    // Needed for the early exits from the loop, and for a pause pipe still open when both outputs
    // have ended.
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    if (go[1] >= 0)
        close(go[1]);
    int ws = 0;
    EXPECT_EQ(waitpid(pid, &ws, 0), pid);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
}

// Starts a run with default options and both outputs discarded, and does not wait for it. The
// caller owns the pid and has to reap it.
pid_t start_tool(const std::vector<std::string> &args)
{
    int null = open("/dev/null", O_WRONLY);
    pid_t pid = spawn(args, RunOptions{}, null, null);
    close(null);
    return pid;
}

// Leaves the database as a crash inside a transaction would, with whatever journal or WAL the
// writer had made. The sql runs after BEGIN and must not commit, or there is nothing unfinished to
// leave behind.
void kill_writer_during(const std::string &db, const std::string &sql)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    pid_t writer = fork();
    if (writer == 0) {
        sqlite3 *w = nullptr;
        // A tiny cache makes SQLite sync the journal and write changed pages into the
        // database file before the transaction ends.
        std::string all = "PRAGMA cache_size=5; PRAGMA wal_autocheckpoint=0; BEGIN;" + sql;
        if (sqlite3_open(db.c_str(), &w) == SQLITE_OK &&
            sqlite3_exec(w, all.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
            ssize_t ignored = write(ready[1], "x", 1);
            (void)ignored;
        }
        // Holds the transaction open until the kill. Closing the connection here would roll it
        // back and tidy up the journal.
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c;
    ssize_t got = read(ready[0], &c, 1);
    close(ready[0]);
    kill(writer, SIGKILL);
    // Once the writer is reaped its file locks are gone too, so the next run does not meet them.
    waitpid(writer, nullptr, 0);
    ASSERT_EQ(got, 1) << "writer failed";
}

// Damages the file so that the index's last subtree is the root page of keep, a page that belongs
// to another table. The index needs enough rows for an interior root, and its pages must be in the
// database file itself, not only in a WAL, since the file is patched directly.
void point_index_at_keep(const std::string &db)
{
    long long index_root = query_int(db, "SELECT rootpage FROM sqlite_schema WHERE name='task_record_name'");
    long long keep_root = query_int(db, "SELECT rootpage FROM sqlite_schema WHERE name='keep'");
    long long page_size = query_int(db, "PRAGMA page_size");
    int fd = open(db.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char type = 0;
    // Pages count from 1, so with 4096-byte pages root page 5 starts at byte 16384.
    EXPECT_EQ(pread(fd, &type, 1, (index_root - 1) * page_size), 1);
    EXPECT_EQ(type, 0x02) << "task_record's index root is no interior page";
    unsigned char child[4] = {static_cast<unsigned char>(keep_root >> 24),
                              static_cast<unsigned char>(keep_root >> 16),
                              static_cast<unsigned char>(keep_root >> 8),
                              static_cast<unsigned char>(keep_root)};
    // Offset 8 of an interior page's header holds the right-most child's page number, big-endian.
    EXPECT_EQ(pwrite(fd, child, 4, (index_root - 1) * page_size + 8), 4);
    close(fd);
}

std::string make_temp_dir()
{
    char tmpl[] = "/tmp/trc-test-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (dir == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return "/tmp";
    }
    // mkdtemp creates the directory with mode 0700, which a tool run under another user id could
    // not enter.
    chmod(dir, 0755);
    return dir;
}

// FTW_DEPTH visits a directory after its contents, as it must be empty to be removed. FTW_PHYS
// keeps the walk from following symbolic links, so a link goes and its target stays.
void remove_tree(const std::string &path)
{
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

namespace {

// Compares the common length first and then the lengths, so "ab" sorts before "abc" (2 - 3 = -1).
int compare_bytes(void *, int len_a, const void *a, int len_b, const void *b)
{
    int n = std::memcmp(a, b, static_cast<size_t>(len_a < len_b ? len_a : len_b));
    return n != 0 ? n : len_a - len_b;
}

// SQLite calls this when a statement needs a collation it does not know, such as LOCALIZED.
// Fixtures and checks both use this byte order, so the indexes built here agree with the queries
// run here.
void stand_in_collation(void *, sqlite3 *db, int encoding, const char *name)
{
    sqlite3_create_collation(db, name, encoding, nullptr, compare_bytes);
}

}  // namespace

// Creates the file if it is missing. Execution stops at the first failing statement, and earlier
// ones stay in effect unless a transaction was open. Closing the last connection to a WAL database
// normally checkpoints it and removes the WAL.
void exec_sql(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
    sqlite3_collation_needed(db, nullptr, stand_in_collation);
    char *msg = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "") << "\n in: " << sql;
    sqlite3_free(msg);
    sqlite3_close(db);
}

namespace {

// Reads the first column of the first row and ignores further rows. No row at all is a test
// failure, while a NULL read as text gives an empty string. n is written only when as_int is set
// and a row came back.
std::string query(const std::string &path, const std::string &sql, bool as_int, long long *n)
{
    sqlite3 *db = nullptr;
    std::string text;
    // Read-only, so checking a fixture never changes or creates it.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK)
        << path;
    sqlite3_collation_needed(db, nullptr, stand_in_collation);
    // A large cache keeps PRAGMA integrity_check on a million-row fixture to seconds.
    sqlite3_exec(db, "PRAGMA cache_size=-262144", nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db) << "\n in: " << sql;
    if (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        if (as_int)
            *n = sqlite3_column_int64(st, 0);
        else if (const unsigned char *t = sqlite3_column_text(st, 0))
            text = reinterpret_cast<const char *>(t);
    } else {
        ADD_FAILURE() << "no row from: " << sql << " (" << sqlite3_errmsg(db) << ")";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return text;
}

}  // namespace

long long query_int(const std::string &path, const std::string &sql)
{
    // Stays -1 if the query fails, beside the test failure that query reports.
    long long n = -1;
    query(path, sql, true, &n);
    return n;
}

std::string query_text(const std::string &path, const std::string &sql)
{
    return query(path, sql, false, nullptr);
}

// A file that cannot be opened reads as empty; exists() tells the two apart.
std::string read_file(const std::string &path)
{
    std::string bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        bytes.append(buf, n);
    std::fclose(f);
    return bytes;
}

void write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

// lstat, so a symbolic link counts even when its target is missing.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Lists the locks the kernel shows on the file, whichever process holds them. An end of -1 means
// up to the end of the file. An empty list can also mean that the file or /proc/locks could not be
// read.
std::vector<FileLock> file_locks(const std::string &path)
{
    std::vector<FileLock> locks;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return locks;
    // "1: POSIX  ADVISORY  WRITE 8699 fe:00:10969186 1073741824 1073742335"; a line with
    // "->" after the number is a request still waiting, not a lock. The file is matched
    // by inode number alone: an overlay file system lists its upper layer's device.
    FILE *f = std::fopen("/proc/locks", "r");
    if (f == nullptr)
        return locks;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::istringstream in(line);
        std::string num, kind, advisory, mode, pid, id, start, end;
        in >> num >> kind;
        if (kind == "->")
            continue;
        in >> advisory >> mode >> pid >> id >> start >> end;
        // The inode number follows the last colon: 10969186 in the example above.
        size_t colon = id.rfind(':');
        if (in.fail() || colon == std::string::npos ||
            std::strtoull(id.c_str() + colon + 1, nullptr, 10) != st.st_ino)
            continue;
        locks.push_back(FileLock{static_cast<pid_t>(std::atol(pid.c_str())), mode == "WRITE",
                                 std::atoll(start.c_str()),
                                 end == "EOF" ? -1 : std::atoll(end.c_str())});
    }
    std::fclose(f);
    return locks;
}

// Checks every 2 ms until another process, not listed in ignore, holds a lock covering offset.
// With write false a read or a write lock will do; with write true only a write lock. The locks
// are looked at once even when timeout_ms is 0.
bool wait_for_lock(const std::string &path, long long offset, bool write, int timeout_ms,
                   const std::vector<pid_t> &ignore)
{
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        for (const FileLock &l : file_locks(path))
            if (l.pid != getpid() &&
                std::find(ignore.begin(), ignore.end(), l.pid) == ignore.end() && (l.write || !write) && l.start <= offset &&
                (l.end < 0 || offset <= l.end))
                return true;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000 >=
            timeout_ms)
            return false;
        usleep(2000);
    }
}

// Maps each name to its type, link count and, for a regular file, its bytes, so comparing two
// snapshots shows files added, removed or altered. Subdirectories are not entered, and permissions
// and times are left out.
std::map<std::string, std::string> snapshot_dir(const std::string &dir)
{
    std::map<std::string, std::string> entries;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        ADD_FAILURE() << "opendir " << dir << ": " << std::strerror(errno);
        return entries;
    }
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        std::string what = "type " + std::to_string(st.st_mode & S_IFMT) + " links " +
                           std::to_string(st.st_nlink);
        if (S_ISREG(st.st_mode))
            what += " bytes " + read_file(path);
        entries[name] = what;
    }
    closedir(d);
    return entries;
}

// keep_rows is the v column joined with commas, so rows 'x' and 'y' are given as "x,y".
void expect_cleared_run(const RunResult &r, const std::string &db, long long rows,
                        const std::string &keep_rows)
{
    EXPECT_EQ(r.out, cleared_line(rows));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_record"), 0);
    EXPECT_EQ(query_text(db, "SELECT group_concat(v) FROM keep"), keep_rows);
}

// Puts three rows in task_record, so clearing it reports 3 unless extra changes that; extra runs
// last, on the filled tables.
std::string android_db(const std::string &dir, bool wal, const std::string &extra)
{
    std::string path = dir + "/android.db";
    exec_sql(path, std::string(ANDROID_FILE_SETUP) + (wal ? ANDROID_WAL : "") + android_schema() +
                       "INSERT INTO task_record(title, created, state)"
                       " VALUES ('a', 1, 0), ('b', 2, 1), ('c', 3, 0);"
                       "INSERT INTO event(kind, payload, created)"
                       " VALUES ('sync', 'p1', 1), ('push', 'p2', 2);"
                       "INSERT INTO note(id, body) VALUES (1, 'call the office'), (2, 'buy milk');" +
                       extra);
    return path;
}

// The expected values repeat what android_db inserts and must change along with it. The note check
// goes through the full-text index, and the event check sorts by LOCALIZED, so both structures
// have to be usable and not merely present.
void expect_android_tables_intact(const std::string &db)
{
    EXPECT_EQ(query_text(db, "SELECT group_concat(locale) FROM android_metadata"), "en_US");
    EXPECT_EQ(query_text(db, "SELECT identity_hash FROM room_master_table WHERE id=42"),
              "8f3c2b7e1d0a4c6b9e5f7a2d3c1b0e9f");
    EXPECT_EQ(query_text(db, "SELECT group_concat(kind || '=' || payload) FROM"
                             " (SELECT * FROM event ORDER BY kind COLLATE LOCALIZED)"),
              "push=p2,sync=p1");
    EXPECT_EQ(query_text(db, "SELECT group_concat(rowid) FROM note_fts WHERE note_fts MATCH 'milk'"),
              "2");
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_sequence WHERE name='task_record'"), 1);
    EXPECT_EQ(query_int(db, "PRAGMA auto_vacuum"), 1);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_schema WHERE name IN"
                            " ('index_task_record_created', 'index_event_kind')"),
              2);
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
}

namespace {

// The smallest page size SQLite allows, which keeps a deep tree's file small.
const unsigned DEEP_PAGE_SIZE = 512;
// SQLite stores its integers big-endian: 258 is written as the bytes 0, 0, 1, 2.
void put32(std::string &bytes, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// An interior table b-tree page with no cells whose right child is child.
std::string empty_interior_page(uint32_t child)
{
    std::string page(DEEP_PAGE_SIZE, '\0');
    // 0x05 marks an interior table page. The cell count in bytes 3 and 4 stays zero, leaving the
    // right child as the only way down.
    page[0] = 0x05;
    page[5] = static_cast<char>(DEEP_PAGE_SIZE >> 8);  // cell content starts at the page's end
    page[6] = static_cast<char>(DEEP_PAGE_SIZE & 0xff);
    put32(page, 8, child);
    return page;
}

}  // namespace

// The standard tables at 512-byte pages, without auto-vacuum (no pointer map to keep in
// step). table's root page becomes the top of a chain of depth interior pages appended to
// the file, the last of which leads to a copy of the original leaf; the header's page
// count covers them. Returns the path.
std::string deep_tree_db(const std::string &dir, const char *table, int depth, bool wal)
{
    std::string db = dir + "/db";
    exec_sql(db, "PRAGMA page_size=512; PRAGMA auto_vacuum=NONE; PRAGMA journal_mode=DELETE;"
                 "CREATE TABLE task_record(id INTEGER PRIMARY KEY, name TEXT);"
                 "INSERT INTO task_record(name) VALUES ('a'), ('b'), ('c');"
                 "CREATE TABLE keep(v TEXT);"
                 "INSERT INTO keep VALUES ('x'), ('y');");
    uint32_t root = static_cast<uint32_t>(
        query_int(db, std::string("SELECT rootpage FROM sqlite_schema WHERE name='") + table + "'"));
    // The connection is closed and the journal mode is DELETE, so the file alone holds the whole
    // database.
    std::string bytes = read_file(db);
    EXPECT_EQ(bytes.size() % DEEP_PAGE_SIZE, 0u);
    uint32_t pages = static_cast<uint32_t>(bytes.size() / DEEP_PAGE_SIZE);
    size_t root_at = (root - 1) * size_t{DEEP_PAGE_SIZE};
    // The method needs a table small enough to fit in one leaf page, whose type byte is 0x0d.
    EXPECT_EQ(static_cast<uint8_t>(bytes[root_at]), 0x0d) << table << "'s root is no leaf page";
    std::string leaf = bytes.substr(root_at, DEEP_PAGE_SIZE);
    // root -> pages+1 -> ... -> pages+depth-1 -> the leaf at pages+depth
    bytes.replace(root_at, DEEP_PAGE_SIZE, empty_interior_page(pages + 1));
    // With 3 pages and a depth of 4, the root now leads to page 4, this loop adds pages 4, 5 and 6
    // leading to 5, 6 and 7, and the leaf lands on page 7. depth must be at least 1.
    for (int i = 1; i < depth; i++)
        bytes += empty_interior_page(pages + i + 1);
    bytes += leaf;
    // SQLite uses this count only while the change counter at offset 24 matches the number at
    // offset 92, and both are left as it wrote them.
    put32(bytes, 28, pages + depth);
    // Set in the bytes, so no WAL file exists until the database is next opened.
    if (wal)
        bytes[18] = bytes[19] = 2;  // the file format's read and write versions for WAL
    write_file(db, bytes);
    return db;
}

