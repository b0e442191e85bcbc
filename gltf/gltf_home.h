// The loader of glTF-based .ovrscene homes: the first .ovrscene package of an APK's scene
// archive becomes meshes with their base colour images, colour factors and blending flags.
// Static primitives are placed in world space; skinned and node-animated ones keep node space
// with a record each, and `animate` poses them on one timeline made of all the animations.
// One loader is used by one thread at a time (the load's, then the animation player's).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/mesh_data.h"
#include "core/tex_source.h"

namespace zipio {
struct Reader;
}

struct GltfLoader {
    // 4 x 4 column-major; elements 12..14 are the translation.
    using Mat4 = std::array<float, 16>;

    struct GNode {
        float translation[3] = {0, 0, 0};
        float rotation[4] = {0, 0, 0, 1};  // x, y, z, w
        float scale[3] = {1, 1, 1};
        int32_t parent = -1;  // the highest-indexed node listing this one as a child
        std::string name;
    };
    struct GSkin {
        std::vector<int32_t> joints;
        std::vector<float> inverseBind;  // 16 a joint, column-major
    };
    struct GChannel {
        int32_t node = -1;
        int32_t path = 0;  // 0 translation (and any other path), 1 rotation, 2 scale
        int32_t sampler = -1;
    };
    struct GSampler {
        std::vector<float> times;
        std::vector<float> values;
        int32_t components = 3;
        uint8_t step = 0;
    };
    struct SkinnedRec {
        int32_t mesh = -1;
        int32_t skin = -1;
        uint32_t vertexCount = 0;
        std::vector<float> bindPositions;
        std::vector<uint8_t> joints;
        std::vector<float> weights;
    };
    struct NodeAnimRec {
        int32_t mesh = -1;
        int32_t node = -1;
        std::vector<float> basePositions;
        int32_t state = -1;
        float bindWorld[16] = {};
        float bindWorldInverse[16] = {};
        uint8_t prepared = 0;
    };

    std::vector<MeshData> meshes;
    uint8_t verbose = 1;
    // Why `load` failed once the input was known for a glTF home (its scene archive holds an
    // .ovrscene): one short lower-case text; empty otherwise.
    std::string failure;
    uint8_t playing = 0;
    std::vector<GNode> nodes;
    std::vector<GSkin> skins;
    std::vector<GChannel> channels;
    std::vector<GSampler> samplers;
    std::vector<SkinnedRec> skinned;
    std::vector<float> nodeLoop;
    std::vector<NodeAnimRec> nodeAnims;
    float reanchor[3] = {0, 0, 0};
    float duration = 0;  // seconds

    // Poses the meshes that records name at `t` seconds (wrapped by `duration`): skinned ones
    // on the CPU, node-animated ones on the CPU or, while `playing`, once at their first pose
    // and then through `animMatrix`. Changes only positions, positionsRevision and animMatrix;
    // records naming a mesh outside `meshes` are skipped. Never fails.
    void animate(float t);
    // The world matrix of every node at `t` (inside the timeline); fills `nodeLoop` on first use.
    std::vector<Mat4> nodeWorlds(float t);
    // The time at which a channel of `node` is sampled at timeline time `t`.
    float chTime(int32_t node, float t) const;
    // Gives each vertex of `r` whose weights sum to 0.1 or less the joints and weights of the
    // nearest weighted vertex (by bind position); returns how many it changed.
    int32_t autoBindLooseVertsRec(SkinnedRec& r) const;

    // Reads the home from the APK's scene archive (outside input): true when at least one
    // primitive was emitted into `meshes`; false otherwise (not this kind of input, or nothing
    // usable). Called once on a fresh object, on the input's loading thread.
    bool load(const std::string& apkPath);

    // The load after the package is open: parses `text` (a glTF document), reads its images
    // from `package` (none when null), builds the nodes and walks the scene over `bin`. All of
    // it may be hostile. True when a primitive was emitted.
    bool loadDocument(const std::vector<uint8_t>& text, std::vector<uint8_t> bin,
                      zipio::Reader* package);

    // "[GLTF] " + the formatted text on stderr while `verbose` is set.
    void log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

    // The entry `name` (ASCII case ignored) of the zip in memory (hostile), extracted whole and
    // CRC-checked (at most 1 GiB); empty when the archive or the entry cannot be read.
    static std::vector<uint8_t> zipRead(const uint8_t* data, size_t size, const std::string& name);
    // The entry names of the zip in memory in central-directory order; unreadable records are
    // left out; empty when the archive cannot be opened.
    static std::vector<std::string> zipList(const uint8_t* data, size_t size);

    // Image decoders over a whole (hostile) file: RGBA8 rows from the top into `rgba`, the
    // size into width/height; true on success (outputs untouched by a failed decode).
    // decodePNG: 8-bit non-interlaced PNGs of sides 1..16384. decodeSTB: JPEG/PNG/BMP through
    // stb_image, sides up to 16384, resampled to at most 4096 on the longer side.
    // decodeKtxBaseMip: level 0 of a KTX 1.1 file (ASTC blocks; other formats as 8x8).
    static bool decodePNG(const std::vector<uint8_t>& file, std::vector<uint8_t>& rgba,
                          uint32_t& width, uint32_t& height);
    static bool decodeSTB(const std::vector<uint8_t>& file, std::vector<uint8_t>& rgba,
                          uint32_t& width, uint32_t& height);
    static bool decodeKtxBaseMip(const std::vector<uint8_t>& file, std::vector<uint8_t>& rgba,
                                 uint32_t& width, uint32_t& height);
    // A 2D ASTC KTX 1.1 file kept compressed with the complete levels of its mip chain; null
    // for another format, a cube map, a zero side or no complete level 0.
    static std::shared_ptr<TexSource> ktxSource(const std::vector<uint8_t>& file);
};
