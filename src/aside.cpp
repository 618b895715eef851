// Stepping aside: in rollback-journal mode, the file check runs on a read transaction the
// run gives up as soon as one of the application's writers wants the file.
//
// A reader there keeps every writer from committing: the writer takes SQLite's PENDING
// byte and waits for the readers to go, and meanwhile no new reader gets in. A check
// under the write lock would keep the application's writers waiting for the whole file
// (2 ms or more per MB, 3 times that on a phone; Android's connections give up after
// 2.5 s). So while the check walks the file, a progress handler asks the kernel every
// ASK_EVERY_MS whether another process holds a write lock on the PENDING byte (a writer
// waiting to commit or to spill its cache) or on the RESERVED byte (a writer that will
// have to); F_GETLK is a query, it takes no lock. If one does, the check is cut there,
// the run ends its read, and it waits for the writer to finish before it tries again.
// A check that completes leaves its read open, and the DELETE upgrades that same
// transaction: while the run holds its read no commit can land, so the DELETE acts on
// exactly the state the check passed.
//
// What this room owns: the progress handler and its verdict (cut or not), and the waits
// for the application's writers between tries. What a cut check found is never a result:
// the caller discards it. The tries and the fallback to checking under the write lock are
// the caller's (clear.cpp).
#include "task_record_clear.h"

namespace {

// SQLite's lock bytes in the database file (its default, which the tool never changes):
// PENDING, then RESERVED right after it.
const long long PENDING_BYTE = 0x40000000;
const long long WRITER_BYTES = 2;

// How often the check asks whether a writer is waiting. The writer waits that long at
// most, plus the moment it takes to end the read.
const long long ASK_EVERY_MS = 2;
// The handler runs after every this many steps of the check (b-tree pages walked, or
// instructions of SQLite's program): often enough to look at the clock every fraction of
// a millisecond. SQLite's walk of one row's overflow chain makes no step, so a row of many
// megabytes is walked whole between two looks.
const int STEPS_PER_LOOK = 16;

struct Watch {
    long long asked_at;  // when the kernel was last asked
    bool cut;            // the check was stopped for a writer
};
Watch watch;

int on_progress(void *)
{
    long long now = sys_monotonic_ms();
    if (now >= 0 && now - watch.asked_at < ASK_EVERY_MS)
        return 0;
    watch.asked_at = now;
    // A kernel that cannot tell counts as a writer: the run cannot know it holds nobody up.
    if (aside_writer_present() != 0) {
        watch.cut = true;
        return 1;
    }
    return 0;
}

}  // namespace

int aside_writer_present()
{
    int fd = files_database_fd();
    if (fd < 0)
        return -1;
    int held = sys_write_lock_elsewhere(fd, PENDING_BYTE, WRITER_BYTES);
    return held < 0 ? -1 : held;
}

void aside_watch(sqlite3 *db)
{
    watch = Watch{};
    watch.asked_at = -ASK_EVERY_MS;
    sqlite3_progress_handler(db, STEPS_PER_LOOK, on_progress, nullptr);
}

bool aside_unwatch(sqlite3 *db)
{
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    return watch.cut;
}

bool aside_wait_for_writers(long long *waited_ms)
{
    long long started = sys_monotonic_ms();
    bool gone = false;
    for (;;) {
        int present = aside_writer_present();
        if (present == 0) {
            gone = true;
            break;
        }
        if (present < 0 || !waits_sleep(ASK_EVERY_MS))
            break;
    }
    long long now = sys_monotonic_ms();
    if (started >= 0 && now >= started)
        *waited_ms += now - started;
    return gone;
}
