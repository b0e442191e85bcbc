// Helpers of the shader tests: reading modules, a small walk over a module's names and
// decorations, stripping names, and validation with spirv-val.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/bytes.h"

namespace spvtest {

// Reads the whole file, then joins each four bytes into a word. A tail of one to three bytes is
// dropped (10 bytes give 2 words), and a file that cannot be opened gives an empty vector.
inline std::vector<uint32_t> readWords(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::vector<char> b{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    std::vector<uint32_t> w(b.size() / 4);
    for (size_t i = 0; i < w.size(); ++i)
        w[i] = bytes::rd32(reinterpret_cast<const uint8_t*>(b.data()) + 4 * i);
    return w;
}

// A module compiled from tests/glsl at build time.
inline std::vector<uint32_t> testModule(const std::string& file) {
    return readWords(std::filesystem::path(ORVEL_SPIRV_FIXTURES) / (file + ".spv"));
}

// Puts the least significant byte first on every host, so 0x07230203 becomes 03 02 23 07.
inline std::vector<uint8_t> toBytes(const std::vector<uint32_t>& w) {
    std::vector<uint8_t> b;
    b.reserve(w.size() * 4);
    for (uint32_t x : w)
        for (int k = 0; k < 4; ++k) b.push_back(uint8_t(x >> (8 * k)));
    return b;
}

// Here n counts words, not characters. Character i sits in word i / 4 at bit 8 * (i % 4), so
// character 5 is bits 8 to 15 of word 1. Reading ends at the first zero byte or after n words.
inline std::string wordsString(const uint32_t* w, size_t n) {
    std::string s;
    for (size_t i = 0; i < n * 4; ++i) {
        const char c = char(w[i / 4] >> (8 * (i % 4)));
        if (!c) break;
        s += c;
    }
    return s;
}

// The module without OpName and OpMemberName.
inline std::vector<uint32_t> stripNames(const std::vector<uint32_t>& w) {
    std::vector<uint32_t> out(w.begin(), w.begin() + 5);
    for (size_t i = 5; i < w.size();) {
        // An instruction's first word holds its length in words in the high half and its opcode in
        // the low half: 0x00040005 is a four-word OpName.
        const uint32_t wc = w[i] >> 16, op = w[i] & 0xFFFF;
        if (op != 5 && op != 6) out.insert(out.end(), w.begin() + i, w.begin() + i + wc);
        i += wc;
    }
    return out;
}

struct Var {
    uint32_t id, pointerType, storage;
};

// Names, decorations, types and variables of a (trusted) module.
struct Info {
    std::map<uint32_t, std::string> names;
    std::map<std::pair<uint32_t, uint32_t>, std::string> memberNames;
    std::map<uint32_t, std::map<uint32_t, uint32_t>> decorations;  // id -> decoration -> value
    std::map<uint32_t, std::vector<uint32_t>> types;               // id -> opcode, operands...
    std::vector<Var> vars;
    std::vector<std::vector<uint32_t>> instructions;
    std::vector<std::string> capabilities, extensions;

    explicit Info(const std::vector<uint32_t>& w) {
        for (size_t i = 5; i + 1 <= w.size();) {
            const uint32_t wc = w[i] >> 16, op = w[i] & 0xFFFF;
            // A zero length would never advance and an overrun would read past the end, so the
            // walk stops here and keeps what it has gathered.
            if (wc == 0 || i + wc > w.size()) break;
            const uint32_t* p = &w[i];
            instructions.emplace_back(p, p + wc);
            if (op == 5) names[p[1]] = wordsString(p + 2, wc - 2);
            if (op == 6) memberNames[{p[1], p[2]}] = wordsString(p + 3, wc - 3);
            // A decoration without a literal is stored as 1, and of several literals only the
            // first is kept.
            if (op == 71) decorations[p[1]][p[2]] = wc > 3 ? p[3] : 1;
            if (op >= 19 && op <= 32) {
                // The result id becomes the key and is left out of the list, so a pointer type is
                // stored as {32, storage class, pointee id}; pointee() relies on that order.
                std::vector<uint32_t> t{op};
                t.insert(t.end(), p + 2, p + wc);
                types[p[1]] = t;
            }
            if (op == 59) vars.push_back({p[2], p[1], p[3]});
            if (op == 17) capabilities.push_back(std::to_string(p[1]));
            if (op == 10) extensions.push_back(wordsString(p + 1, wc - 1));
            i += wc;
        }
    }
    bool has(uint32_t id, uint32_t decoration) const {
        auto d = decorations.find(id);
        return d != decorations.end() && d->second.count(decoration);
    }
    // Throws std::out_of_range when the id or the decoration is absent, so has() comes first, as
    // in resource() and located().
    uint32_t dec(uint32_t id, uint32_t decoration) const {
        return decorations.at(id).at(decoration);
    }
    std::string name(uint32_t id) const {
        auto n = names.find(id);
        return n == names.end() ? "" : n->second;
    }
    std::string memberName(uint32_t id, uint32_t m) const {
        auto n = memberNames.find({id, m});
        return n == memberNames.end() ? "" : n->second;
    }
    // Variable of a resource, 0 when none.
    uint32_t resource(uint32_t set, uint32_t binding) const {
        // Decoration 34 is DescriptorSet and 33 is Binding. A variable lacking either is passed
        // over, and the first match in module order wins.
        for (const Var& v : vars)
            if (has(v.id, 34) && has(v.id, 33) && dec(v.id, 34) == set && dec(v.id, 33) == binding)
                return v.id;
        return 0;
    }
    // Variable of a storage class (1 input, 3 output) at a location, 0 when none.
    uint32_t located(uint32_t storage, uint32_t location) const {
        for (const Var& v : vars)
            if (v.storage == storage && has(v.id, 30) && dec(v.id, 30) == location) return v.id;
        return 0;
    }
    // Pointee of a variable's pointer type.
    uint32_t pointee(uint32_t var) const {
        for (const Var& v : vars)
            if (v.id == var) return types.at(v.pointerType).at(2);
        return 0;
    }
};

// Runs spirv-val on the module; true when it passes.
inline bool validates(const std::vector<uint32_t>& w, const std::string& tag,
                      const char* env = "vulkan1.0") {
    // The process id keeps test processes that run side by side from sharing a file; within one
    // process, calls that overlap need different tags.
    const auto path = std::filesystem::temp_directory_path() /
                      ("orvel_spv_" + std::to_string(::getpid()) + "_" + tag + ".spv");
    {
        // The inner scope closes the stream, so the bytes reach the file before spirv-val opens
        // it.
        std::ofstream f(path, std::ios::binary);
        const auto b = toBytes(w);
        f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    const std::string cmd =
        std::string(ORVEL_SPIRV_VAL) + " --target-env " + env + " '" + path.string() + "' >&2";
    const int rc = std::system(cmd.c_str());
    std::filesystem::remove(path);
    return rc == 0;
}

}  // namespace spvtest
