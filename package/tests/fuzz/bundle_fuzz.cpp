// The bundle reader over a hostile bundle in memory: bundle.json, each listed package's
// manifest and thumbnail read in place, and the extraction of every package into a folder
// of this process (emptied after each run).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "package/oenv_bundle.h"

namespace fs = std::filesystem;

namespace {

const fs::path& outFolder() {
    static const fs::path dir = [] {
        const char* shm = "/dev/shm";
        std::error_code ec;
        const fs::path base = fs::is_directory(shm, ec) ? fs::path(shm) : fs::temp_directory_path(ec);
        std::string t = (base / "orvel-fuzz-bundle-XXXXXX").string();
        if (!mkdtemp(t.data())) std::abort();
        std::atexit([] {
            std::error_code e;
            fs::remove_all(outFolder(), e);
        });
        return fs::path(t);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& dir = outFolder();
    oenv_bundle_detail::OpenBundle b;
    std::string err;
    if (!b.loadMemory(data, size, "fuzz.obundle", err)) {
        if (err.empty()) __builtin_trap();
        return 0;
    }
    // Each listed package's manifest, as a list of the bundle reads them one by one (the
    // first 64 distinct names keep a run short).
    std::set<std::string> files;
    for (const OenvBundleEntry& e : b.manifest.environments)
        if (files.size() < 64) files.insert(e.file);
    for (const std::string& f : files) {
        OenvManifest m;
        std::vector<uint8_t> thumb;
        std::string e;
        if (!oenv_bundle_detail::readEnvironment(b, "fuzz.obundle", f, m, &thumb, e) && e.empty()) __builtin_trap();
    }
    std::vector<std::string> written;
    const fs::path out = dir / "out";
    if (!oenv_bundle_detail::extract(b, "fuzz.obundle", out.string(), written, err, {}, {}) && err.empty())
        __builtin_trap();
    for (const std::string& w : written) {
        std::error_code ec;
        const fs::path p = fs::weakly_canonical(w, ec);
        // Nothing is written outside the folder.
        if (!ec && p.parent_path() != fs::weakly_canonical(out, ec)) __builtin_trap();
    }
    std::error_code ec;
    fs::remove_all(out, ec);
    return 0;
}
