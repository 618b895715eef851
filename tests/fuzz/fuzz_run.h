// The harness's stages (fuzz_run.cpp), for the replay driver, which checks what each run
// did where libFuzzer only watches for crashes.
#ifndef TESTS_FUZZ_RUN_H
#define TESTS_FUZZ_RUN_H

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// The database file each input is written to; companions are beside it with SQLite's
// suffixes.
const char *fuzz_db_path();
// Replaces the files of the last input with those of this one. False when the input is
// too short to describe them; nothing is then written.
bool write_fuzz_input(const uint8_t *data, size_t size);
// One whole run of the tool on the files written, as main() runs it: prints the outcome
// line and returns the exit status.
int run_fuzz_input();

#endif
