/*
 * Builds an archive in a Writer that create or createOn binds to a target; finish writes it out
 * and discard drops it. Members take one of two routes: stored memory, stored files and copies
 * from a Reader that has a directory go to the addOwn functions, while the rest become libzip
 * sources attached to w.archive. libzip reads its sources only when the archive is closed, so
 * their memory, files and source archives must last until finish. finishWith chooses the ending by
 * which kinds of member were added. Failures return false and put a text in `error`.
 */
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "package/zip_io_detail.h"

// The writer: members from memory, files, callbacks and other archives.
namespace zipio {
using namespace detail;
namespace {

// libzip sets compression by entry index, so the member must already have been added. The last
// argument is the deflate effort, from 1 (quickest) to 9 (smallest).
void setLevel(zip_t* z, zip_int64_t idx, Level level) {
    switch (level) {
        case Level::Store: zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_STORE, 0); break;
        case Level::Fast: zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_DEFLATE, 1); break;
        case Level::Default:
            zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_DEFLATE, 6);
            break;
    }
}

// Takes over `src` whatever the outcome: zip_file_add owns it on success, and each failure path
// frees it. Callers must not touch or free it afterwards.
bool addSourceAs(Writer& w, const std::string& name, zip_source_t* src, Level level,
                 std::string& error) {
    // libzip itself refuses a name it already holds, as no overwrite flag is passed below; this
    // test covers names that it may not know of once w.own exists.
    if (w.own && hasMember(w, name)) {
        zip_source_free(src);
        error = "couldn't add " + name + ": " + codeText(ZIP_ER_EXISTS);
        return false;
    }
    zip_int64_t idx = zip_file_add(w.archive, name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (idx < 0) {
        zip_source_free(src);
        error = "couldn't add " + name + ": " + lowerFirst(zip_strerror(w.archive));
        return false;
    }
    setLevel(w.archive, idx, level);
    noteLibzipMember(w, uint64_t(idx));
    // finishWith takes a count of zero to mean an archive without members.
    ++w.added;
    return true;
}

bool writerReady(const Writer& w, const std::string& name, std::string& error) {
    if (!w.archive) {
        error = "archive not open for writing";
        return false;
    }
    // Names reach libzip through c_str(), which would cut "a\0b" down to "a", so a zero byte is
    // refused here.
    if (name.empty() || name.find('\0') != std::string::npos) {
        error = "bad member name";
        return false;
    }
    return true;
}

// A member fed by a caller's function: the state libzip's source callback works on.
struct CallbackSource {
    Source source;
    // Negative while the length is unknown; STAT then leaves the size out of its answer.
    int64_t size = -1;
    // Seconds since the epoch; 0 stands for the time at which STAT is asked.
    int64_t mtime = 0;
    zip_error_t err;
};

// Opening does not rewind and seeking is not offered, so the caller's function is consumed in one
// pass from front to back. After a command returns -1, libzip fetches the reason from cs->err with
// ZIP_SOURCE_ERROR.
zip_int64_t callbackSource(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* cs = static_cast<CallbackSource*>(ud);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_READ: {
            int64_t n = -1;
            // An exception must not travel through libzip's C frames, so it becomes a read error.
            try {
                n = cs->source ? cs->source(static_cast<uint8_t*>(data), size_t(len)) : -1;
            } catch (...) {
                n = -1;
            }
            // A count above `len` would make libzip take bytes beyond its buffer as data. A count
            // of 0 passes and marks the end.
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
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&cs->err, data, len);
        // Sent when the source's last reference goes. Once the source has been created, this is
        // the only place that deletes the state.
        case ZIP_SOURCE_FREE:
            zip_error_fini(&cs->err);
            delete cs;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default: zip_error_set(&cs->err, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

}  // namespace

// ---- Writer ----

Writer::Writer(Writer&& o) noexcept
    : archive(o.archive),
      path(std::move(o.path)),
      fd(o.fd),
      added(o.added),
      keep(std::move(o.keep)),
      own(std::move(o.own)) {
    // The moved-from Writer still runs its destructor; with the handles cleared it neither
    // discards the archive nor closes the descriptor now held here.
    o.archive = nullptr;
    o.fd = -1;
    o.added = 0;
}

Writer& Writer::operator=(Writer&& o) noexcept {
    // On self-assignment, discard would destroy the very archive that is about to be taken over.
    if (this != &o) {
        discard(*this);
        archive = o.archive;
        path = std::move(o.path);
        fd = o.fd;
        added = o.added;
        keep = std::move(o.keep);
        own = std::move(o.own);
        o.archive = nullptr;
        o.fd = -1;
        o.added = 0;
    }
    return *this;
}

Writer::~Writer() { discard(*this); }

// Drops unfinished work and can be called repeatedly, as each handle is reset. `keep` is cleared
// after zip_discard because libzip's sources may point into those buffers. `path` is left alone,
// and finishWith still uses it for its message.
void discard(Writer& w) {
    if (w.archive) zip_discard(w.archive);
    if (w.fd >= 0) ::close(w.fd);
    w.fd = -1;
    w.archive = nullptr;
    w.added = 0;
    w.keep.clear();
    w.own.reset();
}

bool create(Writer& w, const std::string& path, std::string& error) {
    discard(w);
    int fd;
    // A signal can interrupt open before it has done anything, so EINTR just means another try.
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = "can't write " + path + ": " + std::strerror(errno);
        return false;
    }
    return createOn(w, fd, path, error);
}

// Takes `fd` over from the caller: it is closed here if it cannot be duplicated and otherwise
// handed to makeFileTarget.
bool createOn(Writer& w, int fd, const std::string& path, std::string& error) {
    discard(w);
    // The writer keeps one descriptor (for an archive without members), the target another.
    const int mine = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (mine < 0) {
        if (fd >= 0) ::close(fd);
        error = "can't write " + path + ": " + std::strerror(fd >= 0 ? errno : EBADF);
        return false;
    }
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = makeFileTarget(fd, path, &ze);
    if (!src) {
        ::close(mine);
        error = "can't write " + path + ": " + errorText(&ze);
        zip_error_fini(&ze);
        return false;
    }
    // ZIP_TRUNCATE makes libzip start from an empty archive instead of parsing what the target
    // holds.
    zip_t* z = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &ze);
    if (!z) {
        zip_source_free(src);  // closes the target's descriptor
        ::close(mine);
        error = "can't write " + path + ": " + errorText(&ze);
        zip_error_fini(&ze);
        return false;
    }
    zip_error_fini(&ze);
    // Set only after everything has succeeded, so a failed call leaves the Writer closed and
    // writerReady refuses further members.
    w.archive = z;
    w.path = path;
    w.fd = mine;
    return true;
}

