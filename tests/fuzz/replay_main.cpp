// Replays fuzz inputs through the harness without libFuzzer, so the normal test suite
// (and its sanitizer build) runs every input that once exposed a fault, and checks what
// each run did, not only that it did not crash:
//   - the run printed one outcome line, and exited 1 exactly when the line says failed;
//   - the schema and every row of every table but task_record are as they were;
//   - a database that passed PRAGMA integrity_check before still passes it;
//   - with --expect, the line is the one the manifest lists for the input's name.
// Usage: fuzz_replay [--expect MANIFEST] FILE_OR_DIR...
//
// MANIFEST: one input per line, its file name, blanks, and its exact outcome line; lines
// starting with '#' are comments. Every input replayed must be listed, and every input
// listed replayed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz_run.h"
#include "sqlite3.h"

namespace {

const char *const SUFFIXES[] = {"", "-journal", "-wal", "-shm"};

bool read_bytes(const std::string &path, std::string *bytes)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        bytes->append(buf, n);
    std::fclose(f);
    return true;
}

void write_bytes(const std::string &path, const std::string &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::perror(path.c_str());
        std::abort();
    }
    std::fclose(f);
}

// Every row of sql, one per line, each value with its type; "error N" if it fails.
std::string rows_of(sqlite3 *db, const std::string &sql)
{
    std::string out;
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); i++) {
            int type = sqlite3_column_type(st, i);
            const char *bytes = static_cast<const char *>(sqlite3_column_blob(st, i));
            out += std::to_string(type) + ":";
            out.append(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
            out += '|';
        }
        out += '\n';
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE)
        out += "error " + std::to_string(rc) + "\n";
    return out;
}

// What a run must leave alone, as text: the schema and every row of every table but
// task_record. Opened read-write, as the tool opens it, so that a journal or WAL beside
// the file is applied in the same way. *sound: the file passes PRAGMA integrity_check.
std::string others(const std::string &path, bool *sound)
{
    sqlite3 *db = nullptr;
    *sound = false;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open\n";
    }
    // Reading a hostile file's tables must not run its SQL with trust either.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, static_cast<int *>(nullptr));
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, static_cast<int *>(nullptr));
    std::string out = rows_of(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema"
                                  " ORDER BY type, name, tbl_name, sql");
    std::vector<std::string> tables;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table'"
                               " AND name <> 'task_record' ORDER BY name",
                           -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW)
            if (const unsigned char *name = sqlite3_column_text(st, 0))
                tables.push_back(reinterpret_cast<const char *>(name));
    }
    sqlite3_finalize(st);
    for (const std::string &name : tables) {
        char *sql = sqlite3_mprintf("SELECT * FROM main.\"%w\"", name.c_str());
        out += "table " + name + "\n" + rows_of(db, sql);
        sqlite3_free(sql);
    }
    *sound = rows_of(db, "PRAGMA integrity_check") == "3:ok|\n";
    sqlite3_close(db);
    return out;
}

