/*
 * Opens zip archives from a path, a byte range of a file, memory or a stored member of another
 * archive, then looks up, checks and unpacks their entries. An open call first closes the Reader
 * and hands the bytes to libzip; it then records the archive's size and, where raw reads are
 * possible, attaches a separately read central directory. Entry details come from libzip through
 * entryAt, with names taken from that directory when present. The read calls refuse unreadable
 * entries in readableEntry before they produce output, then mostly go through streamEntry.
 * Failures return false with text in `error`, and partial results in vectors or files are thrown
 * away.
 */
#include "package/zip_io.h"

#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include "package/zip_io_detail.h"
#include "package/zip_layout.h"

// The public reading calls of the zip layer.
namespace zipio {
using namespace detail;

// ---- Reader ----

Reader::Reader(Reader&& o) noexcept
    : archive(o.archive),
      methods(o.methods),
      keep(std::move(o.keep)),
      bytes(o.bytes),
      fileAt(o.fileAt),
      directory(std::move(o.directory)) {
    // The archive handle is a raw pointer, so it must be cleared here: otherwise the destructors
    // of both readers would discard the same archive. The members moved with std::move need no
    // such step.
    o.archive = nullptr;
    o.bytes = 0;
    o.fileAt = nullptr;
}

// Closes the archive held so far before taking over the other one, since overwriting the raw
// handle would leak it.
Reader& Reader::operator=(Reader&& o) noexcept {
    // Without this test a self-move would close the very archive it is about to take.
    if (this != &o) {
        close(*this);
        archive = o.archive;
        methods = o.methods;
        keep = std::move(o.keep);
        bytes = o.bytes;
        fileAt = o.fileAt;
        directory = std::move(o.directory);
        o.archive = nullptr;
        o.bytes = 0;
        o.fileAt = nullptr;
    }
    return *this;
}

Reader::~Reader() { close(*this); }

// Returns the reader to the unopened state; calling it again does nothing. zip_discard comes
// before keep.reset(), because libzip's source may still point into the bytes that `keep` holds.
// `methods` is not touched, so a restriction set on the reader is not lost here.
void close(Reader& r) {
    if (r.archive) zip_discard(r.archive);
    r.archive = nullptr;
    r.keep.reset();
    r.bytes = 0;
    r.fileAt = nullptr;
    r.directory.reset();
}

// The reader is closed even when the new open fails, so a failed call never leaves the previous
// archive in place.
bool openFile(Reader& r, const std::string& path, std::string& error) {
    close(r);
    int code = 0;
    // A regular file is read through a TrackedFile (libzip's file source all the same);
    // anything else goes to zip_open, whose source decides what it can do with it.
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file takes the tracked path too.
    const bool regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        if (!openTracked(r, path, 0, -1, code)) {
            error = "can't open " + path + ": " + codeText(code);
            return false;
        }
        // A size of 0 in `bytes` means unknown: sizeFits and readRaw then skip their comparison
        // with the archive's size.
        if (st.st_size > 0) r.bytes = uint64_t(st.st_size);
        // The outcome is not checked, as the archive can be used without a directory: entryAt
        // falls back to libzip's names, while checkLayout reports an error.
        attachDirectory(r, fileBytes(path, 0, -1));
        return true;
    }
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!z) {
        error = "can't open " + path + ": " + codeText(code);
        return false;
    }
    r.archive = z;
    // No directory is attached on this path, so checkLayout fails for such an archive and names
    // come from libzip.
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) r.bytes = uint64_t(st.st_size);
    return true;
}

