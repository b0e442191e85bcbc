/*
 * Renders one home into a 360-degree picture without showing it, then writes the PNG and a small
 * JSON file beside it. The width is settled and checked first, then the scene is loaded, the
 * renderer started, streaming finished and the edits applied before the picture is drawn. After
 * the renderer has been created, each way out shuts it down.
 */
#include "runtime/panorama_mode.h"

#include <stb_image_write.h>

#include <cstdio>

#include "core/replace_file.h"
#include "import/hsl_scene.h"
#include "render/panorama.h"
#include "render/renderer.h"
#include "runtime/edits_apply.h"
#include "runtime/snapshot.h"

namespace {

constexpr uint32_t kSmallestWidth = 512;
constexpr uint32_t kWideDefault = 8192;
constexpr uint64_t kMaxFilteredBytes = uint64_t(1) << 30;
constexpr uint32_t kInitSide = 256;
constexpr int kPngLevel = 6;
constexpr int kRgb = 3;
constexpr float kSpawnEyeHeight = 1.6f;
constexpr float kDomeFallback = 10.0f;
constexpr size_t kSideLineBytes = 512;

// The encoder hands its output here. Growing the vector may throw bad_alloc, which writePng
// catches around the encoder call.
void appendBytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

int failed() {
    std::fprintf(stderr, "[orvel-home] panorama failed\n");
    return 1;
}

}  // namespace

uint32_t panoramaModeWidth(uint32_t requested) {
    return panoramaWidth(requested < kSmallestWidth ? kWideDefault : requested);
}

// Computed in 64 bits so the product cannot wrap for the widths in question. Width 8192 needs
// 24577 x 4096 = 100667392 bytes and passes; 26754 is the largest even width that does.
bool panoramaEncodable(uint32_t width) {
    return (3 * uint64_t(width) + 1) * (width / 2) <= kMaxFilteredBytes;
}

std::string panoramaSideLine(uint32_t width, float eyeHeight, float domeRadius) {
    char line[kSideLineBytes];
    std::snprintf(line, sizeof line, "{\"width\": %u, \"eyeHeight\": %.3f, \"domeRadius\": %.3f}\n",
                  width, double(eyeHeight), double(domeRadius));
    return line;
}

// The size check keeps the encoder from reading past the end of pixels. The encodable check looks
// at the width alone and takes the height to be half of it.
bool writePng(const std::string& path, const std::vector<uint8_t>& pixels, uint32_t width,
              uint32_t height, std::string& error) {
    error.clear();
    if (!panoramaEncodable(width) || pixels.size() < size_t(width) * height * kRgb) return false;
    std::vector<uint8_t> png;
    // The compression level is a global of the image library, so the old value is saved and put
    // back on success, failure and lack of memory alike.
    const int level = stbi_write_png_compression_level;
    stbi_write_png_compression_level = kPngLevel;
    bool ok = false;
    try {
        ok = stbi_write_png_to_func(appendBytes, &png, int(width), int(height), kRgb,
                                    pixels.data(), int(width) * kRgb) != 0;
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    stbi_write_png_compression_level = level;
    if (!ok) return false;
    return replacefile::replaceWith(path, png.data(), png.size(), replacefile::PartName::Shared,
                                    error);
}

int runPanorama(const std::string& out, const std::vector<std::string>& homes,
                const float cam[5], uint32_t width, bool spawn) {
    const uint32_t W = panoramaModeWidth(width);
    // Refused before anything is loaded: the encoder could not hold the picture.
    if (!panoramaEncodable(W)) return failed();
    HslScene scene;
    std::string error;
    if (!loadHslScene(homes, scene, error)) {
        std::fprintf(stderr, "[orvel-home] %s\n", error.c_str());
        return 1;
    }
    // Starts from the given camera; with spawn, spawnView gets the chance to replace it with the
    // home's own view.
    float v[4] = {cam[0], cam[1], cam[2], cam[3]};
    if (spawn) spawnView(scene, v);
    const PanoramaView view{v[0], v[1], v[2], v[3]};

    HslRenderer r;
    if (!r.init(kInitSide, kInitSide)) {
        r.shutdown();
        return 1;
    }
    if (!r.load(scene)) {
        std::fprintf(stderr, "[orvel-home] nothing renderable\n");
        r.shutdown();
        return 1;
    }
    // Only one picture is taken, so streamed data has to be in place before it is drawn.
    r.finishStreaming();
    // The first path decides which edits apply, so homes must hold at least one entry.
    applyEdits(r, scene, homes.front());

    std::vector<uint8_t> pixels;
    if (!renderPanorama(r, view, W, pixels) || !writePng(out, pixels, W, W / 2, error)) {
        r.shutdown();
        return failed();
    }
    // With spawn the side file gets the fixed 1.6, not the view's height coordinate; the dome
    // radius is still measured from the actual view position.
    const float eyeHeight = spawn ? kSpawnEyeHeight : cam[1];
    const float at[3] = {view.x, view.eyeHeight, view.z};
    const std::string line = panoramaSideLine(W, eyeHeight, panoramaDomeRadius(r, scene, at,
                                                                               kDomeFallback));
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    // The picture is already written and the line printed, so a failure here is logged and the run
    // still returns 0.
    if (!replacefile::replaceWith(out + ".json", line.data(), line.size(),
                                  replacefile::PartName::Shared, error))
        std::fprintf(stderr, "[orvel-home] %s\n", error.c_str());
    r.shutdown();
    return 0;
}
