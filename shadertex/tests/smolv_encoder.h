// SMOL-V encoder used by the tests to make streams for the decoder (encoding versions 0
// and 1, optional removal of debug instructions). Header-only; trusted input.
#pragma once

#include <cstdint>
#include <vector>

#include "shadertex/smolv.h"

namespace smolvtest {

// Seven bits go in each byte, lowest group first, with the top bit set on all bytes but the last:
// 300 becomes AC 02. Zero still takes one byte.
inline void putVarint(std::vector<uint8_t>& out, uint32_t v) {
    while (v > 127) {
        out.push_back(uint8_t((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(uint8_t(v));
}

// Moves the sign into bit 0 so that small differences of either sign stay short varints: 1 gives
// 2, and 0xFFFFFFFF, read as -1, gives 1.
inline uint32_t zig(uint32_t u) {
    const int32_t i = int32_t(u);
    return (u << 1) ^ uint32_t(i >> 31);
}

inline bool isDebugOp(uint32_t op) {
    return (op >= 2 && op <= 8) || op == 317 || op == 330;
}

// Encodes the SPIR-V module `words` into `out` (replaced). False when the module is not
// SPIR-V 1.0-1.6 or an instruction cannot be encoded.
inline bool encode(const std::vector<uint32_t>& words, std::vector<uint8_t>& out,
                   uint32_t version = 1, bool stripDebug = false) {
    out.clear();
    const size_t n = words.size();
    if (n < 5 || words[0] != 0x07230203u) return false;
    if (words[1] < 0x00010000u || words[1] > 0x00010600u) return false;
    auto put32 = [&](uint32_t w) {
        for (int k = 0; k < 4; ++k) out.push_back(uint8_t(w >> (8 * k)));
    };
    put32(0x534D4F4Cu);
    put32((version << 24) | (words[1] & 0x00FFFFFFu));
    put32(words[2]);
    put32(words[3]);
    put32(words[4]);
    put32(0);  // decoded size, patched below

    uint32_t prevResult = 0, prevDecorate = 0;
    // Counts the words the decoder will produce, header included. Stripped instructions are
    // skipped before being counted, so the size field matches the stripped module.
    size_t kept = 5;
    size_t i = 5;
    while (i < n) {
        const uint32_t wc = words[i] >> 16;
        const uint32_t op = words[i] & 0xFFFF;
        if (wc < 1 || i + wc > n) return false;
        if (stripDebug && isDebugOp(op)) {
            i += wc;
            continue;
        }
        bool compact = false;
        // A shuffle with at most four component literals, each 0 to 3, can hold them in one byte;
        // it is then written under opcode 13.
        if (op == 79 && wc <= 9) {
            compact = true;
            for (uint32_t k = 5; k < wc; ++k)
                if (words[i + k] > 3) compact = false;
        }
        const uint32_t encOp = compact ? 13 : op;
        const int64_t len = int64_t(wc) - 1 - smolv::detail::extraLength(encOp);
        if (len < 0 || len > 0xFFFF) return false;
        const uint32_t L = uint32_t(len);
        const uint32_t O = smolv::detail::remapOp(encOp);
        // The low four bits of length and opcode share the lowest byte, so small pairs take one
        // byte: L = 2 and O = 5 give 0x25. The remaining opcode bits start at bit 8, the remaining
        // length bits at bit 20.
        putVarint(out, ((L >> 4) << 20) | ((O >> 4) << 8) | ((L & 0xF) << 4) | (O & 0xF));
        const smolv::detail::OpInfo info = smolv::detail::opInfo(op, version);
        uint32_t k = 1;
        if (info.hasType) {
            if (k >= wc) return false;
            putVarint(out, words[i + k++]);
        }
        if (info.hasResult) {
            if (k >= wc) return false;
            const uint32_t id = words[i + k++];
            putVarint(out, zig(id - prevResult));
            prevResult = id;
        }
        // Decoration targets have their own running base, separate from the one for result ids.
        if (op == 71 || op == 72) {
            if (k >= wc) return false;
            const uint32_t id = words[i + k++];
            putVarint(out, zig(id - prevDecorate));
            prevDecorate = id;
        }
        // Consecutive member decorations of one struct share a single head and target. The count
        // byte is reserved here and filled in once the run ends.
        if (op == 72) {
            const size_t countAt = out.size();
            out.push_back(0);
            uint32_t prevIndex = 0, prevOffset = 0;
            uint32_t entries = 0;
            const uint32_t target = words[i + 1];
            size_t j = i;
            for (;;) {
                const uint32_t wcj = words[j] >> 16;
                if (wcj < 4 || j + wcj > n) return false;
                const uint32_t index = words[j + 2];
                const uint32_t dec = words[j + 3];
                // There is no zigzag here, so a falling index wraps: 1 after 3 is stored as
                // 0xFFFFFFFE, in five bytes.
                putVarint(out, index - prevIndex);
                prevIndex = index;
                putVarint(out, dec);
                const int known = smolv::detail::decorationExtraOps(dec);
                // Only a decoration with no known operand count stores one. For the others the
                // count is implied, so a different length cannot be encoded.
                if (known < 0) {
                    putVarint(out, wcj - 4);
                } else if (wcj != 4 + uint32_t(known)) {
                    return false;
                }
                if (dec == 35) {
                    putVarint(out, words[j + 4] - prevOffset);
                    prevOffset = words[j + 4];
                } else {
                    for (uint32_t m = 4; m < wcj; ++m) putVarint(out, words[j + m]);
                }
                ++entries;
                kept += wcj;
                j += wcj;
                // The count byte holds at most 255; a longer run continues under a new head on the
                // next outer pass.
                if (entries == 255 || j >= n) break;
                if ((words[j] & 0xFFFF) != 72 || (words[j] >> 16) < 2 || j + 1 >= n ||
                    words[j + 1] != target)
                    break;
            }
            out[countAt] = uint8_t(entries);
            i = j;
            continue;
        }
        // prevResult is already this instruction's own id if it has one: result 20 with operand 18
        // stores zig(2) = 4.
        for (uint32_t d = 0; d < info.deltaCount && k < wc; ++d, ++k)
            putVarint(out, zig(prevResult - words[i + k]));
        if (compact) {
            // Unused components stay zero; components 0, 1, 2, 3 pack to 0x1B.
            uint32_t c[4] = {0, 0, 0, 0};
            for (uint32_t m = 5; m < wc; ++m) c[m - 5] = words[i + m];
            out.push_back(uint8_t((c[0] << 6) | (c[1] << 4) | (c[2] << 2) | c[3]));
        } else if (info.varRest) {
            for (; k < wc; ++k) putVarint(out, words[i + k]);
        } else {
            for (; k < wc; ++k) {
                const uint32_t w = words[i + k];
                for (int b = 0; b < 4; ++b) out.push_back(uint8_t(w >> (8 * b)));
            }
        }
        kept += wc;
        i += wc;
    }
    const uint32_t size = uint32_t(kept * 4);
    for (int b = 0; b < 4; ++b) out[20 + b] = uint8_t(size >> (8 * b));
    return true;
}

}  // namespace smolvtest
