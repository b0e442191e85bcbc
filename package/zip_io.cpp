#include "package/zip_io.h"

#include "package/zip_layout.h"

#include <libdeflate.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

namespace zipio {
namespace {

constexpr size_t kPiece = kSinkPiece;
// Deflate's largest ratio: a 258-byte match coded in two bits.
constexpr uint64_t kDeflateRatio = 1032;
// The first buffer of an entry whose method has no ratio bound.
constexpr uint64_t kGrowStart = uint64_t(1) << 20;
// Pieces in which a stored entry is read into memory or a file: large reads and writes.
constexpr size_t kFilePiece = size_t(4) << 20;

constexpr size_t kPageSize = 4096;
constexpr std::align_val_t kPageAlign{kPageSize};
struct PageFree {
    template <class T>
    void operator()(T* p) const {
        ::operator delete[](p, kPageAlign);
    }
};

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

std::string errorText(zip_error_t* ze) {
    return lowerFirst(zip_error_strerror(ze));
}

// Adopts a freshly opened source as the reader's archive; frees the source on failure.
bool openSource(Reader& r, zip_source_t* src, zip_error_t* ze, const char* what, std::string& error) {
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, ze);
    if (!z) {
        zip_source_free(src);
        error = std::string("can't open ") + what + ": " + errorText(ze);
        return false;
    }
    r.archive = z;
    return true;
}

bool openZipFile(Reader& r, zip_int64_t index, zip_flags_t flags, zip_file_t*& f, std::string& error) {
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
int64_t readWindow(Reader& r, const Entry& e, uint64_t start, size_t want, uint8_t* at, std::string& error) {
    zip_source_t* src = zip_source_zip(r.archive, r.archive, e.index, ZIP_FL_COMPRESSED, start, zip_int64_t(want));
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

// Streams a stored entry's raw bytes to `sink` in windows of up to `piece` bytes, one read of
// the archive each, and checks the size and the CRC-32 here against the central directory's
// record (an entry of one page or less is also checked by libzip).
//
// The kernel copies file data several times faster when the destination has the same offset
// within a page as the data in the file. When the archive's file tells where its last read
// ended (Reader::fileAt), the first window is kept within one page and every later piece is
// placed at the file offset's alignment; the hint affects speed only.
bool streamStored(Reader& r, const Entry& e, const Sink& sink, size_t piece, std::string& error) {
    const size_t room = size_t(std::min<uint64_t>(e.size, piece));
    std::unique_ptr<uint8_t[], PageFree> buf(new (kPageAlign, std::nothrow) uint8_t[room + kPageSize]);
    if (!buf) {
        error = "not enough memory";
        return false;
    }
    uint64_t total = 0;
    uint32_t crc = 0;
    while (total < e.size) {
        size_t want = size_t(std::min<uint64_t>(e.size - total, room));
        size_t shift = 0;
        if (total == 0)
            want = std::min(want, kPageSize);
        else if (r.fileAt)
            shift = size_t(*r.fileAt % kPageSize);
        uint8_t* at = buf.get() + shift;
        const int64_t n = readWindow(r, e, total, want, at, error);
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

void setLevel(zip_t* z, zip_int64_t idx, Level level) {
    switch (level) {
    case Level::Store: zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_STORE, 0); break;
    case Level::Fast: zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_DEFLATE, 1); break;
    case Level::Default: zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_DEFLATE, 6); break;
    }
}

bool addSourceAs(Writer& w, const std::string& name, zip_source_t* src, Level level, std::string& error) {
    zip_int64_t idx = zip_file_add(w.archive, name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (idx < 0) {
        zip_source_free(src);
        error = "couldn't add " + name + ": " + lowerFirst(zip_strerror(w.archive));
        return false;
    }
    setLevel(w.archive, idx, level);
    ++w.added;
    return true;
}

bool writerReady(const Writer& w, const std::string& name, std::string& error) {
    if (!w.archive) {
        error = "archive not open for writing";
        return false;
    }
    if (name.empty() || name.find('\0') != std::string::npos) {
        error = "bad member name";
        return false;
    }
    return true;
}

// A member fed by a caller's function: the state libzip's source callback works on.
struct CallbackSource {
    Source source;
    int64_t size = -1;
    int64_t mtime = 0;
    zip_error_t err;
};

zip_int64_t callbackSource(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* cs = static_cast<CallbackSource*>(ud);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_READ: {
        int64_t n = -1;
        try {
            n = cs->source ? cs->source(static_cast<uint8_t*>(data), size_t(len)) : -1;
        } catch (...) {
            n = -1;
        }
        if (n < 0 || uint64_t(n) > len) {
            zip_error_set(&cs->err, ZIP_ER_READ, 0);
            return -1;
        }
        return n;
    }
    case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &cs->err);
        if (!st) return -1;
        zip_stat_init(st);
        if (cs->size >= 0) {
            st->size = zip_uint64_t(cs->size);
            st->valid |= ZIP_STAT_SIZE;
        }
        st->mtime = cs->mtime ? time_t(cs->mtime) : time(nullptr);
        st->valid |= ZIP_STAT_MTIME;
        return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&cs->err, data, len);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&cs->err);
        delete cs;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&cs->err, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// The file of an archive being written. libzip's own file target writes through a stdio
// buffer of one file-system block (4 KiB) on the thread that finishes the archive; this one
// gathers libzip's writes in 1 MiB buffers and hands each full buffer to a writer thread of
// its own, which writes it at its file offset. The finishing thread meanwhile goes on
// computing CRC-32s and copying the next member's bytes, so large stored members cost about
// one copy's time, not two. Buffers are written in the order they were filled, so libzip's
// seeks back to rewrite a local header give the same file as sequential writes. A failed
// write is reported by the next write, seek or the commit (the data is buffered either way).
// Without a thread (one could not be started) the buffers are written in place. The file
// create() made is empty, so the archive is always new. A failed archive leaves it empty.
constexpr size_t kWriteBuffer = size_t(1) << 20;
constexpr size_t kWriteBuffers = 4;

struct FileTarget {
    struct Buffer {
        std::unique_ptr<char[], PageFree> data;  // kWriteBuffer bytes, page-aligned
        size_t fill = 0;
        uint64_t offset = 0;  // where data[0] goes in the file
    };
    std::string path;
    int file = -1;  // the target, open from create() until the source is freed
    int fd = -1;    // `file` while an archive is being written, else -1
    uint64_t pos = 0;  // where the next byte goes
    uint64_t end = 0;  // the end of what has been written
    Buffer* current = nullptr;
    Buffer buffers[kWriteBuffers];
    // Shared with the writer thread, under `lock`.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Buffer*> queue;  // full buffers, oldest first
    std::vector<Buffer*> idle;
    bool busy = false;  // the writer is writing a buffer it took off the queue
    bool stop = false;
    int failure = 0;  // errno of the first failed write
    std::thread writer;
    zip_error_t err;
};

// Writes one buffer at its offset; the errno on failure, else 0.
int writeOut(int fd, const FileTarget::Buffer& b) {
    size_t done = 0;
    while (done < b.fill) {
        const ssize_t n = ::pwrite(fd, b.data.get() + done, b.fill - done, off_t(b.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += size_t(n);
    }
    return 0;
}

void writerLoop(FileTarget* t) {
    std::unique_lock<std::mutex> hold(t->lock);
    for (;;) {
        t->changed.wait(hold, [t] { return t->stop || !t->queue.empty(); });
        if (t->queue.empty()) return;  // stopped with nothing left
        FileTarget::Buffer* b = t->queue.front();
        t->queue.pop_front();
        t->busy = true;
        const bool skip = t->failure != 0;
        hold.unlock();
        const int e = skip ? 0 : writeOut(t->fd, *b);
        hold.lock();
        if (e && !t->failure) t->failure = e;
        t->busy = false;
        b->fill = 0;
        t->idle.push_back(b);
        t->changed.notify_all();
    }
}

// Queues the current buffer (when it holds anything) and takes an idle one for `pos`.
// False (with the error set) after a failed write.
bool flushCurrent(FileTarget* t) {
    FileTarget::Buffer* b = t->current;
    if (b && b->fill == 0) {
        b->offset = t->pos;
        return true;
    }
    t->current = nullptr;
    if (!t->writer.joinable()) {
        const int e = b ? writeOut(t->fd, *b) : 0;
        if (b) b->fill = 0;
        t->current = b ? b : &t->buffers[0];
        t->current->offset = t->pos;
        if (e) {
            zip_error_set(&t->err, ZIP_ER_WRITE, e);
            return false;
        }
        return true;
    }
    std::unique_lock<std::mutex> hold(t->lock);
    if (b) {
        t->queue.push_back(b);
        t->changed.notify_all();
    }
    t->changed.wait(hold, [t] { return !t->idle.empty(); });
    t->current = t->idle.back();
    t->idle.pop_back();
    t->current->offset = t->pos;
    if (t->failure) {
        zip_error_set(&t->err, ZIP_ER_WRITE, t->failure);
        return false;
    }
    return true;
}

// Writes out what is buffered (or, when `keep` is false, drops it), stops the writer thread
// and reports whether every write succeeded (setting the error when not).
bool drain(FileTarget* t, bool keep = true) {
    int e = 0;
    if (!keep && t->current) t->current->fill = 0;
    if (t->writer.joinable()) {
        {
            std::unique_lock<std::mutex> hold(t->lock);
            if (!keep && !t->failure) t->failure = ECANCELED;  // the writer skips the rest
            if (t->current && t->current->fill) t->queue.push_back(t->current);
            t->current = nullptr;
            t->stop = true;
            t->changed.notify_all();
        }
        t->writer.join();
        e = t->failure;
    } else if (t->current && t->current->fill) {
        e = writeOut(t->fd, *t->current);
    }
    t->current = nullptr;
    if (!keep) return true;
    if (e) zip_error_set(&t->err, ZIP_ER_WRITE, e);
    return e == 0;
}

// Ends writing without finishing the archive: stops the thread, dropping what is buffered.
void shutDown(FileTarget* t) {
    drain(t, false);
    t->fd = -1;
}

// Leaves the target empty: a failed archive is never left half-written.
void emptyFile(FileTarget* t) {
    if (t->file >= 0 && ::ftruncate(t->file, 0) != 0) {
        // Nothing more to do: the caller removes or reports the target.
    }
}

zip_int64_t fileTarget(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* t = static_cast<FileTarget*>(ud);
    switch (cmd) {
    case ZIP_SOURCE_STAT:
        // What libzip takes for "no archive there yet".
        zip_error_set(&t->err, ZIP_ER_READ, ENOENT);
        return -1;
    case ZIP_SOURCE_BEGIN_WRITE: {
        shutDown(t);
        // Truncated only when not empty: truncating a file, even an empty one, makes ext4
        // write the whole new archive out to disk when it is closed (its guard for files
        // replaced by truncation), which costs a large archive dearly.
        const int fd = t->file;
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || (st.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
            zip_error_set(&t->err, ZIP_ER_OPEN, fd < 0 ? EBADF : errno);
            return -1;
        }
        for (FileTarget::Buffer& b : t->buffers) {
            if (!b.data) b.data.reset(new (kPageAlign, std::nothrow) char[kWriteBuffer]);
            if (!b.data) {
                zip_error_set(&t->err, ZIP_ER_MEMORY, 0);
                return -1;
            }
            b.fill = 0;
        }
        t->fd = fd;
        t->pos = t->end = 0;
        t->stop = false;
        t->failure = 0;
        t->queue.clear();
        t->idle.clear();
        t->current = &t->buffers[0];
        t->current->offset = 0;
        for (size_t i = 1; i < kWriteBuffers; ++i) t->idle.push_back(&t->buffers[i]);
        try {
            t->writer = std::thread(writerLoop, t);
        } catch (...) {
            // No thread: flushCurrent writes in place.
        }
        return 0;
    }
    case ZIP_SOURCE_WRITE: {
        if (t->fd < 0) {
            zip_error_set(&t->err, ZIP_ER_WRITE, EBADF);
            return -1;
        }
        const auto* p = static_cast<const char*>(data);
        size_t left = size_t(len);
        while (left > 0) {
            if (t->current->fill == kWriteBuffer && !flushCurrent(t)) return -1;
            const size_t n = std::min(left, kWriteBuffer - t->current->fill);
            std::memcpy(t->current->data.get() + t->current->fill, p, n);
            t->current->fill += n;
            t->pos += n;
            p += n;
            left -= n;
        }
        t->end = std::max(t->end, t->pos);
        return zip_int64_t(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
        auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &t->err);
        if (!args) return -1;
        const zip_int64_t from = args->whence == SEEK_SET   ? 0
                                 : args->whence == SEEK_CUR ? zip_int64_t(t->pos)
                                 : args->whence == SEEK_END ? zip_int64_t(t->end)
                                                            : -1;
        if (t->fd < 0 || from < 0 || args->offset < -from ||
            args->offset > std::numeric_limits<zip_int64_t>::max() - from) {
            zip_error_set(&t->err, ZIP_ER_SEEK, EINVAL);
            return -1;
        }
        const uint64_t to = uint64_t(from + args->offset);
        if (to == t->pos) return 0;
        t->pos = to;
        return flushCurrent(t) ? 0 : -1;
    }
    case ZIP_SOURCE_TELL_WRITE:
        if (t->fd < 0) {
            zip_error_set(&t->err, ZIP_ER_TELL, EBADF);
            return -1;
        }
        return zip_int64_t(t->pos);
    case ZIP_SOURCE_COMMIT_WRITE: {
        const bool written = drain(t);
        const int fd = t->fd;
        t->fd = -1;
        if (!written || fd < 0) {
            if (written) zip_error_set(&t->err, ZIP_ER_WRITE, EBADF);
            emptyFile(t);
            return -1;
        }
        // Closed here, so that a write the kernel reports late fails the archive.
        t->file = -1;
        if (::close(fd) != 0) {
            zip_error_set(&t->err, ZIP_ER_WRITE, errno);
            return -1;
        }
        return 0;
    }
    case ZIP_SOURCE_ROLLBACK_WRITE:
        shutDown(t);
        emptyFile(t);
        return 0;
    case ZIP_SOURCE_REMOVE:
        // Only asked for an archive without entries, which finish() writes itself.
        emptyFile(t);
        return 0;
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&t->err, data, len);
    case ZIP_SOURCE_FREE:
        shutDown(t);
        if (t->file >= 0) ::close(t->file);
        zip_error_fini(&t->err);
        delete t;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // The reading commands are listed because libzip asks for them; a new archive is
        // never read.
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_STAT,
            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
            ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_REMOVE, -1);
    default:
        zip_error_set(&t->err, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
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
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&t->err, data, len);
    case ZIP_SOURCE_FREE:
        zip_source_free(t->inner);
        zip_error_fini(&t->err);
        delete t;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_SEEK,
                                              ZIP_SOURCE_TELL, ZIP_SOURCE_STAT, ZIP_SOURCE_ACCEPT_EMPTY, ZIP_SOURCE_ERROR,
                                              ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&t->err, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// Opens `length` bytes (-1: to the end) of the file at `path` from `offset` on as the
// archive of `r`, as zip_open does (the same source, the same error codes), through a
// TrackedFile. On failure `code` holds libzip's error code.
bool openTracked(Reader& r, const std::string& path, uint64_t offset, zip_int64_t length, int& code) {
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

// An open descriptor shared by the byte readers of one archive.
struct SharedFd {
    int fd = -1;
    ~SharedFd() {
        if (fd >= 0) ::close(fd);
    }
};

// The bytes of the file at `path` from `offset` on, `length` of them (-1: to its end).
layout::Bytes fileBytes(const std::string& path, uint64_t offset, int64_t length) {
    auto f = std::make_shared<SharedFd>();
    f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (f->fd < 0 || ::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const uint64_t fileSize = uint64_t(st.st_size);
    if (offset > fileSize) return {};
    layout::Bytes b;
    b.size = length < 0 ? fileSize - offset : std::min<uint64_t>(uint64_t(length), fileSize - offset);
    const uint64_t size = b.size;
    b.read = [f, offset, size](uint64_t at, void* to, size_t n) {
        if (at > size || n > size - at) return false;
        auto* p = static_cast<uint8_t*>(to);
        while (n) {
            const ssize_t got = ::pread(f->fd, p, n, off_t(offset + at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            p += got;
            n -= size_t(got);
            at += uint64_t(got);
        }
        return true;
    };
    return b;
}

// Reads the archive's directory ourselves; kept only when it lists what libzip lists.
void attachDirectory(Reader& r, layout::Bytes bytes) {
    r.directory = bytes.read ? layout::readDirectory(std::move(bytes)) : nullptr;
    if (r.directory && r.directory->records.size() != entryCount(r)) r.directory.reset();
}

}  // namespace

// ---- Reader ----

Reader::Reader(Reader&& o) noexcept
    : archive(o.archive), methods(o.methods), keep(std::move(o.keep)), bytes(o.bytes), fileAt(o.fileAt),
      directory(std::move(o.directory)) {
    o.archive = nullptr;
    o.bytes = 0;
    o.fileAt = nullptr;
}

Reader& Reader::operator=(Reader&& o) noexcept {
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

Reader::~Reader() {
    close(*this);
}

void close(Reader& r) {
    if (r.archive) zip_discard(r.archive);
    r.archive = nullptr;
    r.keep.reset();
    r.bytes = 0;
    r.fileAt = nullptr;
    r.directory.reset();
}

bool openFile(Reader& r, const std::string& path, std::string& error) {
    close(r);
    int code = 0;
    // A regular file is read through a TrackedFile (libzip's file source all the same);
    // anything else goes to zip_open, whose source decides what it can do with it.
    struct stat st {};
    const bool regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        if (!openTracked(r, path, 0, -1, code)) {
            error = "can't open " + path + ": " + codeText(code);
            return false;
        }
        if (st.st_size > 0) r.bytes = uint64_t(st.st_size);
        attachDirectory(r, fileBytes(path, 0, -1));
        return true;
    }
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!z) {
        error = "can't open " + path + ": " + codeText(code);
        return false;
    }
    r.archive = z;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) r.bytes = uint64_t(st.st_size);
    return true;
}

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
            if (at > size || n > size - at) return false;
            if (n) std::memcpy(to, base + at, n);
            return true;
        };
        attachDirectory(r, std::move(b));
    }
    return ok;
}

bool openShared(Reader& r, std::shared_ptr<const std::vector<uint8_t>> bytes, std::string& error) {
    close(r);
    if (!bytes) {
        error = "can't open memory: no data";
        return false;
    }
    if (!openMemory(r, bytes->data(), bytes->size(), error)) return false;
    r.keep = std::move(bytes);
    return true;
}

bool openFileRange(Reader& r, const std::string& path, uint64_t offset, uint64_t length,
                   std::string& error) {
    close(r);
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

bool openNested(Reader& inner, Reader& outer, uint64_t index, std::string& error) {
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
    zip_source_t* src = zip_source_zip(outer.archive, outer.archive, index, ZIP_FL_COMPRESSED, 0, -1);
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
            const std::shared_ptr<const layout::Directory> od = outer.directory;
            b.read = [od, start](uint64_t at, void* to, size_t n) { return od->bytes.read(start + at, to, n); };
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

bool entryAt(const Reader& r, uint64_t index, Entry& e) {
    if (!r.archive) return false;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(r.archive, index, ZIP_FL_ENC_RAW, &st) != 0) return false;
    const zip_uint64_t need = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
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
        if (opsys == ZIP_OPSYS_UNIX && S_ISDIR(attr >> 16)) e.directory = true;
    }
    return true;
}

bool locate(const Reader& r, std::string_view name, uint64_t& index, Case mode) {
    if (!r.archive || name.find('\0') != std::string_view::npos) return false;
    std::string n(name);
    // An exact match wins over one that differs only in case, as an exact-case reader finds.
    zip_int64_t i = zip_name_locate(r.archive, n.c_str(), ZIP_FL_ENC_RAW);
    if (i < 0 && mode == Case::Ignore) i = zip_name_locate(r.archive, n.c_str(), ZIP_FL_ENC_RAW | ZIP_FL_NOCASE);
    if (i < 0) return false;
    index = uint64_t(i);
    return true;
}

bool find(const Reader& r, std::string_view name, Entry& e, Case mode) {
    uint64_t index = 0;
    return locate(r, name, index, mode) && entryAt(r, index, e);
}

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
                error = "entry " + std::to_string(i) + " ('" + printable(d.records[i].name) + "') lies outside the archive";
                return false;
            }
            spans.push_back({d.records[i].local, end, i});
        }
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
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

