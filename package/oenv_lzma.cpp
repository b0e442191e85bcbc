#include "package/oenv_lzma.h"

#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/bytes.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kFastThreshold = 48 * kMiB;
constexpr uint64_t kFastPiece = 32 * kMiB;
constexpr unsigned kFastMaxChunks = 8;
constexpr uint64_t kUnpackCeiling = 8ull << 30;
constexpr size_t kChunkHeader = 21;

void* lzAlloc(void*, size_t size) { return ::operator new(size, std::nothrow); }

void lzFree(void*, void* address) { ::operator delete(address); }

ISzAlloc g_alloc = {lzAlloc, lzFree};

unsigned hardwareThreads() {
    unsigned t = std::thread::hardware_concurrency();
    return t ? t : 1;
}

// Runs `work` on min(threads, jobs) threads (at least one). Should no thread start, the
// work runs on the caller's thread instead.
template <class Work>
void runWorkers(unsigned threads, size_t jobs, Work work) {
    size_t n = std::max<size_t>(1, std::min<size_t>(threads, jobs));
    std::vector<std::thread> pool;
    try {
        pool.reserve(n);
        for (size_t i = 0; i < n; ++i) pool.emplace_back(work);
    } catch (const std::exception&) {
        // Fewer threads than planned; the ones running take all the chunks.
    }
    if (pool.empty()) work();
    for (auto& t : pool) t.join();
}

// One chunk being compressed.
struct EncChunk {
    uint64_t offset = 0;
    uint64_t length = 0;
    std::vector<uint8_t> packed;
    uint8_t props[LZMA_PROPS_SIZE] = {};
    int32_t result = SZ_OK;
};

// The SDK's progress interface with what our callback needs; `iface` must come first (the
// SDK hands the callback a pointer to it).
struct ProgressState {
    ICompressProgress iface;
    std::atomic<uint64_t>* done;
    uint64_t last;
    uint64_t total;
    const OenvProgress* fn;
};

SRes onProgress(void* p, UInt64 inSize, UInt64) {
    auto* s = static_cast<ProgressState*>(p);
    if (inSize != UInt64(-1) && inSize > s->last) {
        s->done->fetch_add(inSize - s->last);
        s->last = inSize;
    }
    if (*s->fn) {
        try {
            (*s->fn)(s->done->load(), s->total);
        } catch (...) {
            // A progress report cannot stop the encoder.
        }
    }
    return SZ_OK;
}

void encodeChunk(const uint8_t* data, EncChunk& c, bool single, std::atomic<uint64_t>& done,
                 uint64_t total, const OenvProgress& progress) {
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = 9;
    props.dictSize = oenv_lzma_detail::dictionaryFor(c.length);
    props.lc = 0;
    props.lp = 4;
    props.pb = 4;
    props.algo = 1;
    props.fb = 64;
    props.btMode = 1;
    props.numHashBytes = 4;
    props.mc = 1u << 30;
    // 2 asks for the SDK's two-thread match finder, which this single-threaded build of the
    // SDK (_7ZIP_ST) does not have: the value is kept but has no effect.
    props.numThreads = single ? 2 : 1;

    size_t cap = 0;
    try {
        cap = size_t(c.length + c.length / 3 + 65536);
        c.packed.resize(cap);
    } catch (const std::exception&) {
        std::vector<uint8_t>().swap(c.packed);
        c.result = SZ_ERROR_MEM;
        return;
    }
    ProgressState ps{{onProgress}, &done, 0, total, &progress};
    SizeT destLen = cap;
    SizeT propsSize = LZMA_PROPS_SIZE;
    const uint8_t* src = data ? data + c.offset : nullptr;
    static const uint8_t kNothing = 0;
    if (!src) src = &kNothing;
    c.result = LzmaEncode(c.packed.data(), &destLen, src, SizeT(c.length), &props, c.props,
                          &propsSize, 0, &ps.iface, &g_alloc, &g_alloc);
    if (c.result == SZ_OK) {
        c.packed.resize(destLen);
        c.packed.shrink_to_fit();
    } else {
        std::vector<uint8_t>().swap(c.packed);
    }
}

