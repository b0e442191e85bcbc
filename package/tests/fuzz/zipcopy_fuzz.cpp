// Raw copies out of a hostile archive in memory: every entry the writer takes (after one new
// member of libzip's) is copied into a new archive, which must open, pass the layout check and
// hold exactly the copied entries with their names, methods, CRC-32s and stored bytes. The
// first input byte's low bit lowers the zip64 limits, so that the copies' records are rebuilt
// with zip64 fields.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "package/zip_io.h"
#include "package/zip_io_detail.h"

namespace {

constexpr uint64_t kEntryCap = 16u << 20;
constexpr uint64_t kMaxEntries = 4096;
constexpr zipio::detail::Zip64Limits kTinyLimits{64, 3};

bool sameEntry(zipio::Reader& a, uint64_t i, zipio::Reader& b, uint64_t k) {
    zipio::Entry ea, eb;
    if (!zipio::entryAt(a, i, ea) || !zipio::entryAt(b, k, eb)) return false;
    if (ea.name != eb.name || ea.method != eb.method || ea.crc != eb.crc ||
        ea.compSize != eb.compSize || ea.size != eb.size)
        return false;
    std::vector<uint8_t> ra, rb;
    std::string err;
    // What libzip reads of the old entry, the copy gives back.
    if (!zipio::readRaw(a, i, ra, kEntryCap, err)) return true;
    return zipio::readRaw(b, k, rb, kEntryCap, err) && ra == rb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zipio::Reader r;
    std::string err;
    if (!zipio::openMemory(r, data, size, err)) return 0;
    const int fd = ::memfd_create("zipcopy", MFD_CLOEXEC);
    if (fd < 0) return 0;
    const int keep = ::dup(fd);
    zipio::Writer w;
    if (keep < 0 || !zipio::createOn(w, fd, "copy", err)) {
        if (keep >= 0) ::close(keep);
        return 0;
    }
    if (!zipio::addMemory(w, "new member", "new", 3, zipio::Level::Default, err))
        __builtin_trap();
    std::vector<uint64_t> taken;
    const uint64_t n = zipio::entryCount(r);
    for (uint64_t i = 0; i < n && i < kMaxEntries; ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(r, i, e) || e.compSize > kEntryCap) continue;
        if (zipio::addRawCopy(w, r, i, err)) taken.push_back(i);
    }
    const bool tiny = size > 0 && (data[0] & 1);
    if (!zipio::detail::finishWith(w, tiny ? kTinyLimits : zipio::detail::Zip64Limits{}, err)) {
        ::close(keep);
        return 0;
    }
    std::vector<uint8_t> out(size_t(::lseek(keep, 0, SEEK_END)));
    if (::pread(keep, out.data(), out.size(), 0) != ssize_t(out.size())) __builtin_trap();
    ::close(keep);
    zipio::Reader c;
    if (!zipio::openMemory(c, out.data(), out.size(), err)) __builtin_trap();
    if (!c.directory || !zipio::checkLayout(c, err)) __builtin_trap();
    if (zipio::entryCount(c) != taken.size() + 1) __builtin_trap();
    for (size_t k = 0; k < taken.size(); ++k)
        if (!sameEntry(r, taken[k], c, k + 1)) __builtin_trap();
    return 0;
}
