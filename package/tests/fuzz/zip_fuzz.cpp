// The zip layer over a hostile archive in memory: open, list, look up and read every entry,
// open stored entries as archives of their own, and the whole-archive check with both the
// APK and the scene-archive limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "package/zip_io.h"
#include "package/zipsafety.h"

namespace {

// Bounds of one run: a hostile archive may list thousands of entries that all point at the
// same deflated bytes, so whole reads stop once this much has been declared.
constexpr uint64_t kEntryCap = 16u << 20;
constexpr uint64_t kRunBudget = 64u << 20;
constexpr uint64_t kMaxEntries = 4096;

void walk(zipio::Reader& r, uint64_t& budget, int depth) {
    const uint64_t n = zipio::entryCount(r);
    zipio::Entry e;
    std::string err;
    std::vector<uint8_t> out;
    for (uint64_t i = 0; i < n && i < kMaxEntries; ++i) {
        if (!zipio::entryAt(r, i, e)) continue;
        uint64_t at = 0;
        if (zipio::locate(r, e.name, at, zipio::Case::Exact) && at > i) __builtin_trap();
        zipio::locate(r, e.name, at, zipio::Case::Ignore);
        if (e.size > kEntryCap || e.compSize > kEntryCap || e.size > budget || e.compSize > budget) continue;
        budget -= e.size > e.compSize ? e.size : e.compSize;
        if (zipio::readToMemory(r, i, out, kEntryCap, err) && out.size() != e.size) __builtin_trap();
        uint64_t seen = 0;
        zipio::readToSink(r, i, [&](const uint8_t*, size_t size) {
            seen += size;
            return true;
        }, err);
        if (seen > e.size) __builtin_trap();
        if (zipio::readRaw(r, i, out, kEntryCap, err) && out.size() != e.compSize) __builtin_trap();
        if (depth == 0 && e.method == zipio::kStored) {
            zipio::Reader inner;
            if (zipio::openNested(inner, r, i, err)) walk(inner, budget, depth + 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zipio::Reader r;
    std::string err;
    if (!zipio::openMemory(r, data, size, err)) return 0;
    std::string apk, scene;
    zipread::validateArchive(r, hslcook::zipsafety::kApkReadLimits, &apk);
    zipread::validateArchive(r, hslcook::zipsafety::kSceneReadLimits, &scene);
    uint64_t budget = kRunBudget;
    walk(r, budget, 0);
    return 0;
}
