/*
 * Expands a compact shader stream into SPIR-V words. Decode checks the header, writes the five
 * SPIR-V header words and then rebuilds one stream record per turn of its loop: packed length and
 * opcode, type, result, operands. The opcode table says which of these parts an instruction has
 * and how its operands are stored. Result ids and decoration targets are stored as differences
 * from earlier ones, so records must be decoded in order. Reader and Writer refuse to pass their
 * ends, and a refusal ends the decode.
 */
#include "shadertex/smolv.h"

#include <array>
#include <cstring>

#include "core/bytes.h"

namespace smolv {
namespace {

constexpr uint32_t kSmolvMagic = 0x534D4F4Cu;
constexpr uint32_t kSpirvMagic = 0x07230203u;
// The encoding versions differ here only in how many opcodes have a layout: 0 to 330 in version 0,
// 0 to 366 in version 1.
constexpr uint32_t kOpsVersion0 = 331;
constexpr uint32_t kOpsVersion1 = 367;

constexpr uint32_t kOpDecorate = 71;
constexpr uint32_t kOpMemberDecorate = 72;
constexpr uint32_t kOpVectorShuffle = 79;
// In the stream this opcode means a shuffle whose component numbers can share one byte; Decode
// writes it out as an ordinary VectorShuffle.
constexpr uint32_t kOpVectorShuffleCompact = 13;
constexpr uint32_t kDecorationOffset = 35;

struct Row {
    uint16_t first, last;
    uint8_t r, t, d, v;
};

// Opcode ranges with the same layout; anything not listed is a hole {1, 1, 0, 0}.
constexpr Row kRows[] = {
    {0, 0, 0, 0, 0, 0},     {1, 1, 1, 1, 0, 0},     {2, 2, 0, 0, 0, 0},     {3, 3, 0, 0, 0, 1},
    {4, 7, 0, 0, 0, 0},     {8, 8, 0, 0, 0, 1},     {9, 9, 1, 1, 0, 0},     {10, 10, 0, 0, 0, 0},
    {11, 11, 1, 0, 0, 0},   {12, 12, 1, 1, 0, 1},   {13, 13, 1, 1, 2, 1},   {14, 17, 0, 0, 0, 1},
    {18, 18, 1, 1, 0, 0},   {19, 38, 1, 0, 0, 1},   {39, 39, 0, 0, 0, 1},   {40, 43, 1, 1, 0, 0},
    {44, 44, 1, 1, 9, 0},   {45, 45, 1, 1, 0, 1},   {46, 50, 1, 1, 0, 0},   {51, 51, 1, 1, 9, 0},
    {52, 53, 1, 1, 0, 0},   {54, 54, 1, 1, 0, 1},   {55, 55, 1, 1, 0, 0},   {56, 56, 0, 0, 0, 0},
    {57, 57, 1, 1, 9, 0},   {58, 58, 1, 1, 0, 0},   {59, 59, 1, 1, 0, 1},   {60, 60, 1, 1, 0, 0},
    {61, 61, 1, 1, 1, 1},   {62, 62, 0, 0, 2, 1},   {63, 64, 0, 0, 0, 0},   {65, 65, 1, 1, 0, 1},
    {66, 70, 1, 1, 0, 0},   {71, 72, 0, 0, 0, 1},   {73, 73, 1, 0, 0, 0},   {74, 75, 0, 0, 0, 0},
    {76, 76, 1, 1, 0, 0},   {77, 77, 1, 1, 1, 1},   {78, 79, 1, 1, 2, 1},   {80, 80, 1, 1, 9, 0},
    {81, 81, 1, 1, 1, 1},   {82, 82, 1, 1, 2, 1},   {83, 83, 1, 1, 1, 0},   {84, 86, 1, 1, 0, 0},
    {87, 88, 1, 1, 2, 1},   {89, 90, 1, 1, 3, 1},   {91, 92, 1, 1, 2, 1},   {93, 94, 1, 1, 3, 1},
    {95, 95, 1, 1, 2, 1},   {96, 97, 1, 1, 3, 1},   {98, 98, 1, 1, 2, 1},   {99, 99, 0, 0, 3, 1},
    {100, 102, 1, 1, 1, 0}, {103, 103, 1, 1, 2, 0}, {104, 104, 1, 1, 1, 0}, {105, 105, 1, 1, 2, 0},
    {106, 107, 1, 1, 1, 0}, {108, 108, 1, 1, 0, 0}, {109, 122, 1, 1, 1, 0}, {123, 123, 1, 1, 1, 1},
    {124, 124, 1, 1, 1, 0}, {125, 125, 1, 1, 0, 0}, {126, 127, 1, 1, 1, 0}, {128, 152, 1, 1, 2, 0},
    {153, 153, 1, 1, 0, 0}, {154, 160, 1, 1, 1, 0}, {161, 167, 1, 1, 2, 0}, {168, 168, 1, 1, 1, 0},
    {169, 169, 1, 1, 3, 0}, {170, 191, 1, 1, 2, 0}, {192, 193, 1, 1, 0, 0}, {194, 199, 1, 1, 2, 0},
    {200, 200, 1, 1, 1, 0}, {201, 201, 1, 1, 4, 0}, {202, 203, 1, 1, 3, 0}, {204, 205, 1, 1, 1, 0},
    {206, 217, 1, 1, 0, 0}, {218, 221, 0, 0, 0, 0}, {222, 223, 1, 1, 0, 0}, {224, 224, 0, 0, 3, 0},
    {225, 225, 0, 0, 2, 0}, {226, 227, 1, 1, 0, 0}, {228, 228, 0, 0, 0, 0}, {229, 245, 1, 1, 0, 0},
    {246, 246, 0, 0, 2, 1}, {247, 247, 0, 0, 1, 1}, {248, 248, 1, 0, 0, 0}, {249, 249, 0, 0, 1, 0},
    {250, 250, 0, 0, 3, 1}, {251, 257, 0, 0, 0, 0}, {258, 259, 1, 1, 0, 0}, {260, 260, 0, 0, 0, 0},
    {261, 279, 1, 1, 0, 0}, {280, 281, 0, 0, 0, 0}, {282, 286, 1, 1, 0, 0}, {287, 288, 0, 0, 0, 0},
    {289, 296, 1, 1, 0, 0}, {297, 298, 0, 0, 0, 0}, {299, 300, 1, 1, 0, 0}, {301, 302, 0, 0, 0, 0},
    {303, 304, 1, 1, 0, 0}, {305, 306, 1, 1, 2, 1}, {307, 308, 1, 1, 3, 1}, {309, 310, 1, 1, 2, 1},
    {311, 312, 1, 1, 3, 1}, {313, 313, 1, 1, 2, 1}, {314, 315, 1, 1, 3, 1}, {316, 316, 1, 1, 1, 0},
    {317, 317, 0, 0, 0, 0}, {318, 318, 1, 1, 0, 0}, {319, 319, 0, 0, 0, 0}, {320, 327, 1, 1, 0, 0},
    {328, 328, 1, 1, 0, 1}, {329, 329, 0, 0, 2, 1}, {330, 330, 1, 1, 0, 0}, {331, 332, 0, 0, 0, 1},
    {333, 366, 1, 1, 1, 1},
};

struct Table {
    std::array<detail::OpInfo, kOpsVersion1> ops{};
    Table() {
        for (auto& o : ops) o = {1, 1, 0, 0};
        for (const Row& r : kRows)
            for (uint32_t op = r.first; op <= r.last; ++op) ops[op] = {r.r, r.t, r.d, r.v};
    }
};

const Table& table() {
    static const Table t;
    return t;
}

// Undoes zigzag coding, where the lowest bit holds the sign: 0, 1, 2, 3 become 0, -1, 1, -2.
// Negative results are two's complement, so adding them to an unsigned id wraps to the right
// value.
uint32_t unzig(uint32_t u) { return (u >> 1) ^ ((u & 1) ? 0xFFFFFFFFu : 0u); }

// Header check shared by the size query and the decoder; fills the encoding version.
bool headerOk(const uint8_t* p, size_t size, uint32_t* version) {
    if (!p || size < 24) return false;
    if (bytes::rd32(p) != kSmolvMagic) return false;
    // The top byte is the encoding version and the rest the SPIR-V version: 0x01010300 is encoding
    // 1 of SPIR-V 1.3.
    const uint32_t w1 = bytes::rd32(p + 4);
    const uint32_t spirvVersion = w1 & 0x00FFFFFFu;
    if (spirvVersion < 0x00010000u || spirvVersion > 0x00010600u) return false;
    if ((w1 >> 24) > 1) return false;
    if (version) *version = w1 >> 24;
    return true;
}

struct Reader {
    const uint8_t* p;
    const uint8_t* end;

