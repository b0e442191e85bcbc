// Writes a bundle of four 256 MiB packages with oenvBundleWrite and extracts it with
// oenvBundleExtract, beside `cp --reflink=never` of the same four package files in the same
// run. Prints the median MB/s of each (MB = 10^6 bytes) and the ratio of our time to cp's.
// Usage: bench_bundle [WORK_FOLDER] (default: a fresh folder under the system's temp folder;
// about 3 GiB of free space is needed).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "package/oenv_bundle.h"
#include "package/oenv_writer.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPackageData = size_t(256) << 20;
constexpr int kReps = 3;
constexpr double kWriteGoal = 1.5;  // bundle writing against cp of the same packages

std::vector<uint8_t> noise(size_t n, uint64_t seed) {
    std::vector<uint8_t> b(n);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (int k = 0; k < 8; ++k) b[i + size_t(k)] = uint8_t(x >> (8 * k));
    }
    return b;
}

std::string quoteShell(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs `step` kReps times after `reset` (untimed, followed by sync so that every run starts
// with no dirty pages pending); returns the median seconds.
template <class Reset, class Step>
double medianSeconds(const Reset& reset, const Step& step) {
    std::vector<double> t;
    for (int r = 0; r < kReps; ++r) {
        reset();
        ::sync();
        const auto t0 = Clock::now();
        if (!step()) {
            std::fprintf(stderr, "bench_bundle: a step failed\n");
            std::exit(1);
        }
        t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = argc > 1 ? fs::path(argv[1])
                                   : fs::temp_directory_path() / ("orvel_bundle_bench." + std::to_string(::getpid()));
    fs::create_directories(work / "in");
    std::vector<std::string> inputs;
    uint64_t total = 0;
    for (int i = 0; i < 4; ++i) {
        const std::string path = (work / "in" / ("Env" + std::to_string(i) + ".oenv")).string();
        OenvManifest m;
        m.name = "Environment " + std::to_string(i);
        m.models = {"models/m/data.bin"};
        std::vector<OenvMember> members(1);
        members[0].name = "models/m/data.bin";
        members[0].data = noise(kPackageData, uint64_t(i) + 1);
        members[0].store = 1;
        std::string err;
        if (!oenvWrite(path, m, members, err, {})) {
            std::fprintf(stderr, "bench_bundle: %s\n", err.c_str());
            return 1;
        }
        inputs.push_back(path);
        total += fs::file_size(path);
    }
    const fs::path bundle = work / "b.obundle", out = work / "out", copy = work / "copy";
    std::string cpCmd = "cp --reflink=never";
    for (const std::string& p : inputs) cpCmd += " " + quoteShell(p);
    cpCmd += " " + quoteShell(copy.string());

    auto resetCopy = [&] {
        fs::remove_all(copy);
        fs::create_directories(copy);
    };
    auto runCp = [&] { return std::system(cpCmd.c_str()) == 0; };
    std::string err;
    auto resetBundle = [&] { fs::remove(bundle); };
    auto runWrite = [&] { return oenvBundleWrite(bundle.string(), inputs, "Bench", err, {}); };
    auto resetOut = [&] { fs::remove_all(out); };
    std::vector<std::string> written;
    auto runExtract = [&] { return oenvBundleExtract(bundle.string(), out.string(), written, err, "", {}); };

    // Warm the page cache with the inputs, then interleave the measurements.
    resetCopy();
    runCp();
    const double cp1 = medianSeconds(resetCopy, runCp);
    const double write = medianSeconds(resetBundle, runWrite);
    const double cp2 = medianSeconds(resetCopy, runCp);
    const double extract = medianSeconds(resetOut, runExtract);
    const double cp = std::min(cp1, cp2);
    if (!err.empty()) std::fprintf(stderr, "bench_bundle: %s\n", err.c_str());

    const double mb = double(total) / 1e6;
    std::printf("bundle of 4 packages, %.1f MB in all (median of %d runs, page cache warm)\n", mb, kReps);
    std::printf("  cp --reflink=never   %8.1f MB/s\n", mb / cp);
    std::printf("  oenvBundleWrite      %8.1f MB/s   time ours/cp %.2f   goal within %.1f: %s\n",
                mb / write, write / cp, kWriteGoal, write / cp <= kWriteGoal ? "met" : "missed");
    std::printf("  oenvBundleExtract    %8.1f MB/s   time ours/cp %.2f\n", mb / extract, extract / cp);
    fs::remove_all(work);
    return 0;
}
