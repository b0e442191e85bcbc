/*
 * Makes scratch folders and moves whole files between disk and memory for the tests. A file that
 * cannot be listed, opened or written shows in the return value, as an empty result or false, so
 * an empty file and an unreadable one look the same to a caller.
 */
#include "testing/test_files.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace testing_support {

TempDir::TempDir(std::string_view prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X's in the buffer itself, so tmpl holds the real folder name once it
    // succeeds.
    if (mkdtemp(tmpl.data())) path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
}

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string readText(const fs::path& p) {
    const Bytes b = readFile(p);
    return std::string(b.begin(), b.end());
}

bool writeFile(const fs::path& p, std::string_view text) {
    std::error_code ec;
    if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
    return bool(out);
}

bool writeFile(const fs::path& p, const Bytes& b) {
    return writeFile(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // Blocks of 256 bytes alternate: 0 to 255 are noise, 256 to 767 repeat eleven letters, 768
        // starts noise again. Noise takes the top byte because the low bits of such a generator
        // repeat quickly.
        b[i] = (i / 256) % 3 ? uint8_t('a' + (i * 7 + seed) % 11) : uint8_t(x >> 24);
    }
    return b;
}

fs::path sharedDir() {
#ifdef ORVEL_SHARED_DIR
    std::error_code ec;
    const fs::path p = ORVEL_SHARED_DIR;
    if (fs::is_directory(p / "testdata", ec)) return p;
#endif
    return {};
}

}  // namespace testing_support
