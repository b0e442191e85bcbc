// Pieces shared by the zip layer's files (zip_io.cpp: the public reading calls; zip_read.cpp:
// the archives' sources and the windows entries are read through; zip_file_target.cpp: the
// threaded file an archive is written to; zip_writer.cpp: the writer). Not for other code.
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string>

#include "package/zip_io.h"
#include "package/zip_layout.h"

namespace zipio::detail {

constexpr size_t kPiece = kSinkPiece;
// Deflate's largest ratio: a 258-byte match coded in two bits.
constexpr uint64_t kDeflateRatio = 1032;
// The first buffer of an entry whose method has no ratio bound.
constexpr uint64_t kGrowStart = uint64_t(1) << 20;
// Pieces in which a stored entry is read into memory or a file: large reads and writes.
constexpr size_t kFilePiece = size_t(4) << 20;
// Pieces in which the zip layer reads and writes stored bytes straight between the archive and
// memory or another file: larger pieces fall out of the caches (a 4 MiB piece runs at half the
// speed), and the kernel's file-to-file copy (copy_file_range) at less than half this speed.
constexpr size_t kCopyPiece = size_t(1) << 20;
// Pieces of a raw copy from one archive to another, read from the page cache: a piece stays in
// a core's second-level cache while its CRC-32 is taken and it is written (with 1 MiB pieces
// a 1 GiB carry took about 15 % longer).
constexpr size_t kRawCopyPiece = size_t(1) << 18;

constexpr size_t kPageSize = 4096;
constexpr std::align_val_t kPageAlign{kPageSize};
struct PageFree {
    template <class T>
    void operator()(T* p) const {
        ::operator delete[](p, kPageAlign);
    }
};

// libzip's texts start with a capital; ours are lower-case (an acronym such as "CRC" stays).

// libzip's texts start with a capital; ours are lower-case (an acronym such as "CRC" stays).
std::string lowerFirst(const char* text);
std::string codeText(int code);
std::string errorText(zip_error_t* ze);

// Adopts a freshly opened source as the reader's archive; frees the source on failure.
bool openSource(Reader& r, zip_source_t* src, zip_error_t* ze, const char* what,
                std::string& error);
bool openZipFile(Reader& r, zip_int64_t index, zip_flags_t flags, zip_file_t*& f,
                 std::string& error);
// Whether an entry's stored bytes are its contents, so that they can be read raw.
bool storedAsIs(const Entry& e);
// Reads up to `want` raw bytes at `start` of stored entry `e` into `at`; the count read, or
// -1 with `error` set (zip_read.cpp).
int64_t readWindow(Reader& r, const Entry& e, uint64_t start, size_t want, uint8_t* at,
                   std::string& error);
// Streams a whole entry through `sink` in pieces of up to `piece` bytes, checking its size
// and CRC-32 (zip_read.cpp).
bool streamEntry(Reader& r, uint64_t index, const Entry& e, const Sink& sink, size_t piece,
                 std::string& error);
// Opens `length` bytes (-1: to the end) of the file at `path` from `offset` on as the
// archive of `r`; on failure `code` holds libzip's error code (zip_read.cpp).
bool openTracked(Reader& r, const std::string& path, uint64_t offset, zip_int64_t length,
                 int& code);
// The bytes of the file at `path` from `offset` on, `length` of them (-1: to its end).
layout::Bytes fileBytes(const std::string& path, uint64_t offset, int64_t length);
// Reads the archive's directory ourselves; kept only when it lists what libzip lists.
void attachDirectory(Reader& r, layout::Bytes bytes);

// The libzip source that writes an archive into the open file `fd` (taken over: closed
// when the source is freed, also on failure), named `path` (zip_file_target.cpp). Null
// with `ze` set on failure.
zip_source_t* makeFileTarget(int fd, const std::string& path, zip_error_t* ze);

// Reads the whole stored entry `e` (storedAsIs) into the `e.size` bytes at `to` straight
// from the archive's bytes, checking its CRC-32: 1 when done, -1 with `error` set when the
// bytes do not read or are damaged, 0 when the zip layer's own reading of the archive does
// not place the entry (the caller reads through libzip then) (zip_read.cpp).
int readStoredWhole(Reader& r, const Entry& e, uint8_t* to, std::string& error);

// ---- Members the writer writes itself (zip_append.cpp) ----

// The values from which zip64 records are needed: a size or an offset at least `size`, an
// entry count at least `count`. Tests lower them to reach the zip64 paths with small files.
struct Zip64Limits {
    uint64_t size = 0xFFFFFFFFu;
    uint64_t count = 0xFFFFu;
};
// How many members of `w` the zip layer writes itself.
size_t ownMembers(const Writer& w);
// Whether `name` is already a member of `w` (libzip's or the zip layer's own).
bool hasMember(const Writer& w, const std::string& name);
// Notes the member libzip just took as its entry `index`, in the writer's order.
void noteLibzipMember(Writer& w, uint64_t index);
// Adds the `size` bytes at `data` as a stored member the zip layer writes itself.
bool addOwnMemory(Writer& w, const std::string& name, const uint8_t* data, size_t size,
                  std::string& error);
// Adds the `size` bytes of the file at `path` as a stored member the zip layer writes itself
// (addStoredFile).
bool addOwnFile(Writer& w, const std::string& name, const std::string& path, uint64_t size,
                int64_t mtime, bool zip64, std::function<void(uint64_t)> progress,
                std::string& error);
// Adds entry `e` of `from` as a raw copy the zip layer writes itself, checked as addRawCopy
// says; false with `error` ("couldn't copy N: reason") when refused. `from.directory` set.
bool addOwnCopy(Writer& w, const Reader& from, const Entry& e, std::string& error);
// Finishes a writer that holds members of its own: libzip writes the others, then the own
// members and one central directory follow. Closes the writer; on failure the target is
// left empty.
bool finishOwn(Writer& w, const Zip64Limits& limits, std::string& error);
// finish with the given zip64 limits (they reach only the zip layer's own records).
bool finishWith(Writer& w, const Zip64Limits& limits, std::string& error);

}  // namespace zipio::detail
