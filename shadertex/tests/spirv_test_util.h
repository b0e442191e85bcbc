// Helpers for the SPIR-V tests: glslc-built fixtures, a small word builder for modules glslc
// cannot make, an instruction lister and a spirv-val runner.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace spvtest {

// The words of fixture `name` (e.g. "fold.frag"), compiled at build time; empty when absent.
inline std::vector<uint32_t> fixture(const std::string& name) {
    std::ifstream in(std::string(ORVEL_SPIRV_FIXTURES) + "/" + name + ".spv", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> words(bytes.size() / 4);
    if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

inline const char* const kFixtures[] = {"reflect.vert", "reflect.frag", "fold.frag", "scene.vert", "scene.frag"};

// One instruction of a module: opcode and the words after the first.
struct Inst {
    uint32_t op = 0;
    std::vector<uint32_t> w;
};

// The instructions of a well-formed module (stops at the first malformed one).
inline std::vector<Inst> instructions(const std::vector<uint32_t>& words) {
    std::vector<Inst> out;
    for (size_t pos = 5; pos < words.size();) {
        const uint32_t wc = words[pos] >> 16;
        if (wc == 0 || pos + wc > words.size()) break;
        out.push_back({words[pos] & 0xffffu, std::vector<uint32_t>(words.begin() + long(pos) + 1,
                                                                   words.begin() + long(pos + wc))});
        pos += wc;
    }
    return out;
}

inline size_t countOp(const std::vector<uint32_t>& words, uint32_t op) {
    size_t n = 0;
    for (const Inst& i : instructions(words)) n += i.op == op;
    return n;
}

// Runs spirv-val --target-env vulkan1.0 on `words`; "" when valid, else its output.
// Skips the calling test when spirv-val is not installed.
inline std::string validate(const std::vector<uint32_t>& words) {
    const std::string tool = ORVEL_SPIRV_VAL;
    if (tool.empty() || access(tool.c_str(), X_OK) != 0) return "skip";
    char path[] = "/tmp/orvel_spv_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "cannot make a temporary file";
    const ssize_t want = ssize_t(words.size() * 4);
    const bool wrote = write(fd, words.data(), size_t(want)) == want;
    close(fd);
    std::string result;
    if (!wrote) {
        result = "cannot write the temporary file";
    } else {
        const std::string cmd = tool + " --target-env vulkan1.0 " + path + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) {
            result = "cannot run spirv-val";
        } else {
            char buf[512];
            while (fgets(buf, sizeof buf, p)) result += buf;
            const int rc = pclose(p);
            if (rc == 0) result.clear();
            else if (result.empty()) result = "spirv-val failed";
        }
    }
    unlink(path);
    return result;
}

// Expects spirv-val to accept `words` (nothing checked when spirv-val is missing).
#define SPV_EXPECT_VALID(words, what)                                  \
    do {                                                               \
        const std::string spvValidation = spvtest::validate(words);    \
        if (spvValidation != "skip") {                                 \
            EXPECT_EQ(spvValidation, "") << what;                      \
        }                                                              \
    } while (0)

// A module assembled word by word. Ids come from `next`; the header's bound is kept current.
struct Builder {
    std::vector<uint32_t> words{0x07230203u, 0x00010000u, 0, 1, 0};
    uint32_t next = 1;

    uint32_t id() {
        words[3] = next + 1;
        return next++;
    }
    Builder& op(uint32_t opcode, std::initializer_list<uint32_t> operands) {
        words.push_back(uint32_t(operands.size() + 1) << 16 | opcode);
        words.insert(words.end(), operands.begin(), operands.end());
        return *this;
    }
    Builder& op(uint32_t opcode, const std::vector<uint32_t>& operands) {
        words.push_back(uint32_t(operands.size() + 1) << 16 | opcode);
        words.insert(words.end(), operands.begin(), operands.end());
        return *this;
    }
    // An instruction whose operands end with a literal string.
    Builder& str(uint32_t opcode, std::initializer_list<uint32_t> operands, const std::string& s) {
        std::vector<uint32_t> ops(operands);
        std::vector<uint32_t> text((s.size() + 4) / 4, 0);
        for (size_t i = 0; i < s.size(); ++i) text[i / 4] |= uint32_t(uint8_t(s[i])) << (8 * (i % 4));
        ops.insert(ops.end(), text.begin(), text.end());
        return op(opcode, ops);
    }
    Builder& name(uint32_t target, const std::string& s) { return str(5, {target}, s); }
    Builder& memberName(uint32_t st, uint32_t member, const std::string& s) { return str(6, {st, member}, s); }
    Builder& decorate(uint32_t target, uint32_t deco, std::initializer_list<uint32_t> lit = {}) {
        std::vector<uint32_t> ops{target, deco};
        ops.insert(ops.end(), lit.begin(), lit.end());
        return op(71, ops);
    }
    Builder& memberDecorate(uint32_t st, uint32_t member, uint32_t deco, std::initializer_list<uint32_t> lit = {}) {
        std::vector<uint32_t> ops{st, member, deco};
        ops.insert(ops.end(), lit.begin(), lit.end());
        return op(72, ops);
    }
    // Common declarations; each returns the new id.
    uint32_t typeInt(uint32_t width, uint32_t sign) { uint32_t r = id(); op(21, {r, width, sign}); return r; }
    uint32_t typeFloat(uint32_t width) { uint32_t r = id(); op(22, {r, width}); return r; }
    uint32_t typeBool() { uint32_t r = id(); op(20, {r}); return r; }
    uint32_t typeVector(uint32_t comp, uint32_t n) { uint32_t r = id(); op(23, {r, comp, n}); return r; }
    uint32_t typeMatrix(uint32_t col, uint32_t n) { uint32_t r = id(); op(24, {r, col, n}); return r; }
    uint32_t typeArray(uint32_t elem, uint32_t len) { uint32_t r = id(); op(28, {r, elem, len}); return r; }
    uint32_t typeStruct(std::initializer_list<uint32_t> members) {
        uint32_t r = id();
        std::vector<uint32_t> ops{r};
        ops.insert(ops.end(), members.begin(), members.end());
        op(30, ops);
        return r;
    }
    uint32_t typePointer(uint32_t storage, uint32_t type) { uint32_t r = id(); op(32, {r, storage, type}); return r; }
    uint32_t constant(uint32_t type, uint32_t value) { uint32_t r = id(); op(43, {type, r, value}); return r; }
    uint32_t variable(uint32_t ptrType, uint32_t storage) { uint32_t r = id(); op(59, {ptrType, r, storage}); return r; }
};

}  // namespace spvtest
