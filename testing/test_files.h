// Test support shared by every folder's tests: a temporary folder removed with its contents
// when the scope ends, whole-file reads and writes, and deterministic pattern bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A fresh folder under the system's temporary directory; `path` is empty when it could not
// be made. Removed with everything in it at destruction.
struct TempDir {
    fs::path path;
    explicit TempDir(std::string_view prefix = "orvel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path operator/(const fs::path& p) const { return path / p; }
};

// The regular files directly in `dir`, sorted by path; none when it cannot be listed.
std::vector<fs::path> filesIn(const fs::path& dir);

// The whole file, or nothing when it cannot be read.
Bytes readFile(const fs::path& p);
std::string readText(const fs::path& p);
// Writes the bytes, making the parent folders; false when the file cannot be written.
bool writeFile(const fs::path& p, const Bytes& b);
bool writeFile(const fs::path& p, std::string_view text);

// `n` bytes that compress a little (runs of letters) with noise between; same seed, same bytes.
Bytes pattern(size_t n, uint32_t seed);
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The shared sample files beside the checkout, or empty when they are absent (tests then
// GTEST_SKIP with a message naming what is missing).
fs::path sharedDir();

}  // namespace testing_support
