// zipio: the project's one zip layer (over libzip). Every reader and writer of zip archives
// (packages, bundles, home APKs, scene archives) goes through it.
//
// Threading: a Reader or Writer belongs to one thread at a time; distinct objects may be used
// on distinct threads. While `finish` runs, a Writer writes its file from a helper thread of
// its own (stopped before `finish` returns); Sources are still called on the calling thread.
// readToMemory of a large entry makes its buffer's pages from a few helper threads, joined
// before it reads.
// Archives read here may be hostile: every allocation made on behalf of an entry is bounded by a
// cap the caller gives, and every full read of an entry checks its CRC-32 and its declared size.
//
// Names are handled as raw bytes: what `Entry::name` holds is the name exactly as the
// central directory stores it, and lookups compare against those bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct zip;
struct zip_source;

namespace zipio::layout {
struct Directory;
}
namespace zipio::detail {
struct OwnPlan;
}

namespace zipio {

// Compression methods as the zip format numbers them.
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

// One central-directory record.
struct Entry {
    std::string name;       // raw name bytes
    uint64_t index = 0;     // position in the central directory
    uint64_t size = 0;      // declared uncompressed size
    uint64_t compSize = 0;  // declared stored (compressed) size
    uint32_t crc = 0;       // declared CRC-32
    uint16_t method = 0;    // compression method (kStored, kDeflated, ...)
    bool encrypted = false;
    bool directory = false;  // name ends in '/' or the external attributes mark a directory
    int64_t mtime = 0;       // modification time, seconds since the Unix epoch
};

// Which compression methods a reader decodes. The readers of packages, bundles, APKs and
// scene archives take only stored and deflated members (whose ratio has a bound); members
// of other methods then fail to read as unreadable.
enum class Methods { Any, StoredOrDeflated };

// An open archive for reading. Move-only; the destructor closes it.
struct Reader {
    struct zip* archive = nullptr;
    // The methods full reads decode; kept across open and close.
    Methods methods = Methods::Any;
    // Keeps what the archive reads from alive (shared bytes), when opened that way.
    std::shared_ptr<const void> keep;
    // The length of what the archive is read from (file, bytes, range or entry); 0 when
    // unknown. Bounds what an entry's declared sizes may claim.
    uint64_t bytes = 0;
    // For archives read from a file (openFile, and openNested inside one): the file offset
    // just past the archive's last read of its file, kept by the archive's source. Only a
    // hint for placing read buffers; null otherwise.
    const uint64_t* fileAt = nullptr;
    // The zip layer's own reading of the central directory (names exactly as stored, where
    // each entry lies); null when the archive's bytes cannot be reached or do not read.
    std::shared_ptr<const layout::Directory> directory;

    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    Reader(Reader&& o) noexcept;
    Reader& operator=(Reader&& o) noexcept;
    ~Reader();
};

// Each open* closes what `r` held first. On failure `r` is left closed and `error` holds
// a short message.

// Opens the zip file at `path` read-only.
bool openFile(Reader& r, const std::string& path, std::string& error);
// Opens `size` bytes at `data` as an archive. The bytes are not copied: they must stay
// valid and unchanged until `r` is closed. `data` may be null only when `size` is 0.
bool openMemory(Reader& r, const void* data, size_t size, std::string& error);
// As openMemory, keeping a reference to `bytes` for as long as `r` is open. Null fails.
bool openShared(Reader& r, std::shared_ptr<const std::vector<uint8_t>> bytes, std::string& error);
// Opens the `length` bytes of the file at `path` that start at `offset` as an archive of
// their own (offsets inside are relative to `offset`).
bool openFileRange(Reader& r, const std::string& path, uint64_t offset, uint64_t length,
                   std::string& error);
// Opens the stored entry `index` of `outer` as an archive in place, reading its bytes
// straight out of `outer` without unpacking them (a package inside a bundle). The entry
// must be stored, unencrypted, with equal stored and uncompressed sizes; otherwise this
// fails with "not stored as-is". `outer` must stay open while `inner` is open, and both
// are then used on one thread (inner reads through outer's file). `inner` and `outer` must
// be distinct.
bool openNested(Reader& inner, Reader& outer, uint64_t index, std::string& error);
// Closes the archive (nothing happens to the file). Safe on a closed reader.
void close(Reader& r);

// Number of entries in the central directory; 0 for a closed reader.
uint64_t entryCount(const Reader& r);
// Fills `e` with the record of entry `index`; false when it is out of range or unreadable.
bool entryAt(const Reader& r, uint64_t index, Entry& e);

// How a lookup compares names: Ignore compares ASCII letters without regard to case.
enum class Case { Ignore, Exact };
// The index of the first entry whose full name (directory part included) equals `name`;
// with Case::Ignore an entry of exactly that name wins over one differing only in case.
// False when there is none or `name` holds a zero byte.
bool locate(const Reader& r, std::string_view name, uint64_t& index, Case mode = Case::Ignore);
// locate followed by entryAt.
bool find(const Reader& r, std::string_view name, Entry& e, Case mode = Case::Ignore);

// Checks where the entries of `r` lie (hostile input allowed): every entry's local header,
// name and extra field must lie inside the archive, and no two entries may share a byte
// (from the local header to the end of the stored data, or of the archive) (the check Info-ZIP's
// unzip makes; it stops one stored member being listed many times over). Reads every local header.
// False with `error` set ("can't read the central directory", "entry N ('name') lies outside the
// archive", "entries 'a' and 'b' overlap").
bool checkLayout(const Reader& r, std::string& error);

// `name` fit for a message or a log: bytes below 0x20 and 0x7F are written as \xNN
// (lower-case hexadecimal), every other byte as it is.
std::string printable(std::string_view name);

// Whether the declared uncompressed size of `e` (an entry of `r`) could come out of the
// stored bytes that can really be there (its stored size, at most the length of what the
// archive is read from): a stored entry must declare its stored size and fit, a deflated
// one at most 1032 times those bytes (deflate's largest ratio). Entries of other methods
// pass only on a reader that decodes any method (their ratio has no bound). Pure.
bool sizeFits(const Reader& r, const Entry& e);

// Reads entry `index` whole into `out` (replacing its contents), checking the CRC-32 and
// that exactly the declared size comes out (a stored entry is read straight into `out` in
// pieces of 1 MiB, each taken into the CRC-32 at once, where the zip layer's own reading of
// the directory places it; else through libzip in pieces of 4 MiB).
// Fails with "too large" when the declared uncompressed size is above `cap` (nothing is
// allocated then), with "damaged entry N: declares more than it holds" when sizeFits fails
// (nothing is allocated then either), and with a message on a damaged entry, an encrypted
// one or a failed allocation; `out` is emptied on failure. Stored and deflated entries are
// read into one allocation of the declared size; entries of other methods, whose ratio has
// no bound, into a buffer that grows with the bytes that come out.
bool readToMemory(Reader& r, uint64_t index, std::vector<uint8_t>& out, uint64_t cap,
                  std::string& error);
// Receives an entry's bytes in order, in pieces; returning false stops the read.
using Sink = std::function<bool(const uint8_t* data, size_t size)>;
// The default largest piece a sink is given.
constexpr size_t kSinkPiece = 65536;
// Streams entry `index` to `sink` in pieces of at most `piece` bytes (0 means kSinkPiece); a
// buffer of that size (or of the entry's size, when smaller and the entry is stored) is
// allocated for the call. The CRC-32 and the size are checked at the end; a mismatch fails
// the call after the sink has seen the bytes. A stored entry is read with one read of the
// archive per piece, so large pieces (a few MiB) suit streaming large stored members.
bool readToSink(Reader& r, uint64_t index, const Sink& sink, std::string& error,
                size_t piece = kSinkPiece);
// Writes entry `index` to a new file at `path` (created or truncated), checked as
// readToSink (a stored entry in pieces of 4 MiB). On failure the file at `path` is removed.
bool readToFile(Reader& r, uint64_t index, const std::string& path, std::string& error);
// Reads `n` bytes at `offset` of the stored, unencrypted entry `e` of `r` (whose stored and
// uncompressed sizes are equal) into `to`, without any CRC-32 check (the caller checks the
// whole entry, e.g. with readToSink). Fails when the entry is not stored as-is, the range
// passes its end or the archive holds fewer bytes.
bool readAt(Reader& r, const Entry& e, uint64_t offset, void* to, size_t n, std::string& error);
// Reads the stored bytes of entry `index` as they are in the archive (still compressed, no
// CRC check) into `out`. Fails with "too large" when the declared stored size is above
// `cap`, and as damaged when it is larger than what the archive is read from; `out` is
// emptied on failure.
bool readRaw(Reader& r, uint64_t index, std::vector<uint8_t>& out, uint64_t cap,
             std::string& error);

// The zip format's CRC-32: pass 0 to start, a previous result to go on. `data` may be null
// when `size` is 0.
uint32_t crc32(uint32_t crc, const void* data, size_t size);

// How a member is written: Store (method 0), Fast (deflate level 1), Default (deflate
// level 6).
enum class Level { Store, Fast, Default };

// An archive being written. The members' bytes are read when `finish` runs, not when they
// are added: memory, files, readers and callbacks given to add* must stay valid until then.
// Move-only; destroying an unfinished writer discards it (the target is left as it was,
// apart from the empty file that `create` made).
//
// The central directory (and so every reader's entry order) lists the members in the order
// they were added. Stored members from memory (addMemory, addBytes with Level::Store), stored
// files (addStoredFile) and raw copies are written by the zip layer itself at file-copy speed, after libzip has written the
// other members: their bytes lie after those of every other member in the file.
struct Writer {
    struct zip* archive = nullptr;
    std::string path;
    int fd = -1;  // the target, kept for an archive without members and for own members
    uint64_t added = 0;
    std::vector<std::shared_ptr<void>> keep;  // owned member bytes
    std::shared_ptr<detail::OwnPlan> own;     // the members written by the zip layer itself

    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    Writer(Writer&& o) noexcept;
    Writer& operator=(Writer&& o) noexcept;
    ~Writer();
};

// Starts a new archive at `path`, creating (or truncating) the file at once so that an
// unwritable path fails here. Zip64 records are used where libzip finds them needed (a
// member or the archive outgrowing 32-bit sizes, more than 65535 entries, and every member
// added from a source of unstated size).
bool create(Writer& w, const std::string& path, std::string& error);
// As create, writing into the file open for reading and writing at `fd` (named `path` in
// messages), which the writer takes over and closes; nothing is opened by name, so a file
// made safely (replacefile::createPart) is the one written.
bool createOn(Writer& w, int fd, const std::string& path, std::string& error);
// Adds `size` bytes at `data` (not copied; see Writer) as member `name`.
bool addMemory(Writer& w, const std::string& name, const void* data, size_t size, Level level,
               std::string& error);
// Adds `bytes` as member `name`, taking ownership of them.
bool addBytes(Writer& w, const std::string& name, std::vector<uint8_t>&& bytes, Level level,
              std::string& error);
// Adds the file at `path` as member `name`; fails here when the file cannot be opened. Its
// contents are read during `finish`. The member takes the file's modification time.
bool addFile(Writer& w, const std::string& name, const std::string& path, Level level,
             std::string& error);
// Adds the first `size` bytes of the file at `path` as stored member `name`, written by the
// zip layer itself during `finish` in one pass (read in large pieces, the CRC-32 taken on the
// way). The file is opened only then, one at a time; `finish` fails with "couldn't read P:
// reason" ("short read" when it holds fewer than `size` bytes by then). `zip64` gives the
// member zip64 size records from its local header on, whatever its size. `progress` (may be
// empty) is called on finish's thread with this member's bytes written so far, after each
// piece. `mtime` as addSource.
bool addStoredFile(Writer& w, const std::string& name, const std::string& path, uint64_t size,
                   int64_t mtime, bool zip64, std::function<void(uint64_t done)> progress,
                   std::string& error);
// Fills up to `capacity` bytes at `buffer` with the member's next bytes; returns the count
// written, 0 at the end, or a negative number to fail the archive.
using Source = std::function<int64_t(uint8_t* buffer, size_t capacity)>;
// Adds member `name` whose bytes `source` delivers, called during `finish` from the first
// byte to the end. `size` is the byte count when known, or -1: a member of unstated size
// always gets zip64 records (use that where zip64 must be chosen up front). `mtime` (seconds
// since the epoch) is the member's modification time, or the time of finish when 0.
bool addSource(Writer& w, const std::string& name, Source source, int64_t size, Level level,
               int64_t mtime, std::string& error);
// Adds entry `index` of `from` under its own name, copying its stored bytes without
// recompression (same method, CRC-32 and compressed bytes). An encrypted entry is refused.
// `from` may be hostile: when the zip layer reads its directory itself, the entry's local
// header and name, and its stored bytes, must lie inside the archive, the local name must
// equal the central one and no two entries of `from` may overlap (checkLayout), else this
// fails with "couldn't copy N: reason"; its local header and bytes are then copied as they
// are, its central record with only its offset (and zip64 fields) changed, and a stored
// entry's CRC-32 is taken as it is copied: when it differs, `finish` fails with "couldn't
// copy N: damaged entry (CRC-32)". `from` must stay open until `finish` has returned.
bool addRawCopy(Writer& w, Reader& from, uint64_t index, std::string& error);
// Writes the archive (every member's bytes, then the central directory) and closes the
// writer. An archive without members is written as a bare end record. On failure the
// writer is closed, the target path holds no finished archive, and `error` holds libzip's
// description.
bool finish(Writer& w, std::string& error);
// Closes the writer without writing anything more. Safe on a closed writer.
void discard(Writer& w);

}  // namespace zipio