// One chunk being decoded: where its data lies in the stream and its bytes in the output.
struct DecChunk {
    uint8_t props[LZMA_PROPS_SIZE] = {};
    uint64_t unpacked = 0;
    uint64_t packed = 0;
    uint64_t dataOffset = 0;  // in the stream
    uint64_t outOffset = 0;   // in the output: the sum of the unpacked sizes before it
};

// The bytes of the probability table that LzmaDecode allocates and fills for a chunk with
// these properties before it decodes anything (2 bytes per probability; 0 for properties it
// refuses at once). Up to 6 MiB per chunk however few bytes the chunk holds.
uint64_t decoderStateBytes(const uint8_t* props) {
    const unsigned d = props[0];
    if (d >= 9 * 5 * 5) return 0;
    const unsigned lc = d % 9, lp = (d / 9) % 5;
    return 2 * (1846 + (uint64_t(768) << (lc + lp)));
}

// How far the decoder tables of all chunks together may go beyond the unpacking limit: room
// for the largest table of one chunk.
constexpr uint64_t kStateSlack = 8 * kMiB;

uint64_t addSat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A stream this reader takes no further: its claim is over the unpacking limit.
std::string tooLarge(uint64_t total) {
    return "LZMA stream larger than this reader allows (claims " + std::to_string(total / kMiB) +
           " MB)";
}

// Stream bytes for the header walk, read through a window so that a stream of many small
// chunks costs few reads of its source.
constexpr size_t kHeaderWindow = 65536;
struct HeaderCursor {
    const OenvStreamRead& read;
    uint64_t size;
    std::vector<uint8_t> buf;
    uint64_t bufAt = 0;
    size_t bufLen = 0;
    bool failed = false;  // the source could not be read

    // The `n` (at most kHeaderWindow) bytes at `off`, which lie inside the stream; null when
    // the source could not give them.
    const uint8_t* at(uint64_t off, size_t n) {
        if (off >= bufAt && off - bufAt + n <= bufLen) return buf.data() + (off - bufAt);
        const size_t len = size_t(std::min<uint64_t>(kHeaderWindow, size - off));
        buf.resize(kHeaderWindow);
        if (!read(off, buf.data(), len)) {
            failed = true;
            return nullptr;
        }
        bufAt = off;
        bufLen = len;
        return buf.data();
    }
};

// Walks the headers of a stream of `size` bytes and lists its chunks with their places in
// the output; `total` is the whole declared unpacked size. The limits of the Part's
// decoder apply: every header is read before the claim is judged, so the message gives the
// whole claim. False with `error` set; may throw bad_alloc.
bool planStream(const OenvStreamRead& read, uint64_t size, std::vector<DecChunk>& chunks,
                uint64_t& total, std::string& error) {
    HeaderCursor cur{read, size, {}};
    chunks.clear();
    total = 0;
    const uint8_t* head = size >= 8 ? cur.at(0, 8) : nullptr;
    if (cur.failed) {
        error = "couldn't read the LZMA stream";
        return false;
    }
    if (!head || !oenvLzmaIsStream(head, 8)) {
        error = "not an LZMA stream";
        return false;
    }
    const uint64_t limit = oenv_lzma_detail::unpackLimit(size);
    if (head[3] == '2') {
        const uint32_t count = bytes::rd32(head + 4);
        chunks.reserve(size_t(std::min<uint64_t>(count, (size - 8) / kChunkHeader + 1)));
        uint64_t pos = 8;
        uint64_t state = 0;
        while (chunks.size() < count) {
            if (size - pos < kChunkHeader) {
                error = "damaged LZMA stream";
                return false;
            }
            const uint8_t* h = cur.at(pos, kChunkHeader);
            if (!h) {
                error = "couldn't read the LZMA stream";
                return false;
            }
            DecChunk c;
            std::memcpy(c.props, h, LZMA_PROPS_SIZE);
            c.unpacked = bytes::rd64(h + 5);
            c.packed = bytes::rd64(h + 13);
            if (c.packed > size - pos - kChunkHeader) {
                error = "damaged LZMA stream";
                return false;
            }
            c.dataOffset = pos + kChunkHeader;
            c.outOffset = total;
            total = addSat(total, c.unpacked);
            // Each chunk costs its decoder table too, so a stream of many tiny chunks is
            // held to the same limit as the bytes it unpacks to.
            state = addSat(state, decoderStateBytes(c.props));
            chunks.push_back(c);
            pos += kChunkHeader + c.packed;
        }
        if (total > limit) {
            error = tooLarge(total);
            return false;
        }
        if (state > limit + kStateSlack) {
            error = "damaged LZMA stream";
            return false;
        }
        return true;
    }
    if (size <= 16) {
        error = "damaged LZMA stream";
        return false;
    }
    const uint8_t* h = cur.at(0, 17);
    if (!h) {
        error = "couldn't read the LZMA stream";
        return false;
    }
    DecChunk c;
    std::memcpy(c.props, h + 4, LZMA_PROPS_SIZE);
    c.unpacked = bytes::rd64(h + 9);
    c.packed = size - 17;
    c.dataOffset = 17;
    if (c.unpacked > limit) {
        error = tooLarge(c.unpacked);
        return false;
    }
    total = c.unpacked;
    chunks.push_back(c);
    return true;
}

