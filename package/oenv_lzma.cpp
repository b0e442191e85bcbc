#include "package/oenv_lzma.h"

#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kFastThreshold = 48 * kMiB;
constexpr uint64_t kFastPiece = 32 * kMiB;
constexpr unsigned kFastMaxChunks = 8;
constexpr uint64_t kUnpackCeiling = 8ull << 30;
constexpr size_t kChunkHeader = 21;

void* lzAlloc(void*, size_t size) {
    return ::operator new(size, std::nothrow);
}

void lzFree(void*, void* address) {
    ::operator delete(address);
}

ISzAlloc g_alloc = {lzAlloc, lzFree};

unsigned hardwareThreads() {
    unsigned t = std::thread::hardware_concurrency();
    return t ? t : 1;
}

uint64_t readU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

uint32_t readU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void putU64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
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
    c.result = LzmaEncode(c.packed.data(), &destLen, src, SizeT(c.length), &props, c.props, &propsSize,
                          0, &ps.iface, &g_alloc, &g_alloc);
    if (c.result == SZ_OK) {
        c.packed.resize(destLen);
        c.packed.shrink_to_fit();
    } else {
        std::vector<uint8_t>().swap(c.packed);
    }
}

// One chunk being decoded.
struct DecChunk {
    const uint8_t* props = nullptr;
    uint64_t unpacked = 0;
    uint64_t packed = 0;
    const uint8_t* data = nullptr;
    uint64_t outOffset = 0;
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

std::string claims(uint64_t total) {
    return "damaged LZMA stream (claims " + std::to_string(total / kMiB) + " MB)";
}

}  // namespace

namespace oenv_lzma_detail {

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
        for (uint64_t off = 0; off < size; off += len) out.push_back({off, std::min(len, size - off)});
        return out;
    }
    out.push_back({0, size});
    return out;
}

}  // namespace oenv_lzma_detail

bool oenvLzmaIsStream(const uint8_t* data, size_t size) {
    return data && size >= 8 && (std::memcmp(data, "OLZ2", 4) == 0 || std::memcmp(data, "OLZ1", 4) == 0);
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
        putU32(out, uint32_t(chunks.size()));
        for (const auto& c : chunks) {
            if (c.result != SZ_OK) {
                std::vector<uint8_t>().swap(out);
                error = c.result == SZ_ERROR_MEM ? "not enough memory to compress" : "compression failed";
                return false;
            }
            out.insert(out.end(), c.props, c.props + LZMA_PROPS_SIZE);
            putU64(out, c.length);
            putU64(out, c.packed.size());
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
    const uint64_t limit = std::min<uint64_t>(uint64_t(size) * 1000 + kMiB, kUnpackCeiling);
    std::vector<DecChunk> chunks;
    uint64_t total = 0;
    uint64_t state = 0;
    try {
        if (data[3] == '2') {
            const uint32_t count = readU32(data + 4);
            if (count == 0) {
                out.clear();
                return true;
            }
            chunks.reserve(std::min<size_t>(count, (size - 8) / kChunkHeader + 1));
            size_t pos = 8;
            while (chunks.size() < count) {
                if (size - pos < kChunkHeader) {
                    error = "damaged LZMA stream";
                    return false;
                }
                DecChunk c;
                c.props = data + pos;
                c.unpacked = readU64(data + pos + 5);
                c.packed = readU64(data + pos + 13);
                c.data = data + pos + kChunkHeader;
                if (c.packed > size - pos - kChunkHeader || c.unpacked > limit) {
                    error = "damaged LZMA stream";
                    return false;
                }
                c.outOffset = total;
                total += c.unpacked;
                if (total > limit) {
                    error = claims(total);
                    return false;
                }
                // Each chunk costs its decoder table too, so a stream of many tiny chunks is
                // held to the same limit as the bytes it unpacks to.
                state += decoderStateBytes(c.props);
                if (state > limit + kStateSlack) {
                    error = "damaged LZMA stream";
                    return false;
                }
                chunks.push_back(c);
                pos += kChunkHeader + size_t(c.packed);
            }
        } else {
            if (size <= 16) {
                error = "damaged LZMA stream";
                return false;
            }
            DecChunk c;
            c.props = data + 4;
            c.unpacked = readU64(data + 9);
            c.packed = size - 17;
            c.data = data + 17;
            if (c.unpacked > limit) {
                error = claims(c.unpacked);
                return false;
            }
            total = c.unpacked;
            chunks.push_back(c);
        }
    } catch (const std::exception&) {
        error = "damaged LZMA stream";
        return false;
    }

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
            SRes r = LzmaDecode(out.data() + c.outOffset, &destLen, c.data, &srcLen, c.props,
                                LZMA_PROPS_SIZE, LZMA_FINISH_END, &status, &g_alloc);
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
