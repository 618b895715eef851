// Replays fuzz inputs through the harness without libFuzzer, so the normal test suite
// (and its sanitizer build) runs every input that once exposed a fault.
// Usage: fuzz_replay FILE_OR_DIR...
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int replay_file(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::perror(path.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    int inputs = 0, errors = 0;
    for (int i = 1; i < argc; i++) {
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
            errors += replay_file(f);
            inputs++;
        }
    }
    std::fprintf(stderr, "replayed %d inputs\n", inputs);
    if (inputs == 0)
        std::fprintf(stderr, "no inputs found\n");
    return errors == 0 && inputs > 0 ? 0 : 1;
}