bool addMemory(Writer& w, const std::string& name, const void* data, size_t size, Level level,
               std::string& error) {
    if (!writerReady(w, name, error)) return false;
    // A null pointer with size 0 is accepted and gives an empty member.
    if (!data && size) {
        error = "couldn't add " + name + ": no data";
        return false;
    }
    // Stored bytes are written by the zip layer itself: one CRC-32 and one write.
    if (level == Level::Store)
        return addOwnMemory(w, name, static_cast<const uint8_t*>(data), size, error);
    // The final 0 tells libzip not to free the buffer. It does not copy it either, so on this
    // route `data` must stay valid and unchanged until finish; addBytes is for callers who cannot
    // promise that.
    zip_source_t* src = zip_source_buffer(w.archive, data, size, 0);
    if (!src) {
        error = "couldn't add " + name + ": " + lowerFirst(zip_strerror(w.archive));
        return false;
    }
    return addSourceAs(w, name, src, level, error);
}

bool addStoredFile(Writer& w, const std::string& name, const std::string& path, uint64_t size,
                   int64_t mtime, bool zip64, std::function<void(uint64_t done)> progress,
                   std::string& error) {
    if (!writerReady(w, name, error)) return false;
    return addOwnFile(w, name, path, size, mtime, zip64, std::move(progress), error);
}

