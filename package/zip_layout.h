// The zip layer's own reading of an archive's central directory, beside libzip's: the names
// exactly as stored (libzip hands them on cut at a zero byte) and where each entry lies,
// so that entries whose bytes overlap can be refused. Used by zip_io.cpp only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zipio::layout {

// The zip format's record signatures and fixed record sizes, its zip64 extra field's id and
// the 32-bit value that sends a reader to the zip64 fields.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kEnd64Size = 56;
constexpr size_t kLocatorSize = 20;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint32_t kFull32 = 0xFFFFFFFFu;

// One central-directory record as stored.
struct Record {
    std::string name;          // every byte of the stored name
    uint64_t local = 0;        // offset of its local header
    uint64_t compSize = 0;     // stored size (zip64 field when present)
    uint64_t size = 0;         // uncompressed size (zip64 field when present)
    uint64_t central = 0;      // offset of the central record itself
    uint32_t centralSize = 0;  // its length: fixed part, name, extra field and comment
};

// Random access to the bytes an archive is read from.
struct Bytes {
    // Fills `n` bytes at `offset`; false when they are not all there.
    std::function<bool(uint64_t offset, void* to, size_t n)> read;
    uint64_t size = 0;
    // When the bytes are those of a file: the file offset of byte 0 (read buffers are placed
    // at the file's page alignment).
    uint64_t fileOffset = 0;
};

// What the zip layer read itself: the archive's bytes and its records in directory order.
struct Directory {
    Bytes bytes;
    std::vector<Record> records;
    uint64_t cdAt = 0;    // where the central directory starts
    uint64_t cdSize = 0;  // its length
};

// Reads the end record (zip64 too) and every central-directory record of the archive held
// by `bytes` (hostile input allowed; the directory is bounded by the archive's size). Null
// when they do not read as a zip's.
std::shared_ptr<const Directory> readDirectory(Bytes bytes);

// Where record `i`'s data starts (past its local header, name and extra field) and ends
// (a stored size claiming more than the archive holds ends at the archive's end). False when
// its local header does not read or lies outside the archive.
bool dataSpan(const Directory& d, size_t i, uint64_t& start, uint64_t& end);

}  // namespace zipio::layout
