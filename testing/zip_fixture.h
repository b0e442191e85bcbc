// The zip fixture of every folder's tests: small zips written with the zip layer, and byte
// edits of written zips (renaming members, changing central-directory fields) to make hostile
// archives. Header only; the test program links the zip layer (orvel_package).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "package/zip_io.h"
#include "testing/temp_dir_test.h"
#include "testing/test_files.h"

namespace ztest {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::pattern;
using testing_support::readFile;
using testing_support::text;
using testing_support::writeFile;
// A scratch folder `dir` per test, under the test binary's folder, removed afterwards.
using TempDir = testing_support::TempDirTest;

constexpr uint32_t kLocalHeaderSig = 0x04034b50u;
constexpr uint32_t kCentralHeaderSig = 0x02014b50u;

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

// The bytes of a zip of `members`, written through the scratch file `scratch` (removed).
inline Bytes zipBytes(const fs::path& scratch, const std::vector<Member>& members) {
    writeZip(scratch, members);
    Bytes b = readFile(scratch);
    fs::remove(scratch);
    return b;
}

// A home APK at `apk` whose assets/scene.zip holds `members` (as Clay and glTF homes carry
// their scene); the scene archive is written beside it first.
inline void writeSceneApk(const fs::path& apk, const std::vector<Member>& members) {
    fs::path scratch = apk;
    scratch += ".scene.zip";
    writeZip(apk, {{"assets/scene.zip", zipBytes(scratch, members)}});
}

// A glTF home APK at `apk`: its scene archive holds home.ovrscene, a zip of `members` (the
// document, its buffers and images).
inline void writeOvrsceneApk(const fs::path& apk, const std::vector<Member>& members) {
    fs::path scratch = apk;
    scratch += ".ovrscene";
    writeSceneApk(apk, {{"home.ovrscene", zipBytes(scratch, members)}});
}

// Renames a member in place in the zip file at `path`: the name field of its local and of its
// central header (only header name fields are compared, so short names cannot match stray
// bytes such as times or CRCs).
inline void renameMember(const fs::path& path, const std::string& from, const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    Bytes b = readFile(path);
    int n = 0;
    for (size_t i = 0; i + 30 <= b.size(); ++i) {
        const uint32_t sig = bytes::rd32(b.data() + i);
        size_t lenAt = 0, nameAt = 0;
        if (sig == kLocalHeaderSig) {
            lenAt = 26;
            nameAt = 30;
        } else if (sig == kCentralHeaderSig && i + 46 <= b.size()) {
            lenAt = 28;
            nameAt = 46;
        } else {
            continue;
        }
        const size_t len = bytes::rd16(b.data() + i + lenAt);
        if (len != from.size() || i + nameAt + len > b.size()) continue;
        if (std::memcmp(b.data() + i + nameAt, from.data(), len) != 0) continue;
        std::memcpy(b.data() + i + nameAt, to.data(), len);
        ++n;
    }
    ASSERT_EQ(n, 2) << "placeholder " << from << " must name exactly two headers";
    writeFile(path, b);
}

// Little-endian fields of a written zip; `at` plus the field's size lies inside `b`.
inline uint32_t rd32(const Bytes& b, size_t at) { return bytes::rd32(b.data() + at); }
inline uint16_t rd16(const Bytes& b, size_t at) { return bytes::rd16(b.data() + at); }
inline void wr32(Bytes& b, size_t at, uint32_t v) { bytes::wr32(b.data() + at, v); }

// Offset of the central-directory header of member `name`, or 0 when there is none.
inline size_t centralHeader(const Bytes& b, const std::string& name) {
    for (size_t i = 0; i + 46 <= b.size(); ++i) {
        if (rd32(b, i) != kCentralHeaderSig) continue;
        const size_t len = rd16(b, i + 28);
        if (len == name.size() && i + 46 + len <= b.size() &&
            std::memcmp(b.data() + i + 46, name.data(), len) == 0)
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

}  // namespace ztest
