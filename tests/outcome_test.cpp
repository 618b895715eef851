// The outcome line's number fields, beyond what a small fixture database can reach.
#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "task_record_clear.h"

namespace {

// What fn writes to standard output.
template <typename Fn> std::string stdout_of(Fn fn)
{
    // Text already buffered must go to the real output now, or it would be counted as fn's.
    std::fflush(stdout);
    FILE *tmp = std::tmpfile();
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(tmp), STDOUT_FILENO);
    fn();
    // Flushed while descriptor 1 still points at the temporary file; after the switch back, the
    // buffered text would miss the capture.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    // The duplicated descriptor shares its offset with tmp, so reading would otherwise start at
    // the end.
    std::rewind(tmp);
    for (int c; (c = std::fgetc(tmp)) != EOF;)
        out += static_cast<char>(c);
    std::fclose(tmp);
    return out;
}

TEST(OutcomeLine, CountsAndCodesPrintInFull)
{
    // Above 2147483647, so a count cut to 32 signed bits would print as negative.
    EXPECT_EQ(stdout_of([] { print_cleared(3000000000LL); }),
              "TASK_RECORD_CLEAR status=cleared rows_deleted=3000000000\n");
    // The largest signed 64-bit value.
    EXPECT_EQ(stdout_of([] { print_cleared(9223372036854775807LL); }),
              "TASK_RECORD_CLEAR status=cleared rows_deleted=9223372036854775807\n");
    EXPECT_EQ(stdout_of([] { print_failed("begin_failed", 26); }),
              "TASK_RECORD_CLEAR status=failed reason=begin_failed sqlite_rc=26\n");
    EXPECT_EQ(stdout_of([] { fail(nullptr, "open_failed", -1); }),
              "TASK_RECORD_CLEAR status=failed reason=open_failed sqlite_rc=-1\n");
}

}  // namespace
