// oenv_lzma: the LZMA member streams of packages. A member is stored as an "OLZ2" stream:
// the magic, a u32 chunk count, then per chunk its 5 LZMA property bytes, its u64 unpacked
// and u64 packed sizes and its LZMA data (no end marker); all integers little-endian. The
// older single-stream "OLZ1" form (magic, 5 property bytes, u64 unpacked size, data) is read
// and never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// How a member's stream is cut into chunks.
enum class OenvPacking : int32_t {
    Default = 0,  // one chunk over the whole input
    Fast = 1,     // up to eight chunks, coded in parallel, for inputs above 48 MiB
};

// Progress of a compression: bytes of input done, bytes in all. Called from worker threads,
// several at once when there are several chunks, so it must be safe to call that way.
using OenvProgress = std::function<void(uint64_t done, uint64_t total)>;

// Compresses `size` bytes at `data` (null only when `size` is 0) into a whole OLZ2 stream in
// `out`. `progress` may be empty. Starts and joins its own worker threads. On failure
// returns false with `out` empty and `error` set to "not enough memory to compress" or
// "compression failed".
bool oenvLzmaCompress(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                      std::string& error, OenvPacking packing, const OenvProgress& progress);

// Decompresses an OLZ2 or OLZ1 stream (hostile input allowed; `data` may be null) into
// `out`, which is resized to exactly the unpacked bytes. Unpacked sizes are limited to 1000
// times the stream length plus 1 MiB, at most 8 GiB, the whole claim being judged after
// every header is read; so are the decoder tables of all OLZ2 chunks together
// (2 * (1846 + 768 << (lc + lp)) bytes each, with 8 MiB more allowed). Failures: "not an LZMA
// stream", "damaged LZMA stream", "LZMA stream larger than this reader allows (claims N MB)",
// and "damaged LZMA stream" for chunk tables over theirs (these leave `out` untouched), "not enough
// memory to unpack N MB" (`out` released) and, for data that does not decode, "damaged LZMA stream"
// with `out` emptied. Starts and joins its own threads.
bool oenvLzmaDecompress(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                        std::string& error);

// Reads `n` bytes of a stream at `offset` (inside the stream) into `to`; false when they
// cannot be read. Called from several threads at once: it must be safe to call that way.
using OenvStreamRead = std::function<bool(uint64_t offset, uint8_t* to, size_t n)>;

// Decompresses the OLZ2 or OLZ1 stream of `size` bytes that `read` gives (hostile input
// allowed) into the empty file open for reading and writing at `fd`, which ends up holding
// exactly the unpacked bytes. All headers are read and the limits of oenvLzmaDecompress
// applied first; then `accept` (may be empty) sees the whole declared size and may refuse it
// (returning false, with `error` as it leaves it) before the file is touched. Chunks decode
// in parallel straight into their places in the file, each reading its packed bytes in
// pieces, so memory stays near a few MiB per thread whatever the member's size. Messages as
// oenvLzmaDecompress, plus "couldn't read the LZMA stream" and "couldn't write the unpacked
// bytes: " + the system's text; the file's contents are then undefined. `unpacked` receives
// the size written.
bool oenvLzmaDecompressToFile(const OenvStreamRead& read, uint64_t size, int fd,
                              const std::function<bool(uint64_t total)>& accept, uint64_t& unpacked,
                              std::string& error);

// True when there are at least 8 bytes and the first four are "OLZ2" or "OLZ1". `data` may
// be null when `size` is 0.
bool oenvLzmaIsStream(const uint8_t* data, size_t size);

namespace oenv_lzma_detail {

// The most bytes the decoder lets a stream of `streamLength` bytes unpack to: 1000 times its
// length plus 1 MiB, at most 8 GiB. Writers keep to it so that every reader takes their
// streams.
uint64_t unpackLimit(uint64_t streamLength);

// One chunk of the input: its offset and length.
struct ChunkSpan {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The chunks an input of `size` bytes is cut into with `packing` on a machine with
// `threads` hardware threads (0 counts as 1). Always at least one chunk. Pure.
std::vector<ChunkSpan> planChunks(uint64_t size, OenvPacking packing, unsigned threads);

// The dictionary size for a chunk of `length` bytes: the smallest power of two not below
// it, between 1 MiB and 256 MiB.
uint32_t dictionaryFor(uint64_t length);

}  // namespace oenv_lzma_detail