// planStream, with an allocation failure on the way read as damage.
bool plan(const OenvStreamRead& read, uint64_t size, std::vector<DecChunk>& chunks, uint64_t& total,
          std::string& error) {
    try {
        return planStream(read, size, chunks, total, error);
    } catch (const std::exception&) {
        error = "damaged LZMA stream";
        return false;
    }
}

// The first failure of a set of workers, kept for the caller's message.
struct FirstError {
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::string text;
    void set(const char* what) {
        std::lock_guard<std::mutex> hold(lock);
        if (!failed.load(std::memory_order_relaxed)) text = what;
        failed.store(true, std::memory_order_release);
    }
};

constexpr size_t kInPiece = size_t(1) << 20;  // packed bytes read at a time per chunk
constexpr uint64_t kOutStep = kMiB;           // bytes decoded between releases of the mapping
constexpr uint64_t kKeepMapped = kMiB;        // recent output left mapped (near matches)
constexpr uint64_t kPage = 4096;

// Reserves the file's blocks for [off, off + len), so that a full disk fails here rather
// than as a fault on a mapped page. File systems without the call go on unreserved.
bool reserve(int fd, uint64_t off, uint64_t len, bool& supported, std::string& why) {
    if (!supported || len == 0) return true;
    int rc;
    do {
        rc = ::fallocate(fd, 0, off_t(off), off_t(len));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
        supported = false;
        return true;
    }
    why = std::string("couldn't write the unpacked bytes: ") + std::strerror(errno);
    return false;
}