    // A varint that the end of the data cuts short fails. Bits past the 32nd are dropped.
    bool varint(uint32_t& out) {
        // Seven bits per byte, lowest group first, with the high bit set on all but the last byte:
        // AC 02 gives 44 + 2 * 128 = 300.
        uint32_t v = 0;
        uint32_t shift = 0;
        while (p < end) {
            const uint8_t b = *p++;
            // Shifting a 32-bit value by 32 or more is undefined in C++, so overlong input is read
            // on without being stored.
            if (shift < 32) v |= uint32_t(b & 127) << shift;
            shift += 7;
            if (!(b & 128)) {
                out = v;
                return true;
            }
        }
        return false;
    }
    bool byte(uint8_t& out) {
        if (p >= end) return false;
        out = *p++;
        return true;
    }
    bool raw(uint32_t& out) {
        if (end - p < 4) return false;
        out = bytes::rd32(p);
        p += 4;
        return true;
    }
};

struct Writer {
    uint8_t* p;
    uint8_t* end;
    bool put(uint32_t w) {
        if (end - p < 4) return false;
        bytes::wr32(p, w);
        p += 4;
        return true;
    }
};

}  // namespace

namespace detail {

OpInfo opInfo(uint32_t op, uint32_t encodingVersion) {
    const uint32_t count = encodingVersion == 0 ? kOpsVersion0 : kOpsVersion1;
    if (op >= count) return {0, 0, 0, 0};
    return table().ops[op];
}

// The swap gives a dozen opcodes numbers under 16. Such an opcode with a stored length under 8
// fits the first seven bits of the packed word, so it takes one byte. No number appears in two
// pairs, which makes the swap its own inverse.
uint32_t remapOp(uint32_t op) {
    static constexpr std::pair<uint32_t, uint32_t> kSwaps[] = {
        {71, 0},  {61, 1}, {62, 2},   {65, 3},   {79, 4},  {72, 7},
        {248, 8}, {59, 9}, {133, 10}, {129, 11}, {32, 14}, {127, 15},
    };
    for (const auto& s : kSwaps) {
        if (op == s.first) return s.second;
        if (op == s.second) return s.first;
    }
    return op;
}

// Decode adds these words and one for the opcode word itself, so a Load stored with length 0 comes
// out as 4 words.
uint32_t extraLength(uint32_t op) {
    switch (op) {
        case kOpVectorShuffle: return 4;
        case kOpVectorShuffleCompact: return 4;
        case kOpDecorate: return 2;
        case 61: return 3;  // Load
        case 65: return 3;  // AccessChain
        default: return 0;
    }
}

int decorationExtraOps(uint32_t d) {
    if (d == 0 || (d >= 2 && d <= 5)) return 0;
    if (d >= 29 && d <= 37) return 1;
    return -1;
}

}  // namespace detail

size_t GetDecodedBufferSize(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (!headerOk(p, size, nullptr)) return 0;
    return bytes::rd32(p + 20);
}

bool Decode(const void* data, size_t size, void* out, size_t outSize) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t version = 0;
    if (!headerOk(p, size, &version)) return false;
    const size_t decodedSize = bytes::rd32(p + 20);
    if (!out || outSize < decodedSize) return false;

