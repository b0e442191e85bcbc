#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/file_io.h"
#include "package/zip_io_detail.h"

// The sources archives are read from and the windows entries are read through.
namespace zipio::detail {
namespace {

// Where the stored bytes of `e` start in what `r` is read from, by the zip layer's own
// reading of the archive: only when it agrees with libzip's on the entry's stored size and
// all of those bytes lie inside the archive. False otherwise (libzip's window is used then).
bool ownSpan(const Reader& r, const Entry& e, uint64_t& start) {
    if (!r.directory || e.index >= r.directory->records.size()) return false;
    const layout::Directory& d = *r.directory;
    uint64_t end = 0;
    return d.records[size_t(e.index)].compSize == e.compSize &&
           layout::dataSpan(d, size_t(e.index), start, end) && end - start == e.compSize;
}

// Reads `n` bytes at `offset` of the entry whose bytes start at `start` in `r`'s archive.
bool readSpan(const Reader& r, const Entry& e, uint64_t start, uint64_t offset, uint8_t* to,
              size_t n, std::string& error) {
    if (n == 0 || r.directory->bytes.read(start + offset, to, n)) return true;
    error = "damaged entry " + e.name + ": " + codeText(ZIP_ER_READ);
    return false;
}

// Streams a stored entry's raw bytes to `sink` in windows of up to `piece` bytes, one read of
// the archive each, and checks the size and the CRC-32 here against the central directory's
// record (an entry of one page or less is also checked by libzip).
//
// The kernel copies file data several times faster when the destination has the same offset
// within a page as the data in the file. When the archive's file tells where its last read
// ended (Reader::fileAt), the first window is kept within one page and every later piece is
// placed at the file offset's alignment; the hint affects speed only.
bool streamStored(Reader& r, const Entry& e, const Sink& sink, size_t piece, std::string& error) {
    uint64_t start = 0;
    const bool own = ownSpan(r, e, start);
    const size_t room = size_t(std::min<uint64_t>(e.size, piece));
    std::unique_ptr<uint8_t[], PageFree> buf(new (kPageAlign, std::nothrow)
                                                 uint8_t[room + kPageSize]);
    if (!buf) {
        error = "not enough memory";
        return false;
    }
    uint64_t total = 0;
    uint32_t crc = 0;
    while (total < e.size) {
        size_t want = size_t(std::min<uint64_t>(e.size - total, room));
        size_t shift = 0;
        if (own)
            shift = size_t((r.directory->bytes.fileOffset + start + total) % kPageSize);
        else if (total == 0)
            want = std::min(want, kPageSize);
        else if (r.fileAt)
            shift = size_t(*r.fileAt % kPageSize);
        uint8_t* at = buf.get() + shift;
        const int64_t n = own ? (readSpan(r, e, start, total, at, want, error) ? int64_t(want) : -1)
                              : readWindow(r, e, total, want, at, error);
        if (n < 0) return false;
        if (n == 0) break;
        crc = libdeflate_crc32(crc, at, size_t(n));
        total += uint64_t(n);
        if (!sink(at, size_t(n))) {
            error = "couldn't take entry " + e.name;
            return false;
        }
        if (size_t(n) < want) break;
    }
    if (total != e.size) {
        error = "damaged entry " + e.name + ": shorter than declared";
        return false;
    }
    if (crc != e.crc) {
        error = "damaged entry " + e.name + ": " + codeText(ZIP_ER_CRC);
        return false;
    }
    return true;
}

// The file under an archive opened by openFile or openFileRange: libzip's own file source,
// wrapped to note where in the file (counted from its first byte) the last read ended, for
// streamStored's placement of its buffer. Every command is passed on unchanged.
struct TrackedFile {
    zip_source_t* inner = nullptr;
    uint64_t base = 0;     // where the inner source's first byte lies in the file
    uint64_t pos = 0;      // the inner source's position
    uint64_t readEnd = 0;  // file offset just past the last read
    zip_error_t err;
};

zip_int64_t failFrom(TrackedFile* t) {
    zip_error_t* ie = zip_source_error(t->inner);
    zip_error_set(&t->err, zip_error_code_zip(ie), zip_error_code_system(ie));
    return -1;
}

zip_int64_t trackedFile(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* t = static_cast<TrackedFile*>(ud);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            if (zip_source_open(t->inner) < 0) return failFrom(t);
            t->pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            const zip_int64_t n = zip_source_read(t->inner, data, len);
            if (n < 0) return failFrom(t);
            t->pos += uint64_t(n);
            t->readEnd = t->base + t->pos;
            return n;
        }
        case ZIP_SOURCE_CLOSE:
            if (zip_source_close(t->inner) < 0) return failFrom(t);
            return 0;
        case ZIP_SOURCE_SEEK: {
            auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &t->err);
            if (!args) return -1;
            if (zip_source_seek(t->inner, args->offset, args->whence) < 0) return failFrom(t);
            const zip_int64_t at = zip_source_tell(t->inner);
            if (at < 0) return failFrom(t);
            t->pos = uint64_t(at);
            return 0;
        }
        case ZIP_SOURCE_TELL: {
            const zip_int64_t at = zip_source_tell(t->inner);
            return at < 0 ? failFrom(t) : at;
        }
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &t->err);
            if (!st) return -1;
            if (zip_source_stat(t->inner, st) < 0) return failFrom(t);
            return sizeof(*st);
        }
        case ZIP_SOURCE_ACCEPT_EMPTY:
            return 0;  // as libzip's file source: an empty file is not an archive
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&t->err, data, len);
        case ZIP_SOURCE_FREE:
            zip_source_free(t->inner);
            zip_error_fini(&t->err);
            delete t;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_SEEK,
                ZIP_SOURCE_TELL, ZIP_SOURCE_STAT, ZIP_SOURCE_ACCEPT_EMPTY, ZIP_SOURCE_ERROR,
                ZIP_SOURCE_FREE, -1);
        default: zip_error_set(&t->err, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

// An open descriptor shared by the byte readers of one archive.
struct SharedFd {
    int fd = -1;
    ~SharedFd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// libzip's texts start with a capital; ours are lower-case (an acronym such as "CRC" stays).
std::string lowerFirst(const char* text) {
    std::string s = text ? text : "unknown error";
    if (!s.empty() && !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1]))))
        s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::string codeText(int code) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string s = lowerFirst(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return s;
}

