// Damaged copies of valid SPIR-V modules for the tests: the header, an instruction that runs
// past the end, an id outside the bound, a type mismatch, no entry point, and a damage the
// header and the reflection accept but the validator does not. Header only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace damagedspv {

struct Damaged {
    std::string what;             // short name of the damage, used in program names
    bool vertexStage = false;     // which stage of the pair was damaged
    std::vector<uint32_t> words;  // the damaged stage
};

constexpr uint32_t kOpEntryPoint = 15, kOpMemoryModel = 14, kOpTypeVoid = 19, kOpTypeBool = 20,
                   kOpTypePointer = 32, kOpLoad = 61;
constexpr size_t kHeaderWords = 5;
constexpr uint32_t kMemoryModelOpenCl = 2;

// Offset of the first instruction with `opcode`, or 0 when there is none.
inline size_t find(const std::vector<uint32_t>& w, uint32_t opcode) {
    for (size_t i = kHeaderWords; i < w.size();) {
        const uint32_t count = w[i] >> 16;
        if ((w[i] & 0xFFFF) == opcode) return i;
        if (count == 0) break;
        i += count;
    }
    return 0;
}

// Offset of the last instruction.
inline size_t last(const std::vector<uint32_t>& w) {
    size_t at = 0;
    for (size_t i = kHeaderWords; i < w.size() && (w[i] >> 16) != 0; i += w[i] >> 16) at = i;
    return at;
}

// The table, from a valid vertex and fragment module (each damage on one stage); a damage
// whose instruction the modules lack is left out, so callers check the size (6).
inline std::vector<Damaged> table(const std::vector<uint32_t>& vertex,
                                  const std::vector<uint32_t>& fragment) {
    std::vector<Damaged> out;
    {
        Damaged d{"magic", true, vertex};
        d.words[0] ^= 0xFF;
        out.push_back(d);
    }
    {
        Damaged d{"overrun", false, fragment};
        const size_t at = last(d.words);
        d.words[at] = (0xFFFFu << 16) | (d.words[at] & 0xFFFF);
        if (at) out.push_back(d);
    }
    {
        Damaged d{"bad_id", true, vertex};
        const size_t at = find(d.words, kOpTypePointer);
        if (at) d.words[at + 3] = d.words[3] + 7;  // the pointee, past the id bound
        if (at) out.push_back(d);
    }
    {
        Damaged d{"type_mismatch", false, fragment};
        size_t type = find(d.words, kOpTypeBool);
        if (!type) type = find(d.words, kOpTypeVoid);
        const size_t load = find(d.words, kOpLoad);
        if (type && load) d.words[load + 1] = d.words[type + 1];  // the load's result type
        if (type && load) out.push_back(d);
    }
    {
        Damaged d{"no_entry_point", false, fragment};
        const size_t at = find(d.words, kOpEntryPoint);
        if (at)
            d.words.erase(d.words.begin() + long(at),
                          d.words.begin() + long(at + (d.words[at] >> 16)));
        if (at) out.push_back(d);
    }
    {
        Damaged d{"memory_model", true, vertex};
        const size_t at = find(d.words, kOpMemoryModel);
        if (at) d.words[at + 2] = kMemoryModelOpenCl;
        if (at) out.push_back(d);
    }
    return out;
}

}  // namespace damagedspv