    // The writer ends at the size from the header, not at outSize, so surplus room is left alone
    // and the last check can ask for an exact fit.
    Writer w{static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + decodedSize};
    if (!w.put(kSpirvMagic) || !w.put(bytes::rd32(p + 4) & 0x00FFFFFFu) ||
        !w.put(bytes::rd32(p + 8)) || !w.put(bytes::rd32(p + 12)) || !w.put(bytes::rd32(p + 16)))
        return false;

    Reader r{p + 24, p + size};
    uint32_t prevResult = 0;
    uint32_t prevDecorate = 0;
    uint32_t v = 0;
    while (r.p < r.end) {
        if (!r.varint(v)) return false;
        // Bits 0-3 and 8-19 hold the opcode, bits 4-7 and 20 up the length. For 0x13 the opcode is
        // 3, which remapOp turns into 65 (AccessChain), and the length is 1, so wc is 1 + 1 + 3 =
        // 5.
        const uint32_t len = ((v >> 20) << 4) | ((v >> 4) & 0xF);
        uint32_t op = detail::remapOp(((v >> 4) & 0xFFF0) | (v & 0xF));
        const uint32_t wc = len + 1 + detail::extraLength(op);
        const bool compact = op == kOpVectorShuffleCompact;
        if (compact) op = kOpVectorShuffle;
        if (!w.put((wc << 16) | op)) return false;
        const detail::OpInfo info = detail::opInfo(op, version);
        uint32_t i = 1;
        if (info.hasType) {
            if (!r.varint(v) || !w.put(v)) return false;
            ++i;
        }
        if (info.hasResult) {
            if (!r.varint(v)) return false;
            // Ids are relative to the last result: after 40, a stored 2 means +1 and gives 41.
            prevResult += unzig(v);
            if (!w.put(prevResult)) return false;
            ++i;
        }
        if (op == kOpDecorate || op == kOpMemberDecorate) {
            if (!r.varint(v)) return false;
            prevDecorate += unzig(v);
            if (!w.put(prevDecorate)) return false;
            ++i;
        }
        if (op == kOpMemberDecorate) {
            // One record can carry several decorations of the same struct, each written out as its
            // own instruction. Member numbers are stored as the increase over the previous one.
            uint8_t count = 0;
            if (!r.byte(count)) return false;
            uint32_t prevIndex = 0;
            uint32_t prevOffset = 0;
            for (uint32_t m = 0; m < count; ++m) {
                uint32_t index = 0, decoration = 0;
                if (!r.varint(index)) return false;
                index += prevIndex;
                prevIndex = index;
                if (!r.varint(decoration)) return false;
                const int known = detail::decorationExtraOps(decoration);
                uint32_t memberLen = 0;
                if (known < 0) {
                    if (!r.varint(memberLen)) return false;
                    memberLen += 4;
                } else {
                    memberLen = 4 + uint32_t(known);
                }
                // The first member's opening two words were already written by the common code
                // above.
                if (m != 0 &&
                    (!w.put((memberLen << 16) | kOpMemberDecorate) || !w.put(prevDecorate)))
                    return false;
                if (!w.put(index) || !w.put(decoration)) return false;
                // Offsets are differences too: 0, 16, 64 are stored as 0, 16, 48.
                if (decoration == kDecorationOffset) {
                    if (!r.varint(v)) return false;
                    v += prevOffset;
                    prevOffset = v;
                    if (!w.put(v)) return false;
                } else {
                    for (uint32_t k = 4; k < memberLen; ++k)
                        if (!r.varint(v) || !w.put(v)) return false;
                }
            }
            continue;
        }
        // These operands count back from the latest result, even for an instruction without one of
        // its own: with prevResult 50, a stored 6 means 3 and gives 47.
        for (uint32_t k = 0; k < info.deltaCount && i < wc; ++k, ++i) {
            if (!r.varint(v) || !w.put(prevResult - unzig(v))) return false;
        }
        // Two bits per component, the first in the top bits: 0x1B gives 0, 1, 2, 3. Five words are
        // the fixed part of a shuffle, so a wc of 7 takes only the first two.
        if (compact && wc <= 9) {
            uint8_t s = 0;
            if (!r.byte(s)) return false;
            if (wc > 5 && !w.put(s >> 6)) return false;
            if (wc > 6 && !w.put((s >> 4) & 3)) return false;
            if (wc > 7 && !w.put((s >> 2) & 3)) return false;
            if (wc > 8 && !w.put(s & 3)) return false;
        } else if (info.varRest) {
            for (; i < wc; ++i)
                if (!r.varint(v) || !w.put(v)) return false;
        } else {
            for (; i < wc; ++i)
                if (!r.raw(v) || !w.put(v)) return false;
        }
    }
    // Too much output already failed in put; this catches too little.
    return w.p == w.end;
}

}  // namespace smolv
