#include "package/scenezip.h"

#include <libdeflate.h>

#include <filesystem>
#include <system_error>

#include "package/zip_io.h"
#include "package/zipsafety.h"

namespace scenezip {
namespace {

constexpr const char* kMember = "assets/scene.zip";
constexpr uint64_t kFastMaxCompressed = 4294967296ull;

// Inflates the member's raw deflate bytes with libdeflate into `out` (already sized to the
// declared size) and checks the CRC-32. False on any failure; `out` may then hold garbage.
bool inflateFast(zipio::Reader& zr, const zipio::Entry& e, uint64_t fileSize,
                 std::vector<uint8_t>& out) {
    if (e.method != zipio::kDeflated || e.encrypted || e.compSize < 1 ||
        e.compSize > kFastMaxCompressed)
        return false;
    // The compressed bytes lie inside the file: a larger claim is damage, and is not
    // allowed to size an allocation.
    if (e.compSize > fileSize) return false;
    std::vector<uint8_t> raw;
    std::string err;
    if (!zipio::readRaw(zr, e.index, raw, kFastMaxCompressed, err)) return false;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (!d) return false;
    size_t produced = 0;
    const libdeflate_result rc =
        libdeflate_deflate_decompress(d, raw.data(), raw.size(), out.data(), out.size(), &produced);
    libdeflate_free_decompressor(d);
    if (rc != LIBDEFLATE_SUCCESS || produced != out.size()) return false;
    return libdeflate_crc32(0, out.data(), out.size()) == e.crc;
}

// Checks the open APK `zr` of `archiveSize` bytes and unpacks its scene member.
Bytes unpackFrom(zipio::Reader& zr, uint64_t archiveSize) {
    try {
        std::string err;
        if (!zipread::validateArchive(zr, hslcook::zipsafety::kApkReadLimits, nullptr))
            return nullptr;
        zipio::Entry e;
        if (!zipio::find(zr, kMember, e, zipio::Case::Ignore)) return nullptr;
        // The declared size is bounded by the APK limits checked above (2 GiB per entry) and,
        // before anything is allocated, by what the member's stored bytes can hold.
        if (!zipio::sizeFits(zr, e)) return nullptr;
        auto out = std::make_shared<std::vector<uint8_t>>();
        if (e.method == zipio::kDeflated) out->resize(size_t(e.size));
        if (!inflateFast(zr, e, archiveSize, *out)) {
            // The zip layer checks the CRC-32 and the declared size itself.
            if (!zipio::readToMemory(zr, e.index, *out, e.size, err)) return nullptr;
        }
        return out;
    } catch (...) {
        // Allocation failures: the archive cannot be held, which readers see as no archive.
        return nullptr;
    }
}

}  // namespace

Cache& cache() {
    static Cache c;
    return c;
}

Bytes unpack(const std::string& apkPath) {
    try {
        zipio::Reader zr;
        zr.methods = zipio::Methods::StoredOrDeflated;
        std::string err;
        if (!zipio::openFile(zr, apkPath, err)) return nullptr;
        std::error_code ec;
        const uint64_t fileSize = std::filesystem::file_size(apkPath, ec);
        return unpackFrom(zr, ec ? 0 : fileSize);
    } catch (...) {
        return nullptr;
    }
}

Bytes unpackMemory(const void* data, size_t size) {
    try {
        zipio::Reader zr;
        zr.methods = zipio::Methods::StoredOrDeflated;
        std::string err;
        if (!zipio::openMemory(zr, data, size, err)) return nullptr;
        return unpackFrom(zr, size);
    } catch (...) {
        return nullptr;
    }
}

Bytes get(const std::string& apkPath) {
    Cache& c = cache();
    std::shared_ptr<Entry> entry;
    try {
        std::unique_lock<std::mutex> lock(c.mutex);
        if (c.pins.find(apkPath) == c.pins.end()) {
            lock.unlock();
            return unpack(apkPath);
        }
        std::shared_ptr<Entry>& slot = c.entries[apkPath];
        if (!slot) slot = std::make_shared<Entry>();
        entry = slot;
    } catch (...) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(entry->mutex);
    if (!entry->loaded) {
        entry->bytes = unpack(apkPath);
        entry->loaded = true;
    }
    return entry->bytes;
}

Keep::Keep(std::vector<std::string> inputs) : paths(std::move(inputs)) {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (const std::string& p : paths) {
        try {
            ++c.pins[p];
        } catch (...) {
            // Out of memory: the path stays unpinned (its readers unpack it themselves);
            // the destructor's release of a missing pin is harmless.
        }
    }
}

Keep::~Keep() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (const std::string& p : paths) {
        // A missing pin counts as 0, so releasing it leaves the path unpinned as well.
        auto it = c.pins.find(p);
        if (it != c.pins.end() && --it->second > 0) continue;
        if (it != c.pins.end()) c.pins.erase(it);
        c.entries.erase(p);
    }
}

}  // namespace scenezip