// The bytes are not copied: the 0 passed to zip_source_buffer_create leaves them with the caller,
// who must keep them unchanged in place until the reader is closed. openShared lifts that duty by
// holding a reference.
bool openMemory(Reader& r, const void* data, size_t size, std::string& error) {
    close(r);
    if (!data && size) {
        error = "can't open memory: no data";
        return false;
    }
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_buffer_create(data, size, 0, &ze);
    bool ok = false;
    if (!src)
        error = "can't open memory: " + errorText(&ze);
    else
        ok = openSource(r, src, &ze, "memory", error);
    zip_error_fini(&ze);
    if (ok) {
        r.bytes = size;
        layout::Bytes b;
        b.size = size;
        const auto* base = static_cast<const uint8_t*>(data);
        b.read = [base, size](uint64_t at, void* to, size_t n) {
            // Testing `at` first keeps `size - at` from wrapping, and no sum is formed that could
            // overflow. With size 100, at 90 and n 20, 20 > 10 refuses the read.
            if (at > size || n > size - at) return false;
            if (n) std::memcpy(to, base + at, n);
            return true;
        };
        attachDirectory(r, std::move(b));
    }
    return ok;
}

// `bytes` is taken by value, so the vector survives the close below even when this reader's own
// `keep` was its last other owner.
bool openShared(Reader& r, std::shared_ptr<const std::vector<uint8_t>> bytes, std::string& error) {
    close(r);
    if (!bytes) {
        error = "can't open memory: no data";
        return false;
    }
    if (!openMemory(r, bytes->data(), bytes->size(), error)) return false;
    // Set only after openMemory, whose close() would have reset it.
    r.keep = std::move(bytes);
    return true;
}

bool openFileRange(Reader& r, const std::string& path, uint64_t offset, uint64_t length,
                   std::string& error) {
    close(r);
    // libzip takes a zero length to mean the rest of the file, and a length above the int64_t
    // maximum would turn negative in the casts below.
    if (length == 0 || length > uint64_t(std::numeric_limits<int64_t>::max())) {
        error = "can't open " + path + ": bad byte range";
        return false;
    }
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_file_create(path.c_str(), offset, zip_int64_t(length), &ze);
    bool ok = false;
    if (!src)
        error = "can't open " + path + ": " + errorText(&ze);
    else
        ok = openSource(r, src, &ze, path.c_str(), error);
    zip_error_fini(&ze);
    if (ok) {
        r.bytes = length;
        attachDirectory(r, fileBytes(path, offset, int64_t(length)));
    }
    return ok;
}

// The inner reader draws its bytes from the outer archive, so `outer` must stay open, and its
// Reader's archive unreplaced, for as long as `inner` is used.
bool openNested(Reader& inner, Reader& outer, uint64_t index, std::string& error) {
    // Closing `inner` below would otherwise close the archive the entry is to be read from.
    if (&inner == &outer) {
        error = "can't open an archive inside itself";
        return false;
    }
    close(inner);
    Entry e;
    if (!entryAt(outer, index, e)) {
        error = "no such entry";
        return false;
    }
    if (e.method != kStored || e.encrypted || e.size != e.compSize) {
        error = e.name + " is not stored as-is";
        return false;
    }
    if (e.size == 0) {
        error = "can't open " + e.name + ": not a zip archive";
        return false;
    }
    // The compressed view of a stored entry is its bytes; it is a window on the outer
    // archive's own source, so it seeks without unpacking anything.
    zip_source_t* src =
        zip_source_zip(outer.archive, outer.archive, index, ZIP_FL_COMPRESSED, 0, -1);
    if (!src) {
        error = "can't open " + e.name + ": " + lowerFirst(zip_strerror(outer.archive));
        return false;
    }
    zip_error_t ze;
    zip_error_init(&ze);
    bool ok = openSource(inner, src, &ze, e.name.c_str(), error);
    zip_error_fini(&ze);
    uint64_t start = 0, end = 0;
    if (ok) {
        inner.bytes = e.size;
        inner.fileAt = outer.fileAt;  // inner reads go through outer's file
        if (outer.directory && layout::dataSpan(*outer.directory, size_t(index), start, end) &&
            end - start == e.size) {  // cut short by the archive's end: no bytes of our own
            layout::Bytes b;
            b.size = e.size;
            // The lambda holds its own reference to the outer directory, so the directory object
            // outlives a reset of outer.directory. Offsets are shifted by the start of the entry's
            // data: with start 1000, inner offset 22 reads outer offset 1022.
            const std::shared_ptr<const layout::Directory> od = outer.directory;
            b.read = [od, start](uint64_t at, void* to, size_t n) {
                return od->bytes.read(start + at, to, n);
            };
            // Offsets add up over nesting levels: an outer archive at file offset 4096 with the
            // entry's data at 1000 gives 5096.
            b.fileOffset = od->bytes.fileOffset + start;
            attachDirectory(inner, std::move(b));
        }
    }
    return ok;
}

