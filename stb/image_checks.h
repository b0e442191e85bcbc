// Checks before stb_image reads hostile bytes: what its JPEG and PNG readers would mishandle
// is refused first. Any thread; inputs may be hostile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace imagecheck {

// JPEG markers the table check walks.
inline constexpr uint8_t kMarker = 0xFF;
inline constexpr uint8_t kStartOfImage = 0xD8;
inline constexpr uint8_t kEndOfImage = 0xD9;
inline constexpr uint8_t kRestartFirst = 0xD0, kRestartLast = 0xD7;
inline constexpr uint8_t kTem = 0x01;
inline constexpr uint8_t kHuffmanTables = 0xC4;
inline constexpr uint8_t kStartOfScan = 0xDA;
inline constexpr int kHuffmanCounts = 16;
inline constexpr int kHuffmanMaxSymbols = 255;
inline constexpr size_t kHuffmanSlots = 4;
inline constexpr uint8_t kProgressiveFrame = 0xC2;

inline bool standalone(uint8_t m) { return m == kStartOfImage || m == kTem || (m >= kRestartFirst && m <= kRestartLast); }

// The stb_image JPEG reader (Debian's 2.27) trusts its Huffman tables: it writes a table's
// symbols into fixed 256-entry arrays without checking that the 16 counts add up to at most
// 256; a table of exactly 256 symbols gives its last symbol the index its fast lookup uses
// for "none", which sends the decoder to an unset part of the table; and a scan may name a
// table no segment defined, whose memory was never set. Each lets hostile bytes write or read
// outside the tables. True when every table keeps to 255 symbols and every scan uses only
// tables defined before it. Walks every marker the reader may act on (junk between markers
// skipped as it skips it, entropy-coded data up to the next marker that is not a restart or
// a stuffed byte).
inline bool jpegTablesFit(const uint8_t* d, size_t size) {
    // The reader takes any run of 0xFF bytes before the start-of-image marker.
    size_t pos = 0;
    while (pos < size && d[pos] == kMarker) ++pos;
    if (pos == 0 || pos >= size || d[pos] != kStartOfImage) return true;  // not a JPEG
    ++pos;
    bool defined[2][kHuffmanSlots] = {};  // [DC, AC][slot]
    bool progressive = false;
    while (pos < size) {
        if (d[pos] != kMarker) {
            ++pos;
            continue;
        }
        while (pos < size && d[pos] == kMarker) ++pos;
        if (pos >= size) return true;
        const uint8_t m = d[pos++];
        if (m == kEndOfImage) return true;
        if (m == 0 || standalone(m)) continue;
        if (pos + 2 > size) return true;
        const size_t length = size_t(d[pos]) << 8 | d[pos + 1];
        if (length < 2) return true;
        const auto at = [&](size_t i) -> uint8_t { return i < size ? d[i] : 0; };  // 0 past the end, as read
        if (m == kProgressiveFrame) progressive = true;
        if (m == kHuffmanTables) {
            // As the reader reads it: tables until the segment's length is used up.
            long left = long(length) - 2;
            size_t p = pos + 2;
            while (left > 0) {
                const uint8_t q = at(p++);
                int n = 0;
                for (int i = 0; i < kHuffmanCounts; ++i) n += at(p++);
                if (n > kHuffmanMaxSymbols) return false;
                if ((q >> 4) <= 1 && (q & 15) < kHuffmanSlots) defined[q >> 4][q & 15] = true;
                p += size_t(n);
                left -= 17 + n;
            }
        }
        if (m == kStartOfScan) {
            const size_t count = at(pos + 2);
            const size_t spectral = pos + 3 + 2 * count;
            const uint8_t start = at(spectral), approxHigh = at(spectral + 2) >> 4;
            // Baseline scans use both tables; progressive DC scans the DC table (none when
            // refining), AC scans the AC table.
            const bool needDc = start == 0 && (!progressive || approxHigh == 0);
            const bool needAc = !progressive || start > 0;
            for (size_t c = 0; c < count; ++c) {
                const uint8_t tables = at(pos + 4 + 2 * c);
                const size_t dc = tables >> 4, ac = tables & 15;
                if (needDc && (dc >= kHuffmanSlots || !defined[0][dc])) return false;
                if (needAc && (ac >= kHuffmanSlots || !defined[1][ac])) return false;
            }
        }
        pos += length;
        if (m == kStartOfScan) {
            // Entropy-coded data: up to the next real marker.
            while (pos + 1 < size) {
                if (d[pos] == kMarker && d[pos + 1] != 0 && d[pos + 1] != kMarker &&
                    !(d[pos + 1] >= kRestartFirst && d[pos + 1] <= kRestartLast))
                    break;
                ++pos;
            }
        }
    }
    return true;
}

inline constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
inline constexpr size_t kPngChunkHead = 8;       // length, type
inline constexpr size_t kPngChunkOverhead = 12;  // length, type, CRC
inline constexpr uint64_t kDeflateMaxRatio = 1032;
inline constexpr uint64_t kDeflateSlack = 1024;

inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The stb_image PNG reader grows its compressed-data buffer to each chunk's declared length
// before reading it, and sizes the inflated image from the header before inflating: a few
// bytes can make it allocate a gigabyte. True when every chunk up to IEND lies inside the
// bytes, the header's sides are at most maxSide, and the image data could inflate to the
// header's size at deflate's highest ratio;
// a PNG failing either would fail to decode anyway.
inline bool pngClaimsFit(const uint8_t* d, size_t size, int maxSide) {
    if (size < sizeof kPngSignature || std::memcmp(d, kPngSignature, sizeof kPngSignature) != 0) return true;
    size_t pos = sizeof kPngSignature;
    uint64_t idat = 0, minimumRaw = 0;
    // The reader acts on a chunk's length as soon as it has its length and type.
    while (size - pos >= kPngChunkHead) {
        const uint64_t length = be32(d + pos);
        const uint8_t* type = d + pos + 4;
        if (size - pos < kPngChunkOverhead || length > size - pos - kPngChunkOverhead) return false;
        if (std::memcmp(type, "IHDR", 4) == 0 && length >= 13) {
            const uint8_t* h = d + pos + 8;
            const uint64_t w = be32(h), ht = be32(h + 4), depth = h[8];
            if (w > uint64_t(maxSide) || ht > uint64_t(maxSide)) return false;
            const uint8_t colour = h[9];
            const uint64_t channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
            minimumRaw = w * ht * channels * depth / 8;
        }
        if (std::memcmp(type, "IDAT", 4) == 0) idat += length;
        if (std::memcmp(type, "IEND", 4) == 0) break;
        pos += kPngChunkOverhead + size_t(length);
    }
    return minimumRaw <= kDeflateMaxRatio * idat + kDeflateSlack;
}

}  // namespace imagecheck