std::string printable(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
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

bool sizeFits(const Reader& r, const Entry& e) {
    // The stored bytes that can really be there.
    const uint64_t held = r.bytes ? std::min(e.compSize, r.bytes) : e.compSize;
    if (e.method == kStored) return e.size == e.compSize && e.compSize == held;
    if (e.method == kDeflated) return e.size / kDeflateRatio <= held;
    return r.methods == Methods::Any;
}

namespace {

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
    const bool exact = e.method == kStored || e.method == kDeflated;
    try {
        if (exact)
            out.resize(size_t(e.size));
        else
            out.reserve(size_t(std::min(e.size, kGrowStart)));
    } catch (const std::bad_alloc&) {
        std::vector<uint8_t>().swap(out);
        error = "not enough memory";
        return false;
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
        try {
            // streamEntry stops at the declared size, so the buffer never outgrows it.
            if (size > out.capacity() - out.size())
                out.reserve(size_t(std::min<uint64_t>(e.size, std::max<uint64_t>(out.size() + size, 2 * out.capacity()))));
            out.insert(out.end(), data, data + size);
        } catch (const std::bad_alloc&) {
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
    if (std::fclose(f) != 0 && ok) {
        writeFailed = true;
        ok = false;
    }
    if (writeFailed) error = "can't write " + path;
    if (!ok) std::remove(path.c_str());
    return ok;
}

bool readAt(Reader& r, const Entry& e, uint64_t offset, void* to, size_t n, std::string& error) {
    if (!storedAsIs(e)) {
        error = e.name + " is not stored as-is";
        return false;
    }
    if (offset > e.size || n > e.size - offset) {
        error = "damaged entry " + e.name + ": read past its end";
        return false;
    }
    if (n == 0) return true;
    const int64_t got = readWindow(r, e, offset, n, static_cast<uint8_t*>(to), error);
    if (got < 0) return false;
    if (uint64_t(got) != n) {
        error = "damaged entry " + e.name + ": shorter than declared";
        return false;
    }
    return true;
}

bool readRaw(Reader& r, uint64_t index, std::vector<uint8_t>& out, uint64_t cap, std::string& error) {
    out.clear();
    Entry e;
    if (!readableEntry(r, index, e, error)) return false;
    if (e.compSize > cap || e.compSize > out.max_size()) {
        error = e.name + " is too large";
        return false;
    }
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
    while (pos < e.compSize) {
        zip_int64_t n = zip_fread(f, out.data() + pos, std::min<uint64_t>(e.compSize - pos, 1u << 24));
        if (n <= 0) {
            error = "damaged entry " + e.name + (n < 0 ? ": " + lowerFirst(zip_file_strerror(f)) : ": cut short");
            ok = false;
            break;
        }
        pos += uint64_t(n);
    }
    zip_fclose(f);
    if (!ok) std::vector<uint8_t>().swap(out);
    return ok;
}

uint32_t crc32(uint32_t crc, const void* data, size_t size) {
    return size ? libdeflate_crc32(crc, data, size) : crc;
}

// ---- Writer ----

Writer::Writer(Writer&& o) noexcept
    : archive(o.archive), path(std::move(o.path)), fd(o.fd), added(o.added), keep(std::move(o.keep)) {
    o.archive = nullptr;
    o.fd = -1;
    o.added = 0;
}

Writer& Writer::operator=(Writer&& o) noexcept {
    if (this != &o) {
        discard(*this);
        archive = o.archive;
        path = std::move(o.path);
        fd = o.fd;
        added = o.added;
        keep = std::move(o.keep);
        o.archive = nullptr;
        o.fd = -1;
        o.added = 0;
    }
    return *this;
}

Writer::~Writer() {
    discard(*this);
}

void discard(Writer& w) {
    if (w.archive) zip_discard(w.archive);
    if (w.fd >= 0) ::close(w.fd);
    w.fd = -1;
    w.archive = nullptr;
    w.added = 0;
    w.keep.clear();
}

bool create(Writer& w, const std::string& path, std::string& error) {
    discard(w);
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = "can't write " + path + ": " + std::strerror(errno);
        return false;
    }
    return createOn(w, fd, path, error);
}

bool createOn(Writer& w, int fd, const std::string& path, std::string& error) {
    discard(w);
    // The writer keeps one descriptor (for an archive without members), the target another.
    const int mine = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (mine < 0) {
        if (fd >= 0) ::close(fd);
        error = "can't write " + path + ": " + std::strerror(fd >= 0 ? errno : EBADF);
        return false;
    }
    FileTarget* t = new (std::nothrow) FileTarget;
    if (!t) {
        ::close(fd);
        ::close(mine);
        error = "not enough memory";
        return false;
    }
    t->path = path;
    t->file = fd;
    zip_error_init(&t->err);
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_function_create(fileTarget, t, &ze);
    if (!src) {
        ::close(t->file);
        ::close(mine);
        zip_error_fini(&t->err);
        delete t;
        error = "can't write " + path + ": " + errorText(&ze);
        zip_error_fini(&ze);
        return false;
    }
    zip_t* z = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &ze);
    if (!z) {
        zip_source_free(src);  // closes the target's descriptor
        ::close(mine);
        error = "can't write " + path + ": " + errorText(&ze);
        zip_error_fini(&ze);
        return false;
    }
    zip_error_fini(&ze);
    w.archive = z;
    w.path = path;
    w.fd = mine;
    return true;
}

bool addMemory(Writer& w, const std::string& name, const void* data, size_t size, Level level,
               std::string& error) {
    if (!writerReady(w, name, error)) return false;
    if (!data && size) {
        error = "couldn't add " + name + ": no data";
        return false;
    }
    zip_source_t* src = zip_source_buffer(w.archive, data, size, 0);
    if (!src) {
        error = "couldn't add " + name + ": " + lowerFirst(zip_strerror(w.archive));
        return false;
    }
    return addSourceAs(w, name, src, level, error);
}

bool addBytes(Writer& w, const std::string& name, std::vector<uint8_t>&& bytes, Level level,
              std::string& error) {
    if (!writerReady(w, name, error)) return false;
    std::shared_ptr<std::vector<uint8_t>> owned;
    try {
        owned = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
        w.keep.push_back(owned);
    } catch (const std::bad_alloc&) {
        error = "not enough memory";
        return false;
    }
    return addMemory(w, name, owned->data(), owned->size(), level, error);
}

bool addFile(Writer& w, const std::string& name, const std::string& path, Level level,
             std::string& error) {
    if (!writerReady(w, name, error)) return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "couldn't add " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(f);
    zip_source_t* src = zip_source_file(w.archive, path.c_str(), 0, -1);
    if (!src) {
        error = "couldn't add " + path + ": " + lowerFirst(zip_strerror(w.archive));
        return false;
    }
    return addSourceAs(w, name, src, level, error);
}

bool addSource(Writer& w, const std::string& name, Source source, int64_t size, Level level,
               int64_t mtime, std::string& error) {
    if (!writerReady(w, name, error)) return false;
    if (!source) {
        error = "couldn't add " + name + ": no source";
        return false;
    }
    CallbackSource* cs = new (std::nothrow) CallbackSource;
    if (!cs) {
        error = "not enough memory";
        return false;
    }
    cs->source = std::move(source);
    cs->size = size < 0 ? -1 : size;
    cs->mtime = mtime;
    zip_error_init(&cs->err);
    zip_source_t* src = zip_source_function(w.archive, callbackSource, cs);
    if (!src) {
        zip_error_fini(&cs->err);
        delete cs;
        error = "couldn't add " + name + ": " + lowerFirst(zip_strerror(w.archive));
        return false;
    }
    return addSourceAs(w, name, src, level, error);
}

bool addRawCopy(Writer& w, Reader& from, uint64_t index, std::string& error) {
    Entry e;
    if (!entryAt(from, index, e)) {
        error = "no such entry";
        return false;
    }
    if (!writerReady(w, e.name, error)) return false;
    if (e.encrypted) {
        // libzip cannot carry encrypted data over unchanged; refuse before finish would fail.
        error = "couldn't copy " + e.name + ": encrypted";
        return false;
    }
    zip_source_t* src = zip_source_zip(w.archive, from.archive, index, ZIP_FL_COMPRESSED, 0, -1);
    if (!src) {
        error = "couldn't copy " + e.name + ": " + lowerFirst(zip_strerror(w.archive));
        return false;
    }
    zip_int64_t idx = zip_file_add(w.archive, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (idx < 0) {
        zip_source_free(src);
        error = "couldn't copy " + e.name + ": " + lowerFirst(zip_strerror(w.archive));
        return false;
    }
    // libzip keeps the bytes of a compressed source as they are, but would deflate stored
    // data unless told to store it.
    if (e.method == kStored) zip_set_file_compression(w.archive, zip_uint64_t(idx), ZIP_CM_STORE, 0);
    ++w.added;
    return true;
}

bool finish(Writer& w, std::string& error) {
    if (!w.archive) {
        error = "archive not open for writing";
        return false;
    }
    if (w.added == 0) {
        // libzip removes an archive left without entries; write the bare end record.
        const int fd = w.fd;
        w.fd = -1;
        discard(w);
        static const uint8_t kEmpty[22] = {0x50, 0x4b, 0x05, 0x06};
        bool ok = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, kEmpty, sizeof kEmpty, 0) == ssize_t(sizeof kEmpty);
        if (::close(fd) != 0) ok = false;
        if (!ok) error = "can't write " + w.path;
        return ok;
    }
    if (zip_close(w.archive) != 0) {
        error = lowerFirst(zip_strerror(w.archive));
        discard(w);
        return false;
    }
    w.archive = nullptr;
    w.added = 0;
    w.keep.clear();
    if (w.fd >= 0) ::close(w.fd);
    w.fd = -1;
    return true;
}

}  // namespace zipio