uint64_t entryCount(const Reader& r) {
    if (!r.archive) return 0;
    zip_int64_t n = zip_get_num_entries(r.archive, 0);
    return n < 0 ? 0 : uint64_t(n);
}

// `e` is written only once libzip has supplied a name, both sizes and the method; on false it
// keeps its former contents. A missing CRC or time is given as 0, which can't be told from a real
// 0.
bool entryAt(const Reader& r, uint64_t index, Entry& e) {
    if (!r.archive) return false;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(r.archive, index, ZIP_FL_ENC_RAW, &st) != 0) return false;
    const zip_uint64_t need =
        ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
    if ((st.valid & need) != need || !st.name) return false;
    // libzip hands a name on cut at a zero byte; the name as stored comes from our own read.
    if (r.directory && index < r.directory->records.size())
        e.name = r.directory->records[size_t(index)].name;
    else
        e.name = st.name;
    e.index = index;
    e.size = st.size;
    e.compSize = st.comp_size;
    e.crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
    e.method = st.comp_method;
    e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    e.mtime = (st.valid & ZIP_STAT_MTIME) ? int64_t(st.mtime) : 0;
    e.directory = !e.name.empty() && e.name.back() == '/';
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (!e.directory && zip_file_get_external_attributes(r.archive, index, 0, &opsys, &attr) == 0) {
        if (attr & 0x10u) e.directory = true;  // MS-DOS directory bit
        // Unix keeps the file mode in the upper 16 bits: 0x41ED0010 >> 16 is 0x41ED, octal 040755,
        // a directory. Other systems may use these bits differently, hence the test of `opsys`.
        if (opsys == ZIP_OPSYS_UNIX && S_ISDIR(attr >> 16)) e.directory = true;
    }
    return true;
}

// A name with a zero byte is refused because c_str() would cut it there, and "a\0b" would find the
// entry "a". `index` is set only on success.
bool locate(const Reader& r, std::string_view name, uint64_t& index, Case mode) {
    if (!r.archive || name.find('\0') != std::string_view::npos) return false;
    std::string n(name);
    // An exact match wins over one that differs only in case, as an exact-case reader finds.
    zip_int64_t i = zip_name_locate(r.archive, n.c_str(), ZIP_FL_ENC_RAW);
    if (i < 0 && mode == Case::Ignore)
        i = zip_name_locate(r.archive, n.c_str(), ZIP_FL_ENC_RAW | ZIP_FL_NOCASE);
    if (i < 0) return false;
    index = uint64_t(i);
    return true;
}

bool find(const Reader& r, std::string_view name, Entry& e, Case mode) {
    uint64_t index = 0;
    return locate(r, name, index, mode) && entryAt(r, index, e);
}

