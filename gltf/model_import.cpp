#include "gltf/model_import.h"

#include <stb_image.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <new>

namespace fs = std::filesystem;

namespace {

std::string lowerExtension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

}  // namespace

bool isModelPath(const std::string& path) {
    const std::string ext = lowerExtension(path);
    return ext == ".gltf" || ext == ".glb" || ext == ".obj" || ext == ".fbx";
}

bool importModel(const std::string& path, std::vector<MeshData>& meshes,
                 std::vector<std::string>& sideFiles, std::string& error) {
    const std::string ext = lowerExtension(path);
    if (ext == ".gltf" || ext == ".glb") return modelimport::importGltf(path, meshes, sideFiles, error);
    if (ext == ".fbx" || ext == ".obj") return modelimport::importUfbx(path, meshes, sideFiles, error);
    error = "unsupported model type: " + path;
    return false;
}

namespace modelimport {

namespace {

constexpr uint8_t kOpaqueEnough = 250;  // alphas from here up count as opaque
constexpr int kRgba = 4;

// JPEG markers the table check walks.
constexpr uint8_t kMarker = 0xFF;
constexpr uint8_t kStartOfImage = 0xD8;
constexpr uint8_t kEndOfImage = 0xD9;
constexpr uint8_t kRestartFirst = 0xD0, kRestartLast = 0xD7;
constexpr uint8_t kTem = 0x01;
constexpr uint8_t kHuffmanTables = 0xC4;
constexpr uint8_t kStartOfScan = 0xDA;
constexpr int kHuffmanCounts = 16;
constexpr int kHuffmanMaxSymbols = 256;

bool standalone(uint8_t m) { return m == kStartOfImage || m == kTem || (m >= kRestartFirst && m <= kRestartLast); }

// The stb_image JPEG reader writes a Huffman table's symbols into fixed 256-entry arrays
// without checking that the table's 16 counts add up to at most 256: such a table writes
// past them. True when every table of every DHT segment the reader can reach keeps to 256.
// Walks every marker the reader may act on (junk between markers is skipped as it skips it,
// entropy-coded data up to the next marker that is not a restart or a stuffed byte).
bool jpegTablesFit(const uint8_t* d, size_t size) {
    if (size < 2 || d[0] != kMarker || d[1] != kStartOfImage) return true;  // not a JPEG
    size_t pos = 2;
    while (pos < size) {
        if (d[pos] != kMarker) {
            ++pos;
            continue;
        }
        while (pos < size && d[pos] == kMarker) ++pos;
        if (pos >= size) return true;
        const uint8_t m = d[pos++];
        if (m == kEndOfImage) return true;
        if (m == 0 || standalone(m)) continue;
        if (pos + 2 > size) return true;
        const size_t length = size_t(d[pos]) << 8 | d[pos + 1];
        if (length < 2) return true;
        if (m == kHuffmanTables) {
            // As the reader reads it: tables until the segment's length is used up.
            long left = long(length) - 2;
            size_t p = pos + 2;
            while (left > 0) {
                ++p;  // class and slot
                int n = 0;
                for (int i = 0; i < kHuffmanCounts; ++i, ++p) n += p < size ? d[p] : 0;
                if (n > kHuffmanMaxSymbols) return false;
                p += size_t(n);
                left -= 17 + n;
            }
        }
        pos += length;
        if (m == kStartOfScan) {
            // Entropy-coded data: up to the next real marker.
            while (pos + 1 < size) {
                if (d[pos] == kMarker && d[pos + 1] != 0 && d[pos + 1] != kMarker &&
                    !(d[pos + 1] >= kRestartFirst && d[pos + 1] <= kRestartLast))
                    break;
                ++pos;
            }
        }
    }
    return true;
}

}  // namespace

bool decode(const uint8_t* data, size_t size, Image& out) {
    if (!data || size == 0 || size > size_t(INT32_MAX)) return false;
    // Before any stb_image call: its header reader builds the tables too.
    if (!jpegTablesFit(data, size)) return false;
    int w = 0, h = 0, comp = 0;
    // The header first: an image that claims a huge size is refused before any allocation.
    if (!stbi_info_from_memory(data, int(size), &w, &h, &comp)) return false;
    if (w <= 0 || h <= 0 || w > kMaxImageSide || h > kMaxImageSide) return false;
    stbi_uc* px = stbi_load_from_memory(data, int(size), &w, &h, &comp, kRgba);
    if (!px) return false;
    const size_t n = size_t(w) * size_t(h) * kRgba;
    try {
        out.pixels.assign(px, px + n);
    } catch (const std::bad_alloc&) {
        stbi_image_free(px);
        return false;
    }
    stbi_image_free(px);
    out.width = w;
    out.height = h;
    out.hasAlpha = 0;
    for (size_t i = 3; i < n; i += kRgba) {
        if (out.pixels[i] < kOpaqueEnough) {
            out.hasAlpha = 1;
            break;
        }
    }
    return true;
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    try {
        // Sized once from the file's length where it has one, then read to the end.
        if (std::fseek(f, 0, SEEK_END) == 0) {
            const long end = std::ftell(f);
            if (end > 0) out.reserve(size_t(end));
            std::fseek(f, 0, SEEK_SET);
        }
        uint8_t buf[1 << 16];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    } catch (const std::bad_alloc&) {
        out.clear();
        out.shrink_to_fit();
    }
    std::fclose(f);
    return out;
}

std::string folderOf(const std::string& path) { return fs::path(path).parent_path().string(); }

std::string joinPath(const std::string& folder, const std::string& rel) {
    if (folder.empty()) return rel;
    return folder.back() == '/' ? folder + rel : folder + "/" + rel;
}

}  // namespace modelimport
