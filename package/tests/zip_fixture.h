// Test helpers: small zips written with the zip layer, and byte edits of written zips
// (renaming members, changing central-directory fields) to make hostile archives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "package/zip_io.h"

namespace ztest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = (i / 256) % 3 ? uint8_t('a' + (i * 7 + seed) % 11) : uint8_t(x >> 24);
    }
    return b;
}

inline Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Member {
    std::string name;
    Bytes data;
    zipio::Level level = zipio::Level::Store;
};

// Writes `members` in order to a zip at `path`.
inline void writeZip(const fs::path& path, const std::vector<Member>& members) {
    std::string err;
    zipio::Writer w;
    ASSERT_TRUE(zipio::create(w, path.string(), err)) << err;
    for (const Member& m : members)
        ASSERT_TRUE(zipio::addMemory(w, m.name, m.data.data(), m.data.size(), m.level, err)) << err;
    ASSERT_TRUE(zipio::finish(w, err)) << err;
}

// Renames a member in place in the zip file at `path`: the name field of its local and of its
// central header (only header name fields are compared, so short names cannot match stray
// bytes such as times or CRCs).
inline void renameMember(const fs::path& path, const std::string& from, const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    Bytes b = readFile(path);
    int n = 0;
    for (size_t i = 0; i + 30 <= b.size(); ++i) {
        const uint32_t sig = uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 | uint32_t(b[i + 3]) << 24;
        size_t lenAt = 0, nameAt = 0;
        if (sig == 0x04034b50u) {
            lenAt = 26;
            nameAt = 30;
        } else if (sig == 0x02014b50u && i + 46 <= b.size()) {
            lenAt = 28;
            nameAt = 46;
        } else {
            continue;
        }
        const size_t len = size_t(b[i + lenAt]) | size_t(b[i + lenAt + 1]) << 8;
        if (len != from.size() || i + nameAt + len > b.size()) continue;
        if (std::memcmp(b.data() + i + nameAt, from.data(), len) != 0) continue;
        std::memcpy(b.data() + i + nameAt, to.data(), len);
        ++n;
    }
    ASSERT_EQ(n, 2) << "placeholder " << from << " must name exactly two headers";
    writeFile(path, b);
}

inline uint32_t rd32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline uint16_t rd16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
inline void wr32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Offset of the central-directory header of member `name`, or 0 when there is none.
inline size_t centralHeader(const Bytes& b, const std::string& name) {
    for (size_t i = 0; i + 46 <= b.size(); ++i) {
        if (rd32(b, i) != 0x02014b50u) continue;
        const size_t len = rd16(b, i + 28);
        if (len == name.size() && i + 46 + len <= b.size() && std::memcmp(b.data() + i + 46, name.data(), len) == 0)
            return i;
    }
    return 0;
}

// Offset of the first byte of member `name`'s stored data, or 0 when there is none.
inline size_t dataStart(const Bytes& b, const std::string& name) {
    const size_t c = centralHeader(b, name);
    if (!c) return 0;
    const size_t local = rd32(b, c + 42);
    return local + 30 + rd16(b, local + 26) + rd16(b, local + 28);
}

// Central-directory fields that tests change.
enum class Field : size_t { Crc = 16, CompSize = 20, Size = 24, ExternalAttrs = 38 };

// Sets a 32-bit field of member `name`'s central-directory header in the zip at `path`.
inline void patchCentral(const fs::path& path, const std::string& name, Field f, uint32_t v) {
    Bytes b = readFile(path);
    const size_t c = centralHeader(b, name);
    ASSERT_NE(c, 0u) << name;
    wr32(b, c + size_t(f), v);
    writeFile(path, b);
}

// A scratch folder per test, under the test binary's folder, removed afterwards.
class TempDir : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(ORVEL_TEST_BINARY_DIR) / "tmp" / (std::string(info->test_suite_name()) + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace ztest
