/*
 * Picks a model importer from the path's lower-cased extension and supplies the image, file and
 * path helpers in modelimport. Image bytes go through decode, which has imageSize vet the header
 * and withinImageBudget bound the memory before any texel is produced. The resulting RGBA8 image
 * can then be handed to setBaseColor, which copies it into a mesh. The budget is an atomic shared
 * between callers and is read afresh at each check.
 */
#include "gltf/model_import.h"

#include <stb_image.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "core/whole_file.h"
#include "gltf/gltf_home.h"
#include "stb/image_checks.h"

namespace fs = std::filesystem;

using modelimport::lowerExtension;

// The same four extensions are dispatched in importModel, so a new format has to be added in both
// places.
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

bool imageSize(const uint8_t* data, size_t size, int& width, int& height) {
    // stb_image takes the length as an int, so this limit is what keeps the int(size) casts here
    // and in decode from overflowing.
    if (!data || size == 0 || size > size_t(INT32_MAX)) return false;
    // Before any stb_image call: its header reader builds the tables too.
    if (!imagecheck::jpegTablesFit(data, size) || !imagecheck::pngClaimsFit(data, size, kMaxImageSide))
        return false;
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(data, int(size), &w, &h, &comp)) return false;
    // The outputs are written only after this check, so a refused image leaves the caller's width
    // and height as they were.
    if (w <= 0 || h <= 0 || w > kMaxImageSide || h > kMaxImageSide) return false;
    width = w;
    height = h;
    return true;
}

bool withinImageBudget(uint64_t width, uint64_t height) {
    // Computed in 64 bits: the largest permitted image, 16384 x 16384 x 4, needs 1073741824 bytes,
    // exactly the default budget, and passes because the comparison is inclusive.
    const uint64_t need = width * height * kRgba, budget = imageBudgetBytes.load();
    if (need <= budget) return true;
    std::fprintf(stderr,
                 "image %llux%llu needs %llu bytes, over the %llu-byte image budget: left out\n",
                 (unsigned long long)width, (unsigned long long)height, (unsigned long long)need,
                 (unsigned long long)budget);
    return false;
}

bool decode(const uint8_t* data, size_t size, Image& out) {
    int w = 0, h = 0, comp = 0;
    // The header first: an image that claims a huge size is refused before any allocation.
    if (!imageSize(data, size, w, h)) return false;
    if (!withinImageBudget(uint64_t(w), uint64_t(h))) return false;
    const size_t n = size_t(w) * size_t(h) * kRgba;
    // 8-bit PNGs decode into their one buffer in place; stb_image (the rest, and the PNGs
    // that reader refuses) hands over a buffer of its own, copied once.
    uint32_t pw = 0, ph = 0;
    std::vector<uint8_t> pixels;
    try {
        // A decoded byte count that differs from the header's also falls through to stb_image,
        // since the alpha scan below walks n bytes.
        if (!GltfLoader::decodePNG(std::vector<uint8_t>(data, data + size), pixels, pw, ph) ||
            size_t(pw) * ph * kRgba != n) {
            // Drops whatever the first attempt left, so that its memory need not sit beside
            // stb_image's buffer.
            pixels.clear();
            pixels.shrink_to_fit();
            // Asking for kRgba channels makes stb_image expand grey or RGB input to four bytes per
            // texel, whatever comp reports.
            stbi_uc* px = stbi_load_from_memory(data, int(size), &w, &h, &comp, kRgba);
            if (!px) return false;
            // px is a raw pointer that the outer handler cannot see, so a failed copy must free it
            // here.
            try {
                pixels.assign(px, px + n);
            } catch (const std::bad_alloc&) {
                stbi_image_free(px);
                return false;
            }
            stbi_image_free(px);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    out.pixels = std::move(pixels);
    out.width = w;
    out.height = h;
    out.hasAlpha = 0;
    // Starts at the first texel's alpha byte and steps by whole texels; an alpha of 249 sets the
    // flag, 250 does not.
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
    std::string why;
    // The result and the reason are dropped, so callers cannot tell an empty file from an
    // unreadable one.
    fileio::readRegularFile(path, out, why);  // a folder or a missing file: no bytes
    return out;
}

std::string lowerExtension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // non-ASCII path bytes could otherwise give.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

void setBaseColor(MeshData& md, const Image* img, const float factor[4]) {
    static const uint8_t kWhite[4] = {255, 255, 255, 255};
    if (img && !img->pixels.empty()) {
        // The texels are copied, so one Image can serve several meshes.
        md.baseColorPixels = img->pixels;
        md.baseColorWidth = uint32_t(img->width);
        md.baseColorHeight = uint32_t(img->height);
    } else {
        md.baseColorPixels.assign(kWhite, kWhite + 4);
        md.baseColorWidth = md.baseColorHeight = 1;
    }
    md.hasBaseColor = 1;
    std::memcpy(md.colorFactor, factor, sizeof md.colorFactor);
    std::memcpy(md.color, factor, sizeof md.color);
    md.doubleSided = 1;
}

std::string folderOf(const std::string& path) { return fs::path(path).parent_path().string(); }

std::string joinPath(const std::string& folder, const std::string& rel) {
    // Without this case a bare file name's empty folder would turn "a.bin" into "/a.bin", an
    // absolute path.
    if (folder.empty()) return rel;
    return folder.back() == '/' ? folder + rel : folder + "/" + rel;
}

}  // namespace modelimport
