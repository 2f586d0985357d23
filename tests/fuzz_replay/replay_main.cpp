// Feeds every file named on the command line, or found in a directory named
// there (without arguments: the target's corpus), to the fuzz target linked
// in, one call each, in name order: the inputs a fuzzer once kept run in the
// test suite without libFuzzer. A broken property aborts the process, after
// the input's name has been printed.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool is_directory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The regular files of a directory, sorted; false when it cannot be read.
bool files_in(const std::string& dir, std::vector<std::string>& files)
{
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return false;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (e->d_name[0] != '.' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(path);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    files.insert(files.end(), names.begin(), names.end());
    return true;
}

bool read_file(const std::string& path, std::vector<uint8_t>& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    bytes.clear();
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> sources(argv + 1, argv + argc);
    if (sources.empty())
        sources.push_back(REPLAY_CORPUS);
    std::vector<std::string> inputs;
    for (const std::string& source : sources) {
        if (is_directory(source)) {
            if (!files_in(source, inputs)) {
                std::fprintf(stderr, "cannot read the directory %s: %s\n", source.c_str(), std::strerror(errno));
                return 1;
            }
        } else {
            inputs.push_back(source);
        }
    }
    // An empty corpus would pass without running anything.
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs found\n");
        return 1;
    }
    std::vector<uint8_t> bytes;
    for (const std::string& path : inputs) {
        if (!read_file(path, bytes)) {
            std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        std::printf("input %s (%zu bytes)\n", path.c_str(), bytes.size());
        std::fflush(stdout);
        // libFuzzer never passes a null pointer, even for an empty input.
        const uint8_t none = 0;
        LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    return 0;
}