// Decodes chunk `c` into its place in the shared mapping `map` of the output file `fd`,
// reading its packed bytes in pieces and releasing the mapping's pages behind it (their
// bytes stay in the file), so that the memory it holds does not grow with the chunk.
void decodeToMap(const DecChunk& c, uint8_t* map, int fd, const OenvStreamRead& read, uint8_t* in,
                 FirstError& fail) {
    CLzmaDec dec;
    LzmaDec_Construct(&dec);
    const SRes ar = LzmaDec_AllocateProbs(&dec, c.props, LZMA_PROPS_SIZE, &g_alloc);
    if (ar != SZ_OK) {
        fail.set(ar == SZ_ERROR_MEM ? "not enough memory to unpack" : "damaged LZMA stream");
        return;
    }
    dec.dic = map + c.outOffset;
    dec.dicBufSize = SizeT(c.unpacked);
    LzmaDec_Init(&dec);
    bool reserving = true;
    std::string why;
    uint64_t inPos = 0;  // packed bytes read so far
    size_t have = 0, used = 0;
    const uint64_t first =
        (c.outOffset + kPage - 1) / kPage * kPage;  // the chunk's first whole page
    uint64_t released = first;                      // where the last release ended
    const char* fault = nullptr;
    for (;;) {
        if (fail.failed.load(std::memory_order_acquire)) break;
        if (used == have && inPos < c.packed) {
            have = size_t(std::min<uint64_t>(kInPiece, c.packed - inPos));
            if (!read(c.dataOffset + inPos, in, have)) {
                fault = "couldn't read the LZMA stream";
                break;
            }
            inPos += have;
            used = 0;
        }
        const uint64_t from = dec.dicPos;
        const uint64_t limit = std::min<uint64_t>(from + kOutStep, c.unpacked);
        const bool last = limit == c.unpacked;
        if (!reserve(fd, c.outOffset + from, limit - from, reserving, why)) break;
        SizeT srcLen = have - used;
        ELzmaStatus status;
        const SRes r = LzmaDec_DecodeToDic(&dec, SizeT(limit), in + used, &srcLen,
                                           last ? LZMA_FINISH_END : LZMA_FINISH_ANY, &status);
        used += srcLen;
        if (r != SZ_OK) {
            fault = r == SZ_ERROR_MEM ? "not enough memory to unpack" : "damaged LZMA stream";
            break;
        }
        // Pages behind the recent output are released again at every step: matches reaching
        // back map old pages in anew.
        const uint64_t keepFrom = c.outOffset + dec.dicPos;
        if (keepFrom > kKeepMapped) {
            const uint64_t upTo = (keepFrom - kKeepMapped) / kPage * kPage;
            if (upTo >= released + kOutStep) {
                if (upTo > first) ::madvise(map + first, size_t(upTo - first), MADV_DONTNEED);
                released = upTo;
            }
        }
        const bool noInput = used == have && inPos == c.packed;
        if (status == LZMA_STATUS_NEEDS_MORE_INPUT) {
            if (noInput) {
                fault = "damaged LZMA stream";
                break;
            }
            continue;
        }
        if (dec.dicPos == c.unpacked && last) break;  // done
        if (status == LZMA_STATUS_FINISHED_WITH_MARK || dec.dicPos == from) {
            fault = "damaged LZMA stream";  // ended early, or no progress
            break;
        }
    }
    // The chunk's last pages too: the mapping holds nothing once its bytes are written.
    const uint64_t end = (c.outOffset + dec.dicPos) / kPage * kPage;
    if (end > first) ::madvise(map + first, size_t(end - first), MADV_DONTNEED);
    LzmaDec_FreeProbs(&dec, &g_alloc);
    if (fault) fail.set(fault);
    if (!why.empty()) fail.set(why.c_str());
}

}  // namespace

namespace oenv_lzma_detail {

uint64_t unpackLimit(uint64_t streamLength) {
    return std::min<uint64_t>(
        addSat(streamLength > UINT64_MAX / 1000 ? UINT64_MAX : streamLength * 1000, kMiB),
        kUnpackCeiling);
}

uint32_t dictionaryFor(uint64_t length) {
    uint64_t d = kMiB;
    while (d < length && d < 256 * kMiB) d *= 2;
    return uint32_t(d);
}

std::vector<ChunkSpan> planChunks(uint64_t size, OenvPacking packing, unsigned threads) {
    if (threads == 0) threads = 1;
    std::vector<ChunkSpan> out;
    if (packing == OenvPacking::Fast && size > kFastThreshold) {
        uint64_t pieces = (size + kFastPiece - 1) / kFastPiece;
        uint64_t planned = std::min<uint64_t>({threads, kFastMaxChunks, pieces});
        uint64_t len = (size + planned - 1) / planned;
        len = (len + 15) / 16 * 16;
        for (uint64_t off = 0; off < size; off += len)
            out.push_back({off, std::min(len, size - off)});
        return out;
    }
    out.push_back({0, size});
    return out;
}

}  // namespace oenv_lzma_detail

bool oenvLzmaIsStream(const uint8_t* data, size_t size) {
    return data && size >= 8 &&
           (std::memcmp(data, "OLZ2", 4) == 0 || std::memcmp(data, "OLZ1", 4) == 0);
}