// Runs the harness on one input and checks the run. Returns the number of failed checks.
int replay_file(const std::string &path, const std::string &side_dir,
                std::map<std::string, std::string> *expected)
{
    std::string input;
    if (!read_bytes(path, &input)) {
        std::perror(path.c_str());
        return 1;
    }
    std::string name = path.substr(path.rfind('/') + 1);
    const uint8_t *data = reinterpret_cast<const uint8_t *>(input.data());
    if (!write_fuzz_input(data, input.size())) {
        // Too short to describe a file: libFuzzer's harness does nothing either.
        if (expected != nullptr && expected->count(name) != 0) {
            std::fprintf(stderr, "%s: no run, but an outcome is expected\n", name.c_str());
            return 1;
        }
        return 0;
    }

    // The state before the run, read from a copy: opening the file itself would play
    // back a journal before the tool gets to it.
    std::string copy = side_dir + "/db";
    for (const char *suffix : SUFFIXES) {
        std::string bytes;
        unlink((copy + suffix).c_str());
        if (read_bytes(std::string(fuzz_db_path()) + suffix, &bytes))
            write_bytes(copy + suffix, bytes);
    }
    bool sound_before = false, sound_after = false;
    std::string before = others(copy, &sound_before);

    // The outcome line, caught from standard output.
    std::fflush(stdout);
    FILE *caught = std::tmpfile();
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(caught), STDOUT_FILENO);
    int status = run_fuzz_input();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string line;
    std::rewind(caught);
    for (int c; (c = std::fgetc(caught)) != EOF;)
        line += static_cast<char>(c);
    std::fclose(caught);

    std::string after = others(fuzz_db_path(), &sound_after);

    int errors = 0;
    std::string shown = line.empty() || line.back() != '\n' ? line : line.substr(0, line.size() - 1);
    auto check = [&](bool ok, const char *what) {
        if (!ok) {
            std::fprintf(stderr, "%s: %s (line: %s)\n", name.c_str(), what, shown.c_str());
            errors++;
        }
    };
    const std::string prefix = "TASK_RECORD_CLEAR status=", failed = prefix + "failed ";
    check(line.compare(0, prefix.size(), prefix) == 0 && line.find('\n') == line.size() - 1,
          "not one outcome line");
    check(status == (line.compare(0, failed.size(), failed) == 0 ? 1 : 0),
          ("exit status " + std::to_string(status) + " does not match the line").c_str());
    check(before == after, "the schema or a table other than task_record changed");
    check(!sound_before || sound_after, "a sound database no longer passes integrity_check");
    if (expected != nullptr) {
        auto it = expected->find(name);
        if (it == expected->end()) {
            check(false, "no expected outcome line: list the input in the manifest");
        } else {
            check(line == it->second + "\n", ("expected: " + it->second).c_str());
            expected->erase(it);
        }
    }
    return errors;
}

// Reads the manifest into name -> outcome line. False if it cannot be read or a line
// has no outcome.
bool read_manifest(const char *path, std::map<std::string, std::string> *expected)
{
    std::string text;
    if (!read_bytes(path, &text)) {
        std::perror(path);
        return false;
    }
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string row = text.substr(at, end - at);
        if (row.empty() || row[0] == '#')
            continue;
        size_t blank = row.find_first_of(" \t"), line = row.find_first_not_of(" \t", blank);
        if (blank == std::string::npos || line == std::string::npos) {
            std::fprintf(stderr, "%s: no outcome line in: %s\n", path, row.c_str());
            return false;
        }
        (*expected)[row.substr(0, blank)] = row.substr(line);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    std::map<std::string, std::string> manifest;
    bool with_manifest = argc > 2 && std::strcmp(argv[1], "--expect") == 0;
    if (with_manifest && !read_manifest(argv[2], &manifest))
        return 1;
    char side_template[] = "/tmp/trc-replay-XXXXXX";
    if (mkdtemp(side_template) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string side_dir = side_template;

    int inputs = 0, errors = 0;
    for (int i = with_manifest ? 3 : 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            std::perror(argv[i]);
            return 1;
        }
        std::vector<std::string> files;
        if (S_ISDIR(st.st_mode)) {
            DIR *d = opendir(argv[i]);
            while (dirent *e = d ? readdir(d) : nullptr)
                if (e->d_name[0] != '.')
                    files.push_back(std::string(argv[i]) + "/" + e->d_name);
            if (d)
                closedir(d);
        } else {
            files.push_back(argv[i]);
        }
        for (const std::string &f : files) {
            errors += replay_file(f, side_dir, with_manifest ? &manifest : nullptr);
            inputs++;
        }
    }
    for (const auto &entry : manifest) {
        std::fprintf(stderr, "%s: listed in the manifest but not replayed\n", entry.first.c_str());
        errors++;
    }
    // The harness's own directory as well: the replay runs with every ctest.
    std::string work = fuzz_db_path();
    for (const std::string &dir : {side_dir, work.substr(0, work.rfind('/'))}) {
        for (const char *suffix : SUFFIXES)
            unlink((dir + "/db" + suffix).c_str());
        rmdir(dir.c_str());
    }

    std::fprintf(stderr, "replayed %d inputs, %d failed checks\n", inputs, errors);
    if (inputs == 0)
        std::fprintf(stderr, "no inputs found\n");
    return errors == 0 && inputs > 0 ? 0 : 1;
}
