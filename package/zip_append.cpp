#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/bytes.h"
#include "core/file_io.h"
#include "package/zip_io_detail.h"

// The members the writer writes itself: stored members from memory and raw copies of other
// archives' entries. libzip reads a raw copy's old archive in 4 KiB pieces and runs zlib's
// CRC-32 over stored data; here a copy is its local header and bytes copied in large pieces,
// and a stored member one CRC-32 (libdeflate's) and one write.
namespace zipio::detail {
namespace {

using bytes::put16;
using bytes::put32;
using bytes::put64;
using layout::kCentralSig;
using layout::kCentralSize;
using layout::kEnd64Sig;
using layout::kEnd64Size;
using layout::kEndSig;
using layout::kLocalSig;
using layout::kLocalSize;
using layout::kLocator64Sig;
using layout::kZip64Extra;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kMarker32 = layout::kFull32;
constexpr uint16_t kMarker16 = 0xFFFFu;
constexpr size_t kMaxField = 0xFFFF;  // a name or extra field length
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
// What libzip writes: made by "Unix, 6.3"; version 1.0 needed for stored data, 4.5 for zip64.
constexpr uint16_t kMadeBy = 0x033f;
constexpr uint16_t kNeedStored = 10;
constexpr uint16_t kNeedZip64 = 45;
// libzip's external attributes of a new member: a regular file, rw-rw-rw-.
constexpr uint32_t kFileAttributes = 0100666u << 16;
constexpr int kDosEpochYear = 1980;

std::string couldntCopy(const std::string& name, const char* why) {
    return "couldn't copy " + name + ": " + why;
}

// libzip's guess of a name's encoding: UTF-8 when every byte sequence is one (and not all
// ASCII), which sets the general-purpose flag bit 11; anything else is CP 437.
bool utf8Name(const std::string& s) {
    bool wide = false;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len = 1;
        if (c < 0x80)
            len = 1;
        else if ((c & 0xE0) == 0xC0)
            len = 2;
        else if ((c & 0xF0) == 0xE0)
            len = 3;
        else if ((c & 0xF8) == 0xF0)
            len = 4;
        else
            return false;
        if (len > s.size() - i) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        wide = wide || len > 1;
        i += len;
    }
    return wide;
}

// MS-DOS time and date of `t` in local time, as libzip writes them.
void dosTime(int64_t t, uint16_t& time, uint16_t& date) {
    const time_t tt = time_t(t);
    struct tm tm {};
    if (!localtime_r(&tt, &tm) || tm.tm_year + 1900 < kDosEpochYear) {
        time = 0;
        date = (1 << 5) | 1;  // 1980-01-01
        return;
    }
    time = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    date =
        uint16_t(((tm.tm_year + 1900 - kDosEpochYear) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

void append(std::vector<uint8_t>& v, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    v.insert(v.end(), b, b + n);
}

// Whether the extra field of `len` bytes at `extra` holds a zip64 block.
bool hasZip64(const uint8_t* extra, size_t len) {
    for (size_t at = 0; at + 4 <= len;) {
        const uint16_t id = bytes::rd16(extra + at), n = bytes::rd16(extra + at + 2);
        if (id == kZip64Extra) return true;
        at += 4 + size_t(n);
    }
    return false;
}

}  // namespace

// One member written by the zip layer.
struct OwnMember {
    std::string name;
    int64_t mtime = 0;
    // A stored member from memory, or from the file `file` (read during finish).
    const uint8_t* data = nullptr;
    std::string file;
    std::function<void(uint64_t)> progress;  // a file member's bytes written so far
    bool zip64 = false;                      // zip64 size records whatever its size
    // A raw copy: the old archive, its local header and its central record.
    std::shared_ptr<const layout::Directory> from;
    uint64_t local = 0;            // where its local header lies in `from`
    uint64_t localSize = 0;        // local header, name and extra field
    bool descriptor = false;       // the local header announces a data descriptor
    bool localZip64 = false;       // ... and holds zip64 sizes (so would the descriptor)
    bool stored = false;           // stored as-is, so its bytes must match its CRC-32
    std::vector<uint8_t> central;  // the old central record as stored
    uint64_t size = 0, compSize = 0;
    uint32_t crc = 0;
    uint64_t offset = 0;  // where its local header went in the new archive
};

struct OwnPlan {
    struct Slot {
        bool own = false;
        uint64_t index = 0;  // libzip's entry index, or the index into `members`
    };
    std::vector<OwnMember> members;
    std::vector<Slot> order;                // every member in the order added
    std::unordered_set<std::string> names;  // the own members' names
    std::vector<std::shared_ptr<const layout::Directory>>
        checked;  // old archives that passed checkLayout
};

namespace {

OwnPlan* planOf(Writer& w) {
    if (!w.own) {
        w.own = std::make_shared<OwnPlan>();
        // Every member so far went to libzip, in order.
        for (uint64_t i = 0; i < w.added; ++i) w.own->order.push_back({false, i});
    }
    return w.own.get();
}

// The old archive's bytes at `at` (`n` of them) into `to`.
bool readFrom(const layout::Directory& d, uint64_t at, void* to, size_t n) {
    return at <= d.bytes.size && n <= d.bytes.size - at && d.bytes.read(at, to, n);
}

// Writes `n` bytes of the old archive from `at` on to `fd` at `pos`. The CRC-32 of the
// bytes from `crcFrom` on (relative to `at`) is taken on the way into `crc`.
bool copyBytes(const layout::Directory& d, uint64_t at, uint64_t n, int fd, uint64_t pos,
               uint64_t crcFrom, uint32_t& crc) {
    std::unique_ptr<uint8_t[], PageFree> buf(new (kPageAlign, std::nothrow) uint8_t[kRawCopyPiece]);
    if (!buf) return false;
    crc = 0;
    for (uint64_t done = 0; done < n;) {
        const size_t k = size_t(std::min<uint64_t>(n - done, kRawCopyPiece));
        if (!d.bytes.read(at + done, buf.get(), k) ||
            !fileio::writeAt(fd, buf.get(), k, pos + done))
            return false;
        if (done + k > crcFrom) {
            const size_t skip = size_t(crcFrom > done ? crcFrom - done : 0);
            crc = zipio::crc32(crc, buf.get() + skip, k - skip);
        }
        done += k;
    }
    return true;
}

// Writes the `size` bytes at `data` to `fd` at `pos`, taking their CRC-32 on the way.
bool writeStored(int fd, const uint8_t* data, uint64_t size, uint64_t pos, uint32_t& crc) {
    crc = 0;
    for (uint64_t done = 0; done < size;) {
        const size_t k = size_t(std::min<uint64_t>(size - done, kCopyPiece));
        crc = zipio::crc32(crc, data + done, k);
        if (!fileio::writeAt(fd, data + done, k, pos + done)) return false;
        done += k;
    }
    return true;
}

// Writes the `m.size` bytes of file member `m` to `fd` at `pos` in large pieces, taking their
// CRC-32 on the way and telling `m.progress` after each piece. False with `why` set when the
// file does not open or holds fewer bytes (it shrank since it was added), or when a write fails.
bool writeFromFile(int fd, OwnMember& m, uint64_t pos, std::string& why) {
    const int in = ::open(m.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        why = "couldn't read " + m.file + ": " + std::strerror(errno);
        return false;
    }
    std::unique_ptr<uint8_t[], PageFree> buf(new (kPageAlign, std::nothrow) uint8_t[kCopyPiece]);
    bool ok = buf != nullptr;
    m.crc = 0;
    for (uint64_t done = 0; ok && done < m.size;) {
        const size_t k = size_t(std::min<uint64_t>(m.size - done, kCopyPiece));
        if (!fileio::readAt(in, buf.get(), k, done)) {
            why = "couldn't read " + m.file + ": " +
                  (errno ? std::string(std::strerror(errno)) : std::string("short read"));
            ok = false;
            break;
        }
        m.crc = zipio::crc32(m.crc, buf.get(), k);
        ok = fileio::writeAt(fd, buf.get(), k, pos + done);
        done += k;
        if (ok && m.progress) m.progress(done);
    }
    ::close(in);
    return ok;
}

// The zip64 block holding those of `size`, `comp` and `offset` whose flag is set, in the
// format's order.
void zip64Block(std::vector<uint8_t>& v, bool s, uint64_t size, bool c, uint64_t comp, bool o,
                uint64_t offset) {
    const uint16_t n = uint16_t(8 * (int(s) + int(c) + int(o)));
    if (n == 0) return;
    put16(v, kZip64Extra);
    put16(v, n);
    if (s) put64(v, size);
    if (c) put64(v, comp);
    if (o) put64(v, offset);
}

// The fields a stored member's local header and central record share, from the version
// needed to the extra field's length: zip64 sizes when its size needs them.
void sharedFields(std::vector<uint8_t>& v, const OwnMember& m, bool big, uint16_t need,
                  size_t extraLen) {
    uint16_t time = 0, date = 0;
    dosTime(m.mtime, time, date);
    put16(v, need);
    put16(v, utf8Name(m.name) ? kFlagUtf8 : 0);
    put16(v, kStored);
    put16(v, time);
    put16(v, date);
    put32(v, m.crc);
    put32(v, big ? kMarker32 : uint32_t(m.size));
    put32(v, big ? kMarker32 : uint32_t(m.size));
    put16(v, uint16_t(m.name.size()));
    put16(v, uint16_t(extraLen));
}

// Whether stored member `m` has zip64 size records.
bool zip64Sizes(const OwnMember& m, const Zip64Limits& lim) { return m.zip64 || m.size >= lim.size; }

// A stored member's local header (zip64 sizes when its size needs them).
std::vector<uint8_t> localHeader(const OwnMember& m, const Zip64Limits& lim) {
    const bool big = zip64Sizes(m, lim);
    std::vector<uint8_t> extra;
    zip64Block(extra, big, m.size, big, m.size, false, 0);
    std::vector<uint8_t> h;
    put32(h, kLocalSig);
    sharedFields(h, m, big, big ? kNeedZip64 : kNeedStored, extra.size());
    append(h, m.name.data(), m.name.size());
    append(h, extra.data(), extra.size());
    return h;
}

// Appends the central record of stored member `m` to `cd`.
void memoryRecord(const OwnMember& m, const Zip64Limits& lim, std::vector<uint8_t>& cd) {
    const bool s = zip64Sizes(m, lim), o = m.offset >= lim.size;
    std::vector<uint8_t> extra;
    zip64Block(extra, s, m.size, s, m.size, o, m.offset);
    put32(cd, kCentralSig);
    put16(cd, kMadeBy);
    sharedFields(cd, m, s, extra.empty() ? kNeedStored : kNeedZip64, extra.size());
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, kFileAttributes);
    put32(cd, o ? kMarker32 : uint32_t(m.offset));
    append(cd, m.name.data(), m.name.size());
    append(cd, extra.data(), extra.size());
}

// Appends the central record of raw copy `m` to `cd`: the old record with its offset (and
// disk) changed; its zip64 block rebuilt when the old record or the new values use one.
// False when the old extra field does not read as blocks or the new one would not fit.
bool copyRecord(const OwnMember& m, const Zip64Limits& lim, std::vector<uint8_t>& cd) {
    const uint8_t* c = m.central.data();
    const size_t nameLen = bytes::rd16(c + 28), extraLen = bytes::rd16(c + 30),
                 commentLen = bytes::rd16(c + 32);
    const uint8_t* extra = c + kCentralSize + nameLen;
    const bool s = m.size >= lim.size, k = m.compSize >= lim.size, o = m.offset >= lim.size;
    const bool old64 = bytes::rd32(c + 20) == kMarker32 || bytes::rd32(c + 24) == kMarker32 ||
                       bytes::rd32(c + 42) == kMarker32 || bytes::rd16(c + 34) == kMarker16 ||
                       hasZip64(extra, extraLen);
    const size_t at = cd.size();
    if (!s && !k && !o && !old64) {
        append(cd, c, m.central.size());
        bytes::wr16(cd.data() + at + 34, 0);
        bytes::wr32(cd.data() + at + 42, uint32_t(m.offset));
        return true;
    }
    std::vector<uint8_t> fresh;
    zip64Block(fresh, s, m.size, k, m.compSize, o, m.offset);
    for (size_t p = 0; p < extraLen;) {
        if (extraLen - p < 4) return false;
        const uint16_t id = bytes::rd16(extra + p), n = bytes::rd16(extra + p + 2);
        if (extraLen - p - 4 < n) return false;
        if (id != kZip64Extra) append(fresh, extra + p, 4 + size_t(n));
        p += 4 + size_t(n);
    }
    if (fresh.size() > kMaxField) return false;
    append(cd, c, kCentralSize);
    uint8_t* r = cd.data() + at;
    if (!fresh.empty() && hasZip64(fresh.data(), fresh.size()) && bytes::rd16(r + 6) < kNeedZip64)
        bytes::wr16(r + 6, kNeedZip64);
    bytes::wr32(r + 20, k ? kMarker32 : uint32_t(m.compSize));
    bytes::wr32(r + 24, s ? kMarker32 : uint32_t(m.size));
    bytes::wr16(r + 30, uint16_t(fresh.size()));
    bytes::wr16(r + 34, 0);
    bytes::wr32(r + 42, o ? kMarker32 : uint32_t(m.offset));
    append(cd, c + kCentralSize, nameLen);
    append(cd, fresh.data(), fresh.size());
    append(cd, extra + extraLen, commentLen);
    return true;
}

// How many bytes own member `m` takes in the archive.
uint64_t memberLength(const OwnMember& m, const Zip64Limits& lim) {
    if (!m.from) return kLocalSize + m.name.size() + (zip64Sizes(m, lim) ? 20 : 0) + m.size;
    return m.localSize + m.compSize + (m.descriptor ? (m.localZip64 ? 24 : 16) : 0);
}

// Writes own member `m` at its offset: its local header, its bytes and, for a copy whose
// header announces one, a data descriptor. False on a failed write (with `why` set when a
// file member's file fails), or with `damaged` set when a stored copy's bytes do not match
// their CRC-32.
bool writeMember(int fd, OwnMember& m, const Zip64Limits& lim, bool& damaged, std::string& why) {
    uint64_t pos = m.offset;
    if (!m.from) {
        // The bytes first: the header holds their CRC-32.
        const size_t headerSize = kLocalSize + m.name.size() + (zip64Sizes(m, lim) ? 20 : 0);
        const bool written = m.file.empty()
                                 ? writeStored(fd, m.data, m.size, pos + headerSize, m.crc)
                                 : writeFromFile(fd, m, pos + headerSize, why);
        if (!written) return false;
        const std::vector<uint8_t> h = localHeader(m, lim);
        return fileio::writeAt(fd, h.data(), h.size(), pos);
    }
    const uint64_t n = m.localSize + m.compSize;
    uint32_t crc = 0;
    if (!copyBytes(*m.from, m.local, n, fd, pos, m.localSize, crc)) return false;
    // A stored entry's bytes are its contents: one damaged in the old archive is not carried.
    if (m.stored && crc != m.crc) {
        damaged = true;
        return false;
    }
    pos += n;
    if (m.descriptor) {
        // A descriptor of our own from the central record's values (the old one is not
        // parsed: its length is not stated anywhere).
        std::vector<uint8_t> d;
        put32(d, kDescriptorSig);
        put32(d, m.crc);
        if (m.localZip64) {
            put64(d, m.compSize);
            put64(d, m.size);
        } else {
            put32(d, uint32_t(m.compSize));
            put32(d, uint32_t(m.size));
        }
        if (!fileio::writeAt(fd, d.data(), d.size(), pos)) return false;
    }
    return true;
}

// The end of the archive: zip64 end record and locator when needed, then the end record.
void endRecords(std::vector<uint8_t>& v, uint64_t count, uint64_t cdAt, uint64_t cdSize,
                const Zip64Limits& lim) {
    const bool n64 = count >= lim.count, s64 = cdSize >= lim.size, a64 = cdAt >= lim.size;
    if (n64 || s64 || a64) {
        const uint64_t end64At = cdAt + cdSize;
        put32(v, kEnd64Sig);
        put64(v, kEnd64Size - 12);
        put16(v, kMadeBy);
        put16(v, kNeedZip64);
        put32(v, 0);
        put32(v, 0);
        put64(v, count);
        put64(v, count);
        put64(v, cdSize);
        put64(v, cdAt);
        put32(v, kLocator64Sig);
        put32(v, 0);
        put64(v, end64At);
        put32(v, 1);
    }
    put32(v, kEndSig);
    put16(v, 0);
    put16(v, 0);
    put16(v, n64 ? kMarker16 : uint16_t(count));
    put16(v, n64 ? kMarker16 : uint16_t(count));
    put32(v, s64 ? kMarker32 : uint32_t(cdSize));
    put32(v, a64 ? kMarker32 : uint32_t(cdAt));
    put16(v, 0);
}

// The central directory at `cdAt` (every member in the order added: libzip's records as it
// wrote them, own records built here) and the end records, into `tail`.
bool buildTail(const OwnPlan& plan, const layout::Directory* theirs,
               const std::vector<uint8_t>& theirCd, uint64_t cdAt, const Zip64Limits& lim,
               std::vector<uint8_t>& tail, std::string& error, const std::string& path) {
    for (const OwnPlan::Slot& s : plan.order) {
        if (!s.own) {
            const layout::Record& r = theirs->records[size_t(s.index)];
            append(tail, theirCd.data() + (r.central - theirs->cdAt), r.centralSize);
            continue;
        }
        const OwnMember& m = plan.members[size_t(s.index)];
        if (!m.from) {
            memoryRecord(m, lim, tail);
        } else if (!copyRecord(m, lim, tail)) {
            error = "can't write " + path + ": bad extra field in " + m.name;
            return false;
        }
    }
    const uint64_t cdSize = tail.size();
    endRecords(tail, plan.order.size(), cdAt, cdSize, lim);
    return true;
}

}  // namespace

size_t ownMembers(const Writer& w) { return w.own ? w.own->members.size() : 0; }

bool hasMember(const Writer& w, const std::string& name) {
    if (w.own && w.own->names.count(name)) return true;
    return w.archive && zip_name_locate(w.archive, name.c_str(), ZIP_FL_ENC_RAW) >= 0;
}

void noteLibzipMember(Writer& w, uint64_t index) {
    if (w.own) w.own->order.push_back({false, index});
}

namespace {

bool addOwn(Writer& w, OwnMember&& m, std::string& error) {
    OwnPlan* plan = planOf(w);
    plan->names.insert(m.name);
    plan->order.push_back({true, plan->members.size()});
    plan->members.push_back(std::move(m));
    ++w.added;
    (void)error;
    return true;
}

// Whether a stored member may be added under `name`: one that fits its length field and is
// not taken; false with `error` set otherwise.
bool newStoredName(const Writer& w, const std::string& name, std::string& error) {
    if (name.size() > kMaxField) {
        error = "couldn't add " + name + ": name too long";
        return false;
    }
    if (hasMember(w, name)) {
        error = "couldn't add " + name + ": " + codeText(ZIP_ER_EXISTS);
        return false;
    }
    return true;
}

}  // namespace

bool addOwnMemory(Writer& w, const std::string& name, const uint8_t* data, size_t size,
                  std::string& error) {
    if (!newStoredName(w, name, error)) return false;
    OwnMember m;
    m.name = name;
    m.mtime = int64_t(::time(nullptr));
    m.data = data;
    m.size = m.compSize = size;
    return addOwn(w, std::move(m), error);
}

bool addOwnFile(Writer& w, const std::string& name, const std::string& path, uint64_t size,
                int64_t mtime, bool zip64, std::function<void(uint64_t)> progress,
                std::string& error) {
    if (!newStoredName(w, name, error)) return false;
    OwnMember m;
    m.name = name;
    m.mtime = mtime ? mtime : int64_t(::time(nullptr));
    m.file = path;
    m.size = m.compSize = size;
    m.zip64 = zip64;
    m.progress = std::move(progress);
    return addOwn(w, std::move(m), error);
}

bool addOwnCopy(Writer& w, const Reader& from, const Entry& e, std::string& error) {
    const std::shared_ptr<const layout::Directory>& d = from.directory;
    if (!d || e.index >= d->records.size()) {
        error = couldntCopy(e.name, "no such entry");
        return false;
    }
    if (hasMember(w, e.name)) {
        error = "couldn't copy " + e.name + ": " + codeText(ZIP_ER_EXISTS);
        return false;
    }
    // Overlapping entries would copy one stored member many times over.
    OwnPlan* plan = planOf(w);
    if (std::find(plan->checked.begin(), plan->checked.end(), d) == plan->checked.end()) {
        std::string why;
        if (!checkLayout(from, why)) {
            error = "couldn't copy " + e.name + ": " + why;
            return false;
        }
        plan->checked.push_back(d);
    }
    const layout::Record& rec = d->records[size_t(e.index)];
    if (rec.compSize != e.compSize || rec.size != e.size) {
        error = couldntCopy(e.name, "damaged entry");
        return false;
    }
    uint8_t h[kLocalSize];
    if (!readFrom(*d, rec.local, h, sizeof h) || bytes::rd32(h) != kLocalSig) {
        error = couldntCopy(e.name, "its local header does not read");
        return false;
    }
    const size_t nameLen = bytes::rd16(h + 26), extraLen = bytes::rd16(h + 28);
    std::vector<uint8_t> tail(nameLen + extraLen);
    const uint64_t localSize = kLocalSize + nameLen + extraLen;
    if (!readFrom(*d, rec.local + kLocalSize, tail.data(), tail.size())) {
        error = couldntCopy(e.name, "its local header does not read");
        return false;
    }
    if (std::string_view(reinterpret_cast<const char*>(tail.data()), nameLen) != rec.name) {
        error = couldntCopy(e.name, "its local name differs");
        return false;
    }
    if (bytes::rd16(h + 8) != e.method) {
        error = couldntCopy(e.name, "its local header differs");
        return false;
    }
    // The stored bytes end before the central directory (inside the archive).
    const uint64_t dataAt = rec.local + localSize;
    if (dataAt > d->cdAt || rec.compSize > d->cdAt - dataAt) {
        error = couldntCopy(e.name, "its data runs past the archive");
        return false;
    }
    OwnMember m;
    m.name = e.name;
    m.from = d;
    m.local = rec.local;
    m.localSize = localSize;
    m.descriptor = (bytes::rd16(h + 6) & kFlagDescriptor) != 0;
    m.localZip64 = hasZip64(tail.data() + nameLen, extraLen);
    m.stored = e.method == kStored && !e.encrypted && e.compSize == e.size;
    m.size = rec.size;
    m.compSize = rec.compSize;
    m.central.resize(rec.centralSize);
    if (rec.centralSize < kCentralSize ||
        !readFrom(*d, rec.central, m.central.data(), m.central.size())) {
        error = couldntCopy(e.name, "its central record does not read");
        return false;
    }
    m.crc = bytes::rd32(m.central.data() + 16);
    // The record written is the one read here: it must say what libzip's reading says (a
    // damaged end record can send the two readers to different bytes).
    if (bytes::rd16(m.central.data() + 10) != e.method || m.crc != e.crc) {
        error = couldntCopy(e.name, "damaged entry");
        return false;
    }
    return addOwn(w, std::move(m), error);
}

bool finishOwn(Writer& w, const Zip64Limits& lim, std::string& error) {
    OwnPlan& plan = *w.own;
    const int fd = w.fd;
    w.fd = -1;
    const uint64_t libzipCount = w.added - plan.members.size();
    bool ok = true;
    uint64_t pos = 0;
    std::shared_ptr<const layout::Directory> theirs;
    std::vector<uint8_t> theirCd;
    if (libzipCount > 0) {
        if (zip_close(w.archive) != 0) {
            error = lowerFirst(zip_strerror(w.archive));
            zip_discard(w.archive);
            ok = false;
        }
        w.archive = nullptr;
        if (ok) {
            // Read back the central directory libzip wrote; the own members go in its place.
            struct stat st {};
            layout::Bytes b;
            if (::fstat(fd, &st) == 0) {
                b.size = uint64_t(st.st_size);
                const uint64_t size = b.size;
                b.read = [fd, size](uint64_t at, void* to, size_t n) {
                    return at <= size && n <= size - at && fileio::readAt(fd, to, n, at);
                };
                theirs = layout::readDirectory(std::move(b));
            }
            ok = theirs && theirs->records.size() == libzipCount;
            if (ok) {
                theirCd.resize(size_t(theirs->cdSize));
                ok = theirCd.empty() ||
                     fileio::readAt(fd, theirCd.data(), theirCd.size(), theirs->cdAt);
                pos = theirs->cdAt;
            }
            if (!ok) error = "can't write " + w.path + ": libzip's archive does not read back";
        }
    } else {
        zip_discard(w.archive);  // nothing of libzip's: the file stays empty
        w.archive = nullptr;
    }
    // Where each own member goes, and the central directory and end records after them
    // (their length does not depend on the CRC-32s still to be taken).
    std::vector<uint8_t> tail;
    uint64_t end = pos;
    if (ok) {
        for (OwnMember& m : plan.members) {
            m.offset = end;
            end += memberLength(m, lim);
        }
        ok = buildTail(plan, theirs.get(), theirCd, end, lim, tail, error, w.path);
    }
    if (ok) {
        // The whole file's blocks are allocated before its bytes are written, and libzip's
        // part is handed to writeback: ext4 then has no delayed allocation left to force out
        // (all of the file, synchronously) when the finished archive is renamed over an
        // older one. Both are only for speed: a failure changes nothing.
        if (pos > 0) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        (void)::fallocate(fd, 0, off_t(pos), off_t(end + tail.size() - pos));
    }
    for (size_t i = 0; ok && i < plan.members.size(); ++i) {
        bool damaged = false;
        std::string why;
        ok = writeMember(fd, plan.members[i], lim, damaged, why);
        if (!ok)
            error = damaged        ? couldntCopy(plan.members[i].name, "damaged entry (CRC-32)")
                    : !why.empty() ? why
                                   : "can't write " + w.path + ": couldn't write " + plan.members[i].name;
    }
    if (ok) {
        tail.clear();
        ok = buildTail(plan, theirs.get(), theirCd, end, lim, tail, error, w.path);
    }
    if (ok) {
        const uint64_t last = end + tail.size();
        struct stat st {};
        ok = fileio::writeAt(fd, tail.data(), tail.size(), end) && ::fstat(fd, &st) == 0 &&
             (uint64_t(st.st_size) <= last || ::ftruncate(fd, off_t(last)) == 0);
        if (!ok) error = "can't write " + w.path + ": " + std::strerror(errno);
    }
    if (!ok && ::ftruncate(fd, 0) != 0) {
        // The caller removes or reports the target.
    }
    if (::close(fd) != 0 && ok) {
        error = "can't write " + w.path + ": " + std::strerror(errno);
        ok = false;
    }
    w.own.reset();
    w.added = 0;
    w.keep.clear();
    return ok;
}

}  // namespace zipio::detail
