// libFuzzer harness: one whole run of the tool, in process, on a database file made from
// the input, optionally with a rollback journal or a write-ahead log cut from the same
// input, since a hostile file can come with hostile companions.
//
// Input: byte 0 selects the companion (low two bits: 0 none, 1 "-journal", 2 "-wal",
// 3 none); with a companion, bytes 1-4 (little-endian) give where the rest splits into
// database and companion.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "fuzz_run.h"
#include "task_record_clear.h"

namespace {

char work_dir[] = "/tmp/trc-fuzz-XXXXXX";
char db_path[64];

void path_with(char *buf, size_t size, const char *suffix)
{
    std::snprintf(buf, size, "%s%s", db_path, suffix);
}

void write_or_die(const char *path, const uint8_t *data, size_t size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::perror(path);
        std::abort();
    }
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) {
            std::perror(path);
            std::abort();
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (mkdtemp(work_dir) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    std::snprintf(db_path, sizeof db_path, "%s/db", work_dir);
    // As main() does first: every run goes through the same platform glue as the tool.
    if (signals_init() != SQLITE_OK || platform_init() != SQLITE_OK ||
        files_init() != SQLITE_OK) {
        std::fprintf(stderr, "signals_init, platform_init or files_init failed\n");
        std::abort();
    }
    // The tool ends a run with its line on the signals whose default would end it; here
    // libFuzzer needs them itself (SIGALRM for its time limits, SIGUSR1/2, SIGINT and
    // SIGTERM to stop, SIGABRT, SIGILL and SIGFPE to report a crash), and installs its
    // handlers only where none is installed yet.
    const int fuzzer_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGALRM, SIGUSR1,
                                  SIGUSR2, SIGXCPU,   SIGVTALRM, SIGPROF, SIGABRT, SIGILL,
                                  SIGFPE,  SIGTRAP};
    for (int sig : fuzzer_signals)
        std::signal(sig, SIG_DFL);
    // Every run prints its outcome line; keep it off the fuzzer's console.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return 0;
}

const char *fuzz_db_path()
{
    return db_path;
}

bool write_fuzz_input(const uint8_t *data, size_t size)
{
    static const char *const suffixes[] = {"", "-journal", "-wal", "-shm"};
    char path[96];
    for (const char *s : suffixes) {
        path_with(path, sizeof path, s);
        unlink(path);
    }
    if (size < 1)
        return false;
    int companion = data[0] & 3;
    data++, size--;
    size_t split = size;
    if (companion == 1 || companion == 2) {
        if (size < 4)
            return false;
        uint32_t at = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
        data += 4, size -= 4;
        split = at % (size + 1);
        path_with(path, sizeof path, suffixes[companion]);
        write_or_die(path, data + split, size - split);
    }
    write_or_die(db_path, data, split);
    return true;
}

int run_fuzz_input()
{
    sqlite3 *db = nullptr;
    int status = open_vetted_database(db_path, &db);
    if (status != STAGE_CONTINUE)
        return status;
    return clear_task_record(db);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (write_fuzz_input(data, size))
        run_fuzz_input();
    return 0;
}
