// oenvExtract over a hostile package. The reader takes a path, so each input is written to
// a file in a folder of this process (made once) and unpacked into a cache root of this
// process that is emptied after every run. The unpacking budget is lowered to 64 MiB so
// that one run stays well under the time limit; the budget's checks are the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "package/oenv_extract.h"

namespace fs = std::filesystem;

namespace {

struct Place {
    fs::path dir, package, cache;
};

const Place& place() {
    static const Place p = [] {
        const char* shm = "/dev/shm";
        std::error_code ec;
        const fs::path base = fs::is_directory(shm, ec) ? fs::path(shm) : fs::temp_directory_path(ec);
        std::string t = (base / "orvel-fuzz-extract-XXXXXX").string();
        if (!mkdtemp(t.data())) std::abort();
        oenv_detail::setUnpackBudget(64u << 20);
        std::atexit([] {
            std::error_code e;
            fs::remove_all(place().dir, e);
        });
        const fs::path d(t);
        return Place{d, d / "input.oenv", d / "cache"};
    }();
    return p;
}

bool inside(const fs::path& root, const std::string& path) {
    const fs::path rel = fs::path(path).lexically_normal().lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Place& p = place();
    FILE* f = std::fopen(p.package.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    OenvManifest m;
    std::vector<std::string> homes, models;
    std::string edits, error;
    if (oenvExtract(p.package.string(), p.cache.string(), m, homes, models, edits, error)) {
        for (const std::string& h : homes)
            if (!inside(p.cache, h)) __builtin_trap();
        for (const std::string& md : models)
            if (!inside(p.cache, md)) __builtin_trap();
        if (!edits.empty() && !inside(p.cache, edits)) __builtin_trap();
    } else if (error.empty()) {
        __builtin_trap();
    }
    std::error_code ec;
    // Nothing may have been written beside the cache root.
    for (const fs::directory_entry& e : fs::directory_iterator(p.dir, ec))
        if (e.path() != p.package && e.path() != p.cache) __builtin_trap();
    fs::remove_all(p.cache, ec);
    return 0;
}
