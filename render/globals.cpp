// The scene uniform block of every frame: matrices, eye positions, fog, time and viewport,
// written by member name at the offsets the shaders' reflected layout gives. Owning thread.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "core/ascii.h"
#include "core/hash_mat.h"
#include "core/scene_fog.h"
#include "render/renderer.h"

namespace {

// The loaded scene's fog, copied under its lock.
HslRenderer::Fog processFog() {
    const SceneFog s = sceneFogSnapshot();
    HslRenderer::Fog f;
    f.set = s.set != 0;
    for (int i = 0; i < 4; ++i) f.color[i] = s.color[i];
    f.start = s.start;
    f.density = s.density;
    f.fromTravelCurves = s.fromTravelCurves != 0;
    return f;
}


constexpr uint32_t kMatrixBytes = 64;
constexpr uint32_t kTwoMatrices = 128;
constexpr uint32_t kVec4Bytes = 16;
constexpr uint32_t kTwoVec4 = 32;

}  // namespace

// Rebuilds the block from nothing on each call: it clears the buffer, derives the clip matrices of
// both eyes, then walks the reflected members and copies in the value whose name matches. Names
// are compared in lower case, and a member that matches no branch stays zero.
void HslRenderer::updateGlobals(const EyeView eyes[2], float time) {
    // The environment is read on the first call and kept for the life of the process; being set
    // counts, whatever the value.
    static const bool reverseZ = std::getenv("OH_REVERSEZ") != nullptr;
    static const bool noFog = std::getenv("OH_NO_FOG") != nullptr;
    static bool fogLogged = false;
    Buffer& block = sharedBuffers[0];
    if (!block.mapped) return;
    // The smaller of the two sizes bounds both the clear and the writes made through put.
    const uint64_t limit = std::min<uint64_t>(kSceneUniformBytes, block.size);
    uint8_t* dst = static_cast<uint8_t*>(block.mapped);
    std::memset(dst, 0, limit);

    float clip[2][16], skyClip[2][16];
    for (int e = 0; e < 2; ++e) {
        mat4mul4(eyes[e].projection, eyes[e].view, clip[e]);
        float v[16];
        std::memcpy(v, eyes[e].view, sizeof v);
        // Elements 12 to 14 hold the view's translation. Without them the sky turns with the head
        // but stays centred on the eye however far the camera moves.
        v[12] = v[13] = v[14] = 0;
        mat4mul4(eyes[e].projection, v, skyClip[e]);
    }
    auto put = [&](uint64_t off, const void* src, uint64_t size) {
        // A value that would cross the end is dropped whole, not cut short. The sum is 64 bits
        // wide, so a 32-bit member offset cannot wrap it.
        if (off + size <= limit) std::memcpy(dst + off, src, size);
    };
    // Runs once per fog member found, so the source may be read several times a frame. The layout
    // and the fog values are logged on the first use only, after the OH_NO_FOG override has been
    // applied.
    auto fog = [&](const spv::Member& m) {
        Fog f = readFog ? readFog() : processFog();
        if (noFog) f = Fog{};
        if (!fogLogged) {
            fogLogged = true;
            for (const spv::Member& g : globalMembers)
                std::fprintf(stderr, "[render] globals member %s @%u (%u bytes)\n",
                             g.name.c_str(), g.offset, g.size);
            std::fprintf(stderr,
                         "[render] fog: has %d travel %d color %.3f %.3f %.3f %.3f start %.3f "
                         "density %.5f (member %s %u bytes)\n",
                         int(f.set), int(f.fromTravelCurves), f.color[0], f.color[1],
                         f.color[2], f.color[3], f.start, f.density, m.name.c_str(), m.size);
        }
        return f;
    };
    for (const spv::Member& m : globalMembers) {
        const std::string n = asciiLower(m.name);
        const uint64_t off = m.offset;
        // This name contains clipfromworld, so it must be tested before that branch or the sky
        // would get the matrix with translation.
        if (has(n, "skyboxclipfromworld")) {
            put(off, skyClip[0], kMatrixBytes);
            // The second eye is written when the member has room for two matrices: at 128 bytes it
            // goes to off + 64, at 64 bytes it is left out.
            if (m.size >= kTwoMatrices) put(off + kMatrixBytes, skyClip[1], kMatrixBytes);
        } else if (has(n, "clipfromworld")) {
            put(off, clip[0], kMatrixBytes);
            if (m.size >= kTwoMatrices) put(off + kMatrixBytes, clip[1], kMatrixBytes);
        } else if (has(n, "viewfromworld")) {
            put(off, eyes[0].view, kMatrixBytes);
            if (m.size >= kTwoMatrices) put(off + kMatrixBytes, eyes[1].view, kMatrixBytes);
        } else if (has(n, "worldcamerapos")) {
            for (int e = 0; e < 2; ++e) {
                if (e == 1 && m.size < kTwoVec4) break;
                const float p[4] = {eyes[e].position[0], eyes[e].position[1],
                                    eyes[e].position[2], 1.0f};
                put(off + e * kVec4Bytes, p, kVec4Bytes);
            }
        } else if (n == "fogcolor") {
            const Fog f = fog(m);
            // A 12-byte member gets three floats, so the fourth cannot overwrite whatever follows
            // it; a size of 0 or above 16 copies the full 16 bytes.
            put(off, f.color, m.size >= 1 && m.size <= kVec4Bytes ? m.size : kVec4Bytes);
        } else if (n == "fogstart") {
            const Fog f = fog(m);
            put(off, &f.start, sizeof(float));
        } else if (n == "reversez") {
            const float one = 1.0f;
            // Otherwise the member keeps the 0 from the clear.
            if (reverseZ) put(off, &one, sizeof one);
        } else if (n == "fogdensity") {
            const Fog f = fog(m);
            put(off, &f.density, sizeof(float));
        } else if (n == "whitepoint") {
            const float one = 1.0f;
            put(off, &one, sizeof one);
        } else if (n == "time" || n == "worldtime") {
            put(off, &time, sizeof time);
        } else if (has(n, "viewportsize")) {
            const float size[2] = {float(eyeWidth), float(eyeHeight)};
            put(off, size, sizeof size);
        }
    }
}
