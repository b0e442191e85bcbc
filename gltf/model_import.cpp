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

}  // namespace

bool decode(const uint8_t* data, size_t size, Image& out) {
    if (!data || size == 0 || size > size_t(INT32_MAX)) return false;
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
