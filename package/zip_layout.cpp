/*
 * Finds a zip's end record in the archive's last bytes, follows it to the central directory, loads
 * that in one read and parses it into records; a record and its local header then give the span of
 * the entry's data. Offsets and lengths found in the archive are compared with what is left before
 * they are used. dataSpan depends on readDirectory having run, since it reads through the Bytes
 * that were moved into the Directory. Failure is a bare null or false, without a reason.
 */
#include "package/zip_layout.h"

#include <algorithm>

#include "core/bytes.h"

namespace zipio::layout {
namespace {

// The end record stores its comment length in 16 bits, so it starts at most 22 + 65535 = 65557
// bytes before the archive's end.
constexpr size_t kMaxComment = 65535;

// The zip64 extra field of a central record: each of `size`, `compSize` and `local` that is
// 0xFFFFFFFF in the record comes from it, in that order.
bool applyZip64(const uint8_t* extra, size_t len, bool wantSize, bool wantComp, bool wantLocal,
                uint64_t& size, uint64_t& comp, uint64_t& local) {
    for (size_t at = 0; at + 4 <= len;) {
        const uint16_t id = bytes::rd16(extra + at), n = bytes::rd16(extra + at + 2);
        // With len 20, a block at 0 whose n is 16 just fits (0 + 4 + 16 = 20); n of 17 refuses the
        // whole record, whatever the block's id.
        if (at + 4 + n > len) return false;
        if (id == kZip64Extra) {
            size_t p = at + 4;
            const size_t end = p + n;
            // The cursor passes only values that are present: with size and local wanted but not
            // comp, local is read at at + 12, not at + 20.
            if (wantSize) {
                if (p + 8 > end) return false;
                size = bytes::rd64(extra + p);
                p += 8;
            }
            if (wantComp) {
                if (p + 8 > end) return false;
                comp = bytes::rd64(extra + p);
                p += 8;
            }
            if (wantLocal) {
                if (p + 8 > end) return false;
                local = bytes::rd64(extra + p);
            }
            return p <= end;
        }
        at += 4 + n;
    }
    return !wantComp && !wantLocal;  // a size field alone may go without (libzip allows it)
}

}  // namespace

std::shared_ptr<const Directory> readDirectory(Bytes src) {
    try {
        if (!src.read || src.size < kEndSize) return nullptr;
        const uint64_t tailLen = std::min<uint64_t>(src.size, kEndSize + kMaxComment);
        std::vector<uint8_t> tail(static_cast<size_t>(tailLen));
        const uint64_t tailAt = src.size - tailLen;
        if (!src.read(tailAt, tail.data(), tail.size())) return nullptr;
        // The last end record whose comment fits in what follows it.
        size_t end = tail.size();
        // `p` starts one too high because the test lowers it before the body runs: a 22-byte tail
        // starts at 1 and tries offset 0 once. The unsigned index thus never wraps inside the
        // body.
        for (size_t p = tail.size() - kEndSize + 1; p-- > 0;) {
            if (bytes::rd32(tail.data() + p) == kEndSig &&
                p + kEndSize + bytes::rd16(tail.data() + p + 20) <= tail.size()) {
                end = p;
                break;
            }
        }
        if (end == tail.size()) return nullptr;
        const uint8_t* e = tail.data() + end;
        const uint64_t endAt = tailAt + end;
        uint64_t count = bytes::rd16(e + 10), cdSize = bytes::rd32(e + 12),
                 cdAt = bytes::rd32(e + 16);
        // One field at its maximum is enough to switch, and then all three values come from the
        // zip64 end record. Its locator must fill the 20 bytes just before the end record.
        if (count == 0xFFFF || cdSize == kFull32 || cdAt == kFull32) {
            uint8_t loc[kLocatorSize], e64[kEnd64Size];
            if (endAt < kLocatorSize || !src.read(endAt - kLocatorSize, loc, sizeof loc) ||
                bytes::rd32(loc) != kLocator64Sig)
                return nullptr;
            const uint64_t at64 = bytes::rd64(loc + 8);
            if (at64 > src.size || src.size - at64 < kEnd64Size ||
                !src.read(at64, e64, sizeof e64) || bytes::rd32(e64) != kEnd64Sig)
                return nullptr;
            count = bytes::rd64(e64 + 32);
            cdSize = bytes::rd64(e64 + 40);
            cdAt = bytes::rd64(e64 + 48);
        }
        // The directory must end no later than the end record begins; subtracting keeps huge zip64
        // values from wrapping. A record takes at least 46 bytes, so a cdSize of 100 allows 2
        // records at most, which also bounds the reserve below.
        if (cdAt > endAt || cdSize > endAt - cdAt || count > cdSize / kCentralSize) return nullptr;
        std::vector<uint8_t> cd(static_cast<size_t>(cdSize));
        if (cdSize && !src.read(cdAt, cd.data(), cd.size())) return nullptr;
        auto dir = std::make_shared<Directory>();
        dir->records.reserve(size_t(count));
        size_t at = 0;
        for (uint64_t i = 0; i < count; ++i) {
            // `at` never passes cd.size(), because the variable lengths are checked before it
            // moves, so these subtractions cannot wrap.
            if (cd.size() - at < kCentralSize || bytes::rd32(cd.data() + at) != kCentralSig)
                return nullptr;
            const uint8_t* c = cd.data() + at;
            const size_t nameLen = bytes::rd16(c + 28), extraLen = bytes::rd16(c + 30),
                         commentLen = bytes::rd16(c + 32);
            if (cd.size() - at - kCentralSize < nameLen + extraLen + commentLen) return nullptr;
            Record r;
            r.name.assign(reinterpret_cast<const char*>(c + kCentralSize), nameLen);
            r.compSize = bytes::rd32(c + 20);
            r.size = bytes::rd32(c + 24);
            r.local = bytes::rd32(c + 42);
            r.central = cdAt + at;
            r.centralSize = uint32_t(kCentralSize + nameLen + extraLen + commentLen);
            const bool wantSize = bytes::rd32(c + 24) == kFull32;
            const bool wantComp = r.compSize == kFull32, wantLocal = r.local == kFull32;
            if ((wantSize || wantComp || wantLocal) &&
                !applyZip64(c + kCentralSize + nameLen, extraLen, wantSize, wantComp, wantLocal,
                            r.size, r.compSize, r.local))
                return nullptr;
            dir->records.push_back(std::move(r));
            at += kCentralSize + nameLen + extraLen + commentLen;
        }
        // Moved last, since the reads above go through `src`.
        dir->bytes = std::move(src);
        dir->cdAt = cdAt;
        dir->cdSize = cdSize;
        return dir;
    } catch (...) {
        return nullptr;  // out of memory: no directory of our own
    }
}

bool dataSpan(const Directory& d, size_t i, uint64_t& start, uint64_t& end) {
    if (i >= d.records.size()) return false;
    const Record& r = d.records[i];
    uint8_t h[kLocalSize];
    if (r.local > d.bytes.size || d.bytes.size - r.local < kLocalSize ||
        !d.bytes.read(r.local, h, sizeof h) || bytes::rd32(h) != kLocalSig)
        return false;
    // The name and extra lengths come from the local header, as they may differ from the central
    // record's. With local 100, a 5-byte name and no extra field, data starts at 135.
    start = r.local + kLocalSize + bytes::rd16(h + 26) + bytes::rd16(h + 28);
    if (start > d.bytes.size) return false;
    // With start 135, compSize 100 and an archive of 200 bytes, end is 200; ownSpan notices the
    // cut by comparing end - start with compSize.
    end = start + std::min(r.compSize, d.bytes.size - start);
    return true;
}

}  // namespace zipio::layout
