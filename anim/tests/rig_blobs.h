// Writers of rig blobs for tests, fuzz seeds and the benchmark: skeleton blobs in both layouts,
// an MSB-first bit writer and the older bit-packed clip layout.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "anim/hzanim_acl.h"
#include "core/bytes.h"

namespace rigtest {

using Bytes = std::vector<uint8_t>;

struct Joint {
    std::string name;
    int16_t parent = -1;
    float t[3] = {0, 0, 0};
    float q[4] = {1, 0, 0, 0};  // w, x, y, z
    float s = 1;
};

inline void putF(Bytes& b, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    bytes::put32(b, u);
}

// The common start: magic, 4 bytes, L, then L filler bytes.
inline Bytes skelHead(const char* magic = "Skel", uint32_t skipped = 5) {
    Bytes b(magic, magic + 4);
    bytes::put32(b, 0xDEADBEEF);
    bytes::put32(b, skipped);
    b.insert(b.end(), skipped, 0xEE);
    return b;
}

inline void putPose(Bytes& b, const Joint& j) {
    for (float v : j.t) putF(b, v);
    for (float v : j.q) putF(b, v);
    putF(b, j.s);
}

// Counted layout: u16 count (may differ from the records given), then the records.
inline Bytes skelCounted(const std::vector<Joint>& joints, int count = -1,
                         const char* magic = "Skel") {
    Bytes b = skelHead(magic);
    bytes::put16(b, uint16_t(count < 0 ? joints.size() : size_t(count)));
    for (const Joint& j : joints) {
        bytes::put16(b, uint16_t(j.parent));
        bytes::put32(b, uint32_t(j.name.size()));
        b.insert(b.end(), j.name.begin(), j.name.end());
        putPose(b, j);
    }
    return b;
}

// Older layout: 4 unread bytes, then records with the parent last.
inline Bytes skelOlder(const std::vector<Joint>& joints, const char* magic = "Skel") {
    Bytes b = skelHead(magic);
    bytes::put32(b, 0x01020304);
    for (const Joint& j : joints) {
        bytes::put32(b, uint32_t(j.name.size()));
        b.insert(b.end(), j.name.begin(), j.name.end());
        putPose(b, j);
        bytes::put16(b, uint16_t(j.parent));
    }
    return b;
}

// Writes values most significant bit first, with no padding between them.
struct BitWriter {
    Bytes out;
    size_t bits = 0;
    void put(uint64_t v, unsigned width) {
        for (unsigned i = width; i-- > 0;) {
            if (bits % 8 == 0) out.push_back(0);
            if (v >> i & 1) out.back() |= uint8_t(0x80 >> (bits % 8));
            ++bits;
        }
    }
};

// One frame of the older layout: a width a stored joint and the raw values of the x, y and z
// runs (for widths of 31 or more, the float's bits). `extra` bytes follow the bit stream;
// `cut` bytes are taken off its end.
struct OlderFrame {
    std::vector<uint8_t> widths;
    std::vector<uint32_t> x, y, z;
    size_t extra = 0, cut = 0;
};

inline unsigned bitsOf(uint8_t w) { return w <= 30 ? w : 32; }

// The older clip layout. The block sits at `blockAt` (160 unless moved); the u32 at 16 is
// `blockField`. Offsets inside the block are from P = block + 32.
struct OlderClip {
    uint32_t storedJoints = 0;  // F, the u32 at 8
    uint32_t blockField = 0;
    uint64_t blockAt = 160;
    float rate = 30;
    int64_t entries = -1;             // E as stored; -1: the frame count
    uint32_t lastTime = 0;            // T
    std::vector<float> mins, ranges;  // 3 floats (x, y, z) a joint slot
    std::vector<OlderFrame> frames;
    size_t rangeGroups = 0;  // 0: enough for the ranges given

    Bytes build() const {
        const uint32_t e = entries < 0 ? uint32_t(frames.size()) : uint32_t(entries);
        const size_t times = e >= 1 && e <= 4096 ? e : 1;  // every one holds T
        Bytes b(blockAt + 84, 0);
        bytes::wr32(b.data(), kHzAclMagic);
        bytes::wr32(b.data() + 4, 0x11111111);
        bytes::wr32(b.data() + 8, storedJoints);
        bytes::wr32(b.data() + 16, blockField);
        const uint64_t P = blockAt + 32;
        uint32_t rateBits;
        std::memcpy(&rateBits, &rate, 4);
        bytes::wr32(b.data() + blockAt + 24, rateBits);
        bytes::wr32(b.data() + blockAt + 32, e);
        for (size_t k = 0; k < times; ++k) bytes::put32(b, lastTime);
        // Range table.
        const size_t slots = mins.size() / 3;
        const size_t groups = rangeGroups ? rangeGroups : (slots + 3) / 4;
        bytes::wr32(b.data() + blockAt + 80, uint32_t(b.size() - P));
        const size_t rangeAt = b.size();
        b.resize(b.size() + 96 * groups, 0);
        for (size_t j = 0; j < slots; ++j)
            for (int a = 0; a < 3; ++a) {
                float v[2] = {mins[3 * j + size_t(a)], ranges[3 * j + size_t(a)]};
                for (int r = 0; r < 2; ++r) {
                    uint32_t u;
                    std::memcpy(&u, &v[r], 4);
                    const size_t at =
                        rangeAt + 96 * (j / 4) + 4 * ((3 * size_t(r) + size_t(a)) * 4 + j % 4);
                    if (at + 4 <= b.size()) bytes::wr32(b.data() + at, u);
                }
            }
        // Frame table, then the frames.
        bytes::wr32(b.data() + blockAt + 68, uint32_t(b.size() - P));
        const size_t tableAt = b.size();
        b.resize(b.size() + 16 * frames.size(), 0);
        for (size_t k = 0; k < frames.size(); ++k) {
            const OlderFrame& f = frames[k];
            bytes::wr32(b.data() + tableAt + 16 * k + 12, uint32_t(b.size() - P));
            b.insert(b.end(), f.widths.begin(), f.widths.end());
            BitWriter w;
            for (const auto* run : {&f.x, &f.y, &f.z})
                for (size_t j = 0; j < f.widths.size(); ++j)
                    w.put(j < run->size() ? (*run)[j] : 0, bitsOf(f.widths[j]));
            w.out.resize(w.out.size() - f.cut);
            b.insert(b.end(), w.out.begin(), w.out.end());
            b.insert(b.end(), f.extra, 0);
        }
        if (b.size() < 200) b.resize(200, 0);
        return b;
    }
};

}  // namespace rigtest
