/* A loadable extension for Debian's sqlite3 shell, the benchmark's other peer: the
 * stand-in byte-order collation the tool and the engine floor register for names only
 * applications define (Android's LOCALIZED and UNICODE), so the shell can run the same
 * file check on the Android-shaped fixtures. */
#include <string.h>

#include "sqlite3ext.h"
SQLITE_EXTENSION_INIT1

static int compare_bytes(void *unused, int len_a, const void *a, int len_b, const void *b)
{
    int n = memcmp(a, b, (size_t)(len_a < len_b ? len_a : len_b));
    (void)unused;
    return n != 0 ? n : len_a - len_b;
}

int sqlite3_localizedcollation_init(sqlite3 *db, char **err, const sqlite3_api_routines *api)
{
    SQLITE_EXTENSION_INIT2(api);
    (void)err;
    int rc = sqlite3_create_collation(db, "LOCALIZED", SQLITE_UTF8, 0, compare_bytes);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_collation(db, "UNICODE", SQLITE_UTF8, 0, compare_bytes);
    return rc;
}
