#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/file_io.h"
#include "package/zip_io_detail.h"

namespace zipio::detail {
namespace {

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
    int file = -1;     // the target, open from create() until the source is freed
    int fd = -1;       // `file` while an archive is being written, else -1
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
    return fileio::writeAt(fd, b.data.get(), b.fill, b.offset) ? 0 : errno;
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
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&t->err, data, len);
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
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_SEEK,
                ZIP_SOURCE_TELL, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
                ZIP_SOURCE_REMOVE, -1);
        default: zip_error_set(&t->err, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

}  // namespace

zip_source_t* makeFileTarget(int fd, const std::string& path, zip_error_t* ze) {
    FileTarget* t = new (std::nothrow) FileTarget;
    if (!t) {
        ::close(fd);
        zip_error_set(ze, ZIP_ER_MEMORY, 0);
        return nullptr;
    }
    t->path = path;
    t->file = fd;
    zip_error_init(&t->err);
    zip_source_t* src = zip_source_function_create(fileTarget, t, ze);
    if (!src) {
        ::close(t->file);
        zip_error_fini(&t->err);
        delete t;
    }
    return src;
}

}  // namespace zipio::detail
