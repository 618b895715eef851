// Waits for other connections, bounded in time.
//
// SQLite's own busy timeout counts the sleeps of its retries, not the time since the
// statement first met the lock, and the retries with which a WAL reader waits for a
// consistent snapshot (up to about 10 s of sleeps in all) run outside it. An application
// that drops its locks for a moment now and then, in step with those retries, could keep
// a run waiting for minutes. Here every wait has one deadline on the monotonic clock,
// set by the run: the busy handler gives up at it, and SQLite's own sleeps do not go past
// it, so its retry loops run out at once and fail.
#include "task_record_clear.h"

namespace {

// Delays between lock tries, in milliseconds: SQLite's own busy timeout's steps, fine at
// first so a lock released soon is taken soon.
const int DELAYS_MS[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
const int N_DELAYS = sizeof DELAYS_MS / sizeof DELAYS_MS[0];

// When the current wait must end (monotonic milliseconds). 0: no wait is allowed, which
// is also where a process starts. allowed_at: when waits_allow() last set it.
long long deadline_ms;
long long allowed_at;

// Whether a wait that gives up also stops the statement (waits_stop_statements()), whether
// one did, and the heap limits to put back afterwards.
bool stopping;
bool stopped;
sqlite3_int64 hard_limit_before;
sqlite3_int64 soft_limit_before;

// Stops the statement running now: SQLite's heap is capped at what it holds, so the next
// page its cache needs cannot be had and the statement fails with SQLITE_NOMEM, which
// rolls the transaction back. A cap, not sqlite3_interrupt(): the DELETE empties a table
// in one step of SQLite's program, where an interrupt is not looked at.
void stop_statement()
{
    if (stopped)
        return;
    stopped = true;
    hard_limit_before = sqlite3_hard_heap_limit64(-1);
    soft_limit_before = sqlite3_soft_heap_limit64(-1);
    sqlite3_hard_heap_limit64(sqlite3_memory_used());
}

// SQLite's own sleep: the default file layer's, before it was bounded.
int (*unbounded_sleep)(sqlite3_vfs *, int);

// Milliseconds left before the deadline; 0 once it has passed or the clock fails.
long long remaining_ms()
{
    long long now = sys_monotonic_ms();
    return now < 0 || now >= deadline_ms ? 0 : deadline_ms - now;
}

// Every sleep SQLite takes, its WAL read retries' included, ends at the deadline.
int bounded_sleep(sqlite3_vfs *vfs, int microseconds)
{
    long long left_us = remaining_ms() * 1000;
    if (left_us <= 0)
        return 0;
    return unbounded_sleep(vfs, microseconds < left_us ? microseconds : static_cast<int>(left_us));
}

int on_busy(void *, int tries)
{
    long long left = remaining_ms();
    if (left <= 0) {
        if (stopping)
            stop_statement();
        return 0;
    }
    int delay = DELAYS_MS[tries < N_DELAYS ? tries : N_DELAYS - 1];
    sqlite3_sleep(delay < left ? delay : static_cast<int>(left));
    return 1;
}

}  // namespace

int waits_init()
{
    sqlite3_vfs *vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->xSleep == nullptr)
        return SQLITE_ERROR;
    if (vfs->xSleep != bounded_sleep) {
        unbounded_sleep = vfs->xSleep;
        vfs->xSleep = bounded_sleep;
    }
    return SQLITE_OK;
}

void waits_attach(sqlite3 *db)
{
    sqlite3_busy_handler(db, on_busy, nullptr);
}

void waits_allow(int ms)
{
    long long now = sys_monotonic_ms();
    allowed_at = now;
    deadline_ms = ms <= 0 || now < 0 ? 0 : now + ms;
}

void waits_allow_since_last(int ms)
{
    deadline_ms = ms <= 0 || allowed_at < 0 ? 0 : allowed_at + ms;
}

void waits_stop_statements(bool on)
{
    if (!on && stopped) {
        sqlite3_hard_heap_limit64(hard_limit_before);
        sqlite3_soft_heap_limit64(soft_limit_before);
    }
    if (on)
        stopped = false;
    stopping = on;
}

bool waits_stopped_statement()
{
    return stopped;
}

bool waits_sleep(int ms)
{
    long long left = remaining_ms();
    if (left <= 0)
        return false;
    sqlite3_sleep(ms < left ? ms : static_cast<int>(left));
    return true;
}