bool oenvLzmaCompress(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                      std::string& error, OenvPacking packing, const OenvProgress& progress) {
    out.clear();
    const unsigned threads = hardwareThreads();
    std::vector<EncChunk> chunks;
    try {
        for (const auto& s : oenv_lzma_detail::planChunks(size, packing, threads)) {
            chunks.emplace_back();
            chunks.back().offset = s.offset;
            chunks.back().length = s.length;
        }
    } catch (const std::exception&) {
        error = "not enough memory to compress";
        return false;
    }
    const bool single = chunks.size() == 1;
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> done{0};
    runWorkers(threads, chunks.size(), [&] {
        for (;;) {
            size_t i = next.fetch_add(1);
            if (i >= chunks.size()) return;
            encodeChunk(data, chunks[i], single, done, size, progress);
        }
    });

    try {
        uint64_t total = 8;
        for (const auto& c : chunks) total += kChunkHeader + c.packed.size();
        out.reserve(size_t(total));
        out.insert(out.end(), {'O', 'L', 'Z', '2'});
        bytes::put32(out, uint32_t(chunks.size()));
        for (const auto& c : chunks) {
            if (c.result != SZ_OK) {
                std::vector<uint8_t>().swap(out);
                error = c.result == SZ_ERROR_MEM ? "not enough memory to compress"
                                                 : "compression failed";
                return false;
            }
            out.insert(out.end(), c.props, c.props + LZMA_PROPS_SIZE);
            bytes::put64(out, c.length);
            bytes::put64(out, c.packed.size());
            out.insert(out.end(), c.packed.begin(), c.packed.end());
        }
    } catch (const std::exception&) {
        std::vector<uint8_t>().swap(out);
        error = "not enough memory to compress";
        return false;
    }
    return true;
}

bool oenvLzmaDecompress(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                        std::string& error) {
    if (!oenvLzmaIsStream(data, size)) {
        error = "not an LZMA stream";
        return false;
    }
    const OenvStreamRead read = [data](uint64_t off, uint8_t* to, size_t n) {
        std::memcpy(to, data + off, n);
        return true;
    };
    std::vector<DecChunk> chunks;
    uint64_t total = 0;
    if (!plan(read, size, chunks, total, error)) return false;
    try {
        out.resize(size_t(total));
    } catch (const std::exception&) {
        std::vector<uint8_t>().swap(out);
        error = "not enough memory to unpack " + std::to_string(total / kMiB) + " MB";
        return false;
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    runWorkers(hardwareThreads(), chunks.size(), [&] {
        for (;;) {
            size_t i = next.fetch_add(1);
            if (i >= chunks.size()) return;
            const DecChunk& c = chunks[i];
            SizeT destLen = SizeT(c.unpacked);
            SizeT srcLen = SizeT(c.packed);
            ELzmaStatus status;
            SRes r = LzmaDecode(out.data() + c.outOffset, &destLen, data + c.dataOffset, &srcLen,
                                c.props, LZMA_PROPS_SIZE, LZMA_FINISH_END, &status, &g_alloc);
            if (r != SZ_OK || destLen != c.unpacked) ok.store(false, std::memory_order_release);
        }
    });
    if (!ok.load(std::memory_order_acquire)) {
        out.clear();
        error = "damaged LZMA stream";
        return false;
    }
    return true;
}

bool oenvLzmaDecompressToFile(const OenvStreamRead& read, uint64_t size, int fd,
                              const std::function<bool(uint64_t total)>& accept, uint64_t& unpacked,
                              std::string& error) {
    unpacked = 0;
    std::vector<DecChunk> chunks;
    uint64_t total = 0;
    if (!plan(read, size, chunks, total, error)) return false;
    if (accept && !accept(total)) return false;
    if (total > uint64_t(std::numeric_limits<off_t>::max()) || total > SIZE_MAX ||
        ::ftruncate(fd, off_t(total)) != 0) {
        error = std::string("couldn't write the unpacked bytes: ") + std::strerror(errno);
        return false;
    }
    if (total == 0) {
        unpacked = 0;
        return true;
    }
    void* m = ::mmap(nullptr, size_t(total), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        error = std::string("couldn't write the unpacked bytes: ") + std::strerror(errno);
        return false;
    }
    uint8_t* map = static_cast<uint8_t*>(m);
    FirstError fail;
    std::atomic<size_t> next{0};
    runWorkers(hardwareThreads(), chunks.size(), [&] {
        std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[kInPiece]);
        if (!in) {
            fail.set("not enough memory to unpack");
            return;
        }
        for (;;) {
            const size_t i = next.fetch_add(1);
            if (i >= chunks.size() || fail.failed.load(std::memory_order_acquire)) return;
            decodeToMap(chunks[i], map, fd, read, in.get(), fail);
        }
    });
    ::munmap(m, size_t(total));
    if (fail.failed.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(fail.lock);
        error = fail.text;
        return false;
    }
    unpacked = total;
    return true;
}