bool addBytes(Writer& w, const std::string& name, std::vector<uint8_t>&& bytes, Level level,
              std::string& error) {
    if (!writerReady(w, name, error)) return false;
    std::shared_ptr<std::vector<uint8_t>> owned;
    try {
        // The shared_ptr gives the bytes a fixed address: w.keep can grow without moving what
        // libzip points to. They stay there until the Writer is finished or discarded, even if
        // addMemory then refuses the member.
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
    // libzip would read the file only at finish; opening it once here reports a missing or
    // unreadable file while the caller still knows which one it was adding.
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
    // Until the source exists, the state belongs to this function and is deleted here. After that
    // ZIP_SOURCE_FREE deletes it, also when addSourceAs fails and frees the source.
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
    // Comes before writerReady, which needs the entry's name to check.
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
    // Where the zip layer reads the old archive's directory itself, it copies the entry.
    if (from.directory) return addOwnCopy(w, from, e, error);
    // Records that no real entry has (a damaged directory) would not survive libzip's copy
    // as they are: sizes that the stored bytes cannot give, compressed data of no bytes (a
    // compressed stream is never empty), an empty entry with a CRC-32 other than 0.
    const bool impossible = !sizeFits(from, e) || (e.method != kStored && e.compSize == 0) ||
                            (e.size == 0 && e.crc != 0);
    if (impossible) {
        error = "couldn't copy " + e.name + ": damaged entry";
        return false;
    }
    if (w.own && hasMember(w, e.name)) {
        error = "couldn't copy " + e.name + ": " + codeText(ZIP_ER_EXISTS);
        return false;
    }
    // Offset 0 and length -1 take the entry's whole raw data without decompressing it. The bytes
    // are fetched from from.archive during zip_close, so `from` must stay open until then.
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
    if (e.method == kStored)
        zip_set_file_compression(w.archive, zip_uint64_t(idx), ZIP_CM_STORE, 0);
    noteLibzipMember(w, uint64_t(idx));
    ++w.added;
    return true;
}

bool finish(Writer& w, std::string& error) { return finishWith(w, Zip64Limits{}, error); }

}  // namespace zipio

namespace zipio::detail {

// Has three endings: finishOwn when the zip layer wrote members itself, a bare end record when
// nothing was added, and zip_close when libzip holds all members. Each leaves the Writer closed,
// on failure too, so a second call only reports that the archive is not open.
bool finishWith(Writer& w, const Zip64Limits& limits, std::string& error) {
    if (!w.archive) {
        error = "archive not open for writing";
        return false;
    }
    if (w.own && w.added > 0 && ownMembers(w) > 0) {
        const bool ok = finishOwn(w, limits, error);
        discard(w);
        return ok;
    }
    if (w.added == 0) {
        // libzip removes an archive left without entries; write the bare end record.
        const int fd = w.fd;
        // Taken out of the Writer first, because discard would otherwise close the descriptor
        // needed for writing the record.
        w.fd = -1;
        discard(w);
        // Only the signature is spelled out, kEndSig in little-endian order; the other 18 bytes
        // are zero, giving no entries, an empty directory and no comment.
        static const uint8_t kEmpty[22] = {0x50, 0x4b, 0x05, 0x06};
        bool ok = ::ftruncate(fd, 0) == 0 &&
                  ::pwrite(fd, kEmpty, sizeof kEmpty, 0) == ssize_t(sizeof kEmpty);
        // Some file systems report a failed write only on close, so its result counts as well.
        if (::close(fd) != 0) ok = false;
        if (!ok) error = "can't write " + w.path;
        return ok;
    }
    if (zip_close(w.archive) != 0) {
        // The text belongs to the archive, so it is copied before discard destroys it. A failed
        // zip_close leaves the archive open, which is why discard is needed.
        error = lowerFirst(zip_strerror(w.archive));
        discard(w);
        return false;
    }
    // A successful zip_close has already freed the archive; clearing the pointer keeps the
    // destructor from discarding it again. The kept buffers can go only now, as zip_close was
    // still reading them.
    w.archive = nullptr;
    w.added = 0;
    w.keep.clear();
    if (w.fd >= 0) ::close(w.fd);
    w.fd = -1;
    return true;
}

}  // namespace zipio::detail