std::string errorText(zip_error_t* ze) { return lowerFirst(zip_error_strerror(ze)); }

// Adopts a freshly opened source as the reader's archive; frees the source on failure.
bool openSource(Reader& r, zip_source_t* src, zip_error_t* ze, const char* what,
                std::string& error) {
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, ze);
    if (!z) {
        zip_source_free(src);
        error = std::string("can't open ") + what + ": " + errorText(ze);
        return false;
    }
    r.archive = z;
    return true;
}

bool openZipFile(Reader& r, zip_int64_t index, zip_flags_t flags, zip_file_t*& f,
                 std::string& error) {
    f = zip_fopen_index(r.archive, zip_uint64_t(index), flags);
    if (!f) {
        error = "can't read entry: " + lowerFirst(zip_strerror(r.archive));
        return false;
    }
    return true;
}

// Whether an entry's stored bytes are its contents, so that they can be read raw.
bool storedAsIs(const Entry& e) {
    return e.method == kStored && !e.encrypted && e.compSize == e.size;
}

// Reads up to `want` raw bytes at `start` of stored entry `e` into `at` through a window that
// libzip opens on the archive (it finds the data past the local header and bounds the window
// by the stored size). A window that is not the whole entry is read without libzip's CRC-32
// check, which would run zlib's CRC-32, several times slower than libdeflate's. Returns the
// count read, or -1 with `error` set.
int64_t readWindow(Reader& r, const Entry& e, uint64_t start, size_t want, uint8_t* at,
                   std::string& error) {
    uint64_t from = 0;
    if (ownSpan(r, e, from)) {
        const size_t n = size_t(std::min<uint64_t>(want, e.compSize - std::min(start, e.compSize)));
        return readSpan(r, e, from, start, at, n, error) ? int64_t(n) : -1;
    }
    zip_source_t* src =
        zip_source_zip(r.archive, r.archive, e.index, ZIP_FL_COMPRESSED, start, zip_int64_t(want));
    if (!src) {
        error = "can't read entry: " + lowerFirst(zip_strerror(r.archive));
        return -1;
    }
    if (zip_source_open(src) < 0) {
        error = "can't read entry: " + errorText(zip_source_error(src));
        zip_source_free(src);
        return -1;
    }
    size_t got = 0;
    while (got < want) {
        const zip_int64_t n = zip_source_read(src, at + got, want - got);
        if (n < 0) {
            error = "damaged entry " + e.name + ": " + errorText(zip_source_error(src));
            got = size_t(-1);
            break;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    zip_source_close(src);
    zip_source_free(src);
    return got == size_t(-1) ? -1 : int64_t(got);
}

int readStoredWhole(Reader& r, const Entry& e, uint8_t* to, std::string& error) {
    uint64_t start = 0;
    if (!storedAsIs(e) || !ownSpan(r, e, start)) return 0;
    // Read in large pieces, each taken into the CRC-32 while it is still in the cache.
    uint32_t crc = 0;
    for (uint64_t done = 0; done < e.size;) {
        const size_t n = size_t(std::min<uint64_t>(e.size - done, kCopyPiece));
        if (!readSpan(r, e, start, done, to + done, n, error)) return -1;
        crc = libdeflate_crc32(crc, to + done, n);
        done += n;
    }
    if (crc != e.crc) {
        error = "damaged entry " + e.name + ": " + codeText(ZIP_ER_CRC);
        return -1;
    }
    return 1;
}

// Streams a whole entry through `sink` in pieces of up to `piece` bytes, checking the
// declared size and, at the end, the CRC-32 (libzip reports a mismatch on the read that meets
// the end). Stored entries take the raw route above.
bool streamEntry(Reader& r, uint64_t index, const Entry& e, const Sink& sink, size_t piece,
                 std::string& error) {
    if (storedAsIs(e)) return streamStored(r, e, sink, piece, error);
    zip_file_t* f = nullptr;
    if (!openZipFile(r, zip_int64_t(index), 0, f, error)) return false;
    std::vector<uint8_t> buf;
    try {
        buf.resize(piece);
    } catch (const std::bad_alloc&) {
        zip_fclose(f);
        error = "not enough memory";
        return false;
    }
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        zip_int64_t n = zip_fread(f, buf.data(), buf.size());
        if (n < 0) {
            error = "damaged entry " + e.name + ": " + lowerFirst(zip_file_strerror(f));
            ok = false;
            break;
        }
        if (n == 0) break;
        total += uint64_t(n);
        if (total > e.size) {
            error = "damaged entry " + e.name + ": longer than declared";
            ok = false;
            break;
        }
        if (!sink(buf.data(), size_t(n))) {
            error = "couldn't take entry " + e.name;
            ok = false;
            break;
        }
    }
    zip_fclose(f);
    if (ok && total != e.size) {
        error = "damaged entry " + e.name + ": shorter than declared";
        ok = false;
    }
    return ok;
}

// Opens `length` bytes (-1: to the end) of the file at `path` from `offset` on as the
// archive of `r`, as zip_open does (the same source, the same error codes), through a
// TrackedFile. On failure `code` holds libzip's error code.
bool openTracked(Reader& r, const std::string& path, uint64_t offset, zip_int64_t length,
                 int& code) {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* file = zip_source_file_create(path.c_str(), offset, length, &ze);
    TrackedFile* t = file ? new (std::nothrow) TrackedFile : nullptr;
    zip_source_t* src = nullptr;
    if (t) {
        t->inner = file;
        t->base = offset;
        zip_error_init(&t->err);
        src = zip_source_function_create(trackedFile, t, &ze);
        if (!src) {
            zip_error_fini(&t->err);
            delete t;
        }
    } else if (file) {
        zip_error_set(&ze, ZIP_ER_MEMORY, 0);
    }
    if (!src) {
        if (file) zip_source_free(file);
        code = zip_error_code_zip(&ze);
        zip_error_fini(&ze);
        return false;
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &ze);
    if (!z) {
        zip_source_free(src);  // frees the file source too
        code = zip_error_code_zip(&ze);
        zip_error_fini(&ze);
        return false;
    }
    zip_error_fini(&ze);
    r.archive = z;
    r.fileAt = &t->readEnd;
    return true;
}

// The bytes of the file at `path` from `offset` on, `length` of them (-1: to its end).
layout::Bytes fileBytes(const std::string& path, uint64_t offset, int64_t length) {
    auto f = std::make_shared<SharedFd>();
    f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (f->fd < 0 || ::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const uint64_t fileSize = uint64_t(st.st_size);
    if (offset > fileSize) return {};
    layout::Bytes b;
    b.size =
        length < 0 ? fileSize - offset : std::min<uint64_t>(uint64_t(length), fileSize - offset);
    const uint64_t size = b.size;
    b.read = [f, offset, size](uint64_t at, void* to, size_t n) {
        return at <= size && n <= size - at && fileio::readAt(f->fd, to, n, offset + at);
    };
    b.fileOffset = offset;
    return b;
}

// Reads the archive's directory ourselves; kept only when it lists what libzip lists.
void attachDirectory(Reader& r, layout::Bytes bytes) {
    r.directory = bytes.read ? layout::readDirectory(std::move(bytes)) : nullptr;
    if (r.directory && r.directory->records.size() != entryCount(r)) r.directory.reset();
}

}  // namespace zipio::detail