// Checks that each entry's span, from its local header to the end of its data, lies inside the
// archive and that no two spans overlap. A closed reader passes, having nothing to check.
bool checkLayout(const Reader& r, std::string& error) {
    if (!r.archive) return true;
    if (!r.directory) {
        error = "can't read the central directory";
        return false;
    }
    try {
        struct Span {
            uint64_t from, to;
            size_t index;
        };
        const layout::Directory& d = *r.directory;
        std::vector<Span> spans;
        spans.reserve(d.records.size());
        for (size_t i = 0; i < d.records.size(); ++i) {
            uint64_t start = 0, end = 0;
            if (!layout::dataSpan(d, i, start, end)) {
                error = "entry " + std::to_string(i) + " ('" + printable(d.records[i].name) +
                        "') lies outside the archive";
                return false;
            }
            spans.push_back({d.records[i].local, end, i});
        }
        // Once sorted by start, comparing neighbours is enough: if each span begins at or after
        // the end of the one before, no later one can reach back further. Spans 0-100 and 100-180
        // merely touch and pass; 0-100 and 90-180 fail because 90 < 100.
        std::sort(spans.begin(), spans.end(),
                  [](const Span& a, const Span& b) { return a.from < b.from; });
        for (size_t k = 1; k < spans.size(); ++k) {
            if (spans[k].from < spans[k - 1].to) {
                error = "entries '" + printable(d.records[spans[k - 1].index].name) + "' and '" +
                        printable(d.records[spans[k].index].name) + "' overlap";
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        error = "not enough memory";
        return false;
    }
    return true;
}

// Makes a name fit for a one-line message: control bytes become escapes, so a newline turns into
// \x0a, while bytes from 0x80 up pass unchanged and UTF-8 stays readable.
std::string printable(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        // Where char is signed, bytes from 0x80 up would be negative and count as less than 0x20.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(u));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

// Tells whether the declared size is plausible for the bytes present, so that readToMemory can
// refuse an absurd one before allocating for it.
bool sizeFits(const Reader& r, const Entry& e) {
    // The stored bytes that can really be there.
    const uint64_t held = r.bytes ? std::min(e.compSize, r.bytes) : e.compSize;
    if (e.method == kStored) return e.size == e.compSize && e.compSize == held;
    // Dividing avoids the overflow that held * kDeflateRatio could cause. The quotient rounds
    // down, so a size less than one kDeflateRatio over the limit still passes.
    if (e.method == kDeflated) return e.size / kDeflateRatio <= held;
    // Other methods have no ratio to test against, so readToMemory doesn't reserve their full
    // declared size up front.
    return r.methods == Methods::Any;
}

namespace {

// Fresh memory is faulted in page by page as it is first written; one call makes the pages of
// a large buffer at once, in half the time, and a few threads making a part each share the
// kernel's zeroing of them. Only for speed: a failure changes nothing.
constexpr size_t kPrefaultFrom = size_t(16) << 20;
// Counts the calling thread, which makes part 0 itself, so at most three helpers are started.
constexpr size_t kPrefaultThreads = 4;
void prefault(void* p, size_t n) {
    if (n < kPrefaultFrom) return;
    // The start is rounded up and the end down, so only pages wholly inside the buffer are
    // touched. With 4096-byte pages, a buffer at 5000 starts at 8192.
    const uintptr_t from = (uintptr_t(p) + kPageSize - 1) & ~uintptr_t(kPageSize - 1);
    const uintptr_t to = (uintptr_t(p) + n) & ~uintptr_t(kPageSize - 1);
    if (to <= from) return;
    // One part for each started 16 MiB, up to the limit: 40 MiB gives 40 / 16 + 1 = 3 parts, and
    // 48 MiB or more gives 4.
    const size_t parts = std::min<size_t>(kPrefaultThreads, (to - from) / kPrefaultFrom + 1);
    // Rounded down to whole pages because madvise needs an aligned start; the last part runs to
    // `to` and takes up the remainder.
    const size_t part = ((to - from) / parts) & ~(kPageSize - 1);
    const auto make = [from, to, part, parts](size_t i) {
        const uintptr_t a = from + i * part, b = i + 1 == parts ? to : a + part;
        (void)::madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);
    };
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < parts; ++i) {
        try {
            helpers.emplace_back(make, i);
        } catch (...) {
            make(i);  // no thread: made here
        }
    }
    make(0);
    // All helpers must be done before returning, as they use the caller's buffer and the caller
    // may free it.
    for (std::thread& t : helpers) t.join();
}

// Entry `index` of `r` when it exists and is not encrypted; else false with `error` set.
bool readableEntry(const Reader& r, uint64_t index, Entry& e, std::string& error) {
    if (!entryAt(r, index, e)) {
        error = "no such entry";
        return false;
    }
    if (e.encrypted) {
        error = e.name + " is encrypted";
        return false;
    }
    if (r.methods == Methods::StoredOrDeflated && e.method != kStored && e.method != kDeflated) {
        error = e.name + " is unreadable: compression method " + std::to_string(e.method);
        return false;
    }
    return true;
}

}  // namespace

// Unpacks a whole entry into `out`, refusing one larger than `cap`. On failure `out` is left
// empty.
bool readToMemory(Reader& r, uint64_t index, std::vector<uint8_t>& out, uint64_t cap,
                  std::string& error) {
    out.clear();
    Entry e;
    if (!readableEntry(r, index, e, error)) return false;
    if (e.size > cap || e.size > out.max_size()) {
        error = e.name + " is too large";
        return false;
    }
    if (!sizeFits(r, e)) {
        error = "damaged entry " + e.name + ": declares more than it holds";
        return false;
    }
    // For these two methods sizeFits has tested the declared size, so the buffer is made at full
    // length once; for others it grows as data really arrives.
    const bool exact = e.method == kStored || e.method == kDeflated;
    try {
        if (exact) {
            out.reserve(size_t(e.size));
            // Has to sit between the two calls: reserve provides the memory, and resize then
            // writes zeros over it, which would fault in each page singly.
            prefault(out.data(), size_t(e.size));
            out.resize(size_t(e.size));
        } else {
            out.reserve(size_t(std::min(e.size, kGrowStart)));
        }
    } catch (const std::bad_alloc&) {
        // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
        std::vector<uint8_t>().swap(out);
        error = "not enough memory";
        return false;
    }
    if (exact && e.size > 0) {
        // Positive means the entry has been read, negative that it failed, and 0 that this
        // shortcut doesn't apply and streaming takes over.
        const int whole = readStoredWhole(r, e, out.data(), error);
        if (whole < 0) std::vector<uint8_t>().swap(out);
        if (whole != 0) return whole > 0;
    }
    uint64_t pos = 0;
    bool noMemory = false;
    const Sink sink = [&](const uint8_t* data, size_t size) {
        if (exact) {
            if (size > out.size() - pos) return false;  // cannot happen: streamEntry bounds it
            std::memcpy(out.data() + pos, data, size);
            pos += size;
            return true;
        }
        // Doubling keeps repeated copying low, and the declared size caps it. With capacity 64, 60
        // bytes held and 10 arriving, max(70, 128) reserves 128, or 100 if the entry declares 100.
        try {
            // streamEntry stops at the declared size, so the buffer never outgrows it.
            if (size > out.capacity() - out.size())
                out.reserve(size_t(std::min<uint64_t>(
                    e.size, std::max<uint64_t>(out.size() + size, 2 * out.capacity()))));
            out.insert(out.end(), data, data + size);
        } catch (const std::bad_alloc&) {
            // streamEntry sees only a refused piece, so this flag lets the caller report the real
            // cause afterwards.
            noMemory = true;
            return false;
        }
        return true;
    };
    if (!streamEntry(r, index, e, sink, storedAsIs(e) ? kFilePiece : kPiece, error)) {
        if (noMemory) error = "not enough memory";
        std::vector<uint8_t>().swap(out);
        return false;
    }
    return true;
}

// A `piece` of 0 selects the default size. Data goes to the sink as it is unpacked, so after a
// false result the sink may already have received part of the entry.
bool readToSink(Reader& r, uint64_t index, const Sink& sink, std::string& error, size_t piece) {
    Entry e;
    if (!readableEntry(r, index, e, error)) return false;
    if (!sink) {
        error = "no sink";
        return false;
    }
    return streamEntry(r, index, e, sink, piece ? piece : kPiece, error);
}

bool readToFile(Reader& r, uint64_t index, const std::string& path, std::string& error) {
    Entry e;
    if (!readableEntry(r, index, e, error)) return false;
    // Opening truncates an existing file, so this comes after the entry check: a bad index or an
    // encrypted entry leaves the file as it was.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = "can't write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool writeFailed = false;
    const Sink sink = [&](const uint8_t* data, size_t size) {
        if (std::fwrite(data, 1, size, f) != size) writeFailed = true;
        return !writeFailed;
    };
    bool ok = streamEntry(r, index, e, sink, storedAsIs(e) ? kFilePiece : kPiece, error);
    // fclose writes out what stdio still buffers, so a full disk may show only here. It is called
    // first in the condition so that the file is closed after a failed read as well.
    if (std::fclose(f) != 0 && ok) {
        writeFailed = true;
        ok = false;
    }
    // Replaces whatever streamEntry reported, since the refusal came from the write and not from
    // the entry.
    if (writeFailed) error = "can't write " + path;
    if (!ok) std::remove(path.c_str());
    return ok;
}

// Reads a window of a stored entry without going through the bytes before it. The range must lie
// wholly inside the entry; a short read counts as damage, not as success.
bool readAt(Reader& r, const Entry& e, uint64_t offset, void* to, size_t n, std::string& error) {
    if (!storedAsIs(e)) {
        error = e.name + " is not stored as-is";
        return false;
    }
    if (offset > e.size || n > e.size - offset) {
        error = "damaged entry " + e.name + ": read past its end";
        return false;
    }
    // Placed after the range check, so an empty read at exactly e.size succeeds while one beyond
    // it fails.
    if (n == 0) return true;
    const int64_t got = readWindow(r, e, offset, n, static_cast<uint8_t*>(to), error);
    if (got < 0) return false;
    if (uint64_t(got) != n) {
        error = "damaged entry " + e.name + ": shorter than declared";
        return false;
    }
    return true;
}

// Gives the entry's bytes as they lie in the archive, still compressed; they are not compared with
// e.crc here.
bool readRaw(Reader& r, uint64_t index, std::vector<uint8_t>& out, uint64_t cap,
             std::string& error) {
    out.clear();
    Entry e;
    if (!readableEntry(r, index, e, error)) return false;
    if (e.compSize > cap || e.compSize > out.max_size()) {
        error = e.name + " is too large";
        return false;
    }
    // Checked before resize, so a false compressed size can't cause an allocation larger than the
    // archive itself.
    if (r.bytes && e.compSize > r.bytes) {
        error = "damaged entry " + e.name + ": declares more than it holds";
        return false;
    }
    try {
        out.resize(size_t(e.compSize));
    } catch (const std::bad_alloc&) {
        std::vector<uint8_t>().swap(out);
        error = "not enough memory";
        return false;
    }
    zip_file_t* f = nullptr;
    if (!openZipFile(r, zip_int64_t(index), ZIP_FL_COMPRESSED, f, error)) {
        std::vector<uint8_t>().swap(out);
        return false;
    }
    uint64_t pos = 0;
    bool ok = true;
    // zip_fread may return less than asked, so this repeats until compSize bytes are in, asking
    // for at most 16 MiB at a time.
    while (pos < e.compSize) {
        zip_int64_t n =
            zip_fread(f, out.data() + pos, std::min<uint64_t>(e.compSize - pos, 1u << 24));
        // A 0 here means the data ended before compSize. The error text is fetched before
        // zip_fclose, which frees `f`.
        if (n <= 0) {
            error = "damaged entry " + e.name +
                    (n < 0 ? ": " + lowerFirst(zip_file_strerror(f)) : ": cut short");
            ok = false;
            break;
        }
        pos += uint64_t(n);
    }
    zip_fclose(f);
    if (!ok) std::vector<uint8_t>().swap(out);
    return ok;
}

// Continues a running checksum: start with 0 and pass each result to the next call. An empty piece
// returns `crc` unchanged without calling libdeflate, which would answer a null pointer with the
// initial value 0 and lose the sum so far.
uint32_t crc32(uint32_t crc, const void* data, size_t size) {
    return size ? libdeflate_crc32(crc, data, size) : crc;
}

}  // namespace zipio
