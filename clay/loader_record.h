// The Clay loader object: one Clay home's meshes and the records its readers fill.
//
// A plain record used by one thread at a time (the input's loader thread during the load,
// then the main thread through the animation player); it takes no lock. Members are owned by
// value and refer to each other by index or by name; texture sources are shared with the
// meshes that use them and outlive the loader. The readers of each asset kind are in the
// files named after what they read (opaa_container, ktx_textures, materials).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/mesh_data.h"
#include "core/tex_source.h"

namespace zipio {
struct Reader;
}

struct OpaLoader {
    // 16 floats, column-major: row r, column c at 4c + r; translation at 12, 13, 14.
    using Mat4 = std::array<float, 16>;

    // Read cursor over one container's bytes. A fixed-size read that would pass the end
    // yields 0, clears `ok` and leaves `pos`; a skip past the end moves `pos` to `size` and
    // clears `ok`. `ok` never returns to 1. `data` must hold `size` bytes (hostile content).
    struct Cur {
        const uint8_t* data = nullptr;
        uint64_t size = 0;
        uint64_t pos = 0;
        uint8_t ok = 1;

        uint8_t u8();
        uint16_t u16();
        uint32_t u32();
        int32_t i32();
        uint64_t u64();
        float f32();
        void skip(uint64_t n);
        // u16 marker 0xFFFF, u16 length (0xFFFF: a u32 length follows), the bytes. A wrong
        // marker or a length past the end gives "" and clears `ok`.
        std::string str();
    };

    // One node of a model file's hierarchy.
    struct Node {
        std::string name;
        int32_t parent = -1;  // -1: none
        float translation[3] = {0, 0, 0};
        float rotation[4] = {0, 0, 0, 1};  // quaternion x, y, z, w
        float scale[3] = {1, 1, 1};
    };

    // One animated channel of a node: `frames` frames of `stride` floats.
    struct Track {
        int32_t stride = 0;
        int32_t frames = 0;
        int32_t lastDistinct = 0;
        std::vector<float> values;
    };

    struct NodeTracks {
        Track translation;
        Track rotation;
        Track scale;
    };

    // UV transforms, 6 floats a frame (2 x 3 matrix).
    struct UVTrack {
        int32_t frames = 0;
        std::vector<float> values;
        int32_t scrollState = -1;
        float scrollRate[2] = {0, 0};
    };

    // Material tints, R, G, B, A a frame.
    struct TintTrack {
        int32_t frames = 0;
        std::vector<float> values;
    };

    // One skeletal clip: `frames` frames of `bones` local matrices (16 floats each, column-major),
    // frame after frame; `parents` from the skeleton of the same stem, empty without one.
    struct AnimClip {
        std::vector<std::string> boneNames;
        std::vector<float> matrices;
        std::vector<int32_t> parents;
        int32_t bones = 0;
        int32_t frames = 0;
    };

    // Vertex-animation texels: one texel a vertex, one row a frame, x, y, z a texel.
    struct VatData {
        int32_t width = 0;
        int32_t height = 0;
        std::vector<float> positions;
    };

    // Properties of one material, from its ".mat.txt".
    struct MatProps {
        uint8_t transparent = 0;
        uint8_t additive = 0;
        uint8_t alphaTest = 0;
        uint8_t doubleSided = 0;
        uint64_t diffuseId = 0;
        uint64_t lightmapId = 0;
        std::string diffuseBase;
        float color[3] = {1, 1, 1};
        float alpha = 1;
        float metallic = 0;
        float roughness = 1;
        float iblDiffuseScale = 1;
        float iblSpecularScale = 1;
        float alphaTestThreshold = 0.5f;
        float lightmapPower[3] = {1, 1, 1};
    };

    // One texture file: a small RGBA8 image for the CPU and the whole compressed chain.
    struct Tex {
        std::string name;                   // lower-cased base name before ".png.opa"
        mutable std::vector<uint8_t> rgba;  // rows from the top
        uint32_t width = 1;                 // level 0
        uint32_t height = 1;
        uint8_t alphaCut = 0;  // more than 3% of the decoded texels have alpha below 128
        std::shared_ptr<const TexSource> src;  // null without a complete ASTC chain
        mutable uint8_t reduced = 0;           // `rgba` is not the full level 0
        mutable uint32_t previewWidth = 0;     // size of `rgba` while reduced, else 0
        mutable uint32_t previewHeight = 0;

        // `rgba` after making it the full level 0 (decoded from `src` when reduced; empty
        // when that decode fails). Changes the record through a constant reference: never
        // on one Tex from two threads at once.
        const std::vector<uint8_t>& full() const;
    };

    // One material of the model file being read.
    struct Mat {
        uint64_t id = 0;
        std::string path;
    };

    // A node-animated mesh.
    struct AnimRec {
        uint64_t mesh = 0;
        int32_t node = -1;  // into animNodes
        std::vector<float> basePositions;
        int32_t mode = -1;
        float bindWorld[16] = {};
        float invBindWorld[16] = {};
        uint8_t baked = 0;
    };

    // A UV-animated mesh.
    struct UVAnimRec {
        uint64_t mesh = 0;
        std::string node;  // key into the UV tracks
        std::vector<float> baseUv;
        uint8_t baked = 0;
    };

    // A tinted mesh.
    struct TintRec {
        uint64_t mesh = 0;
        std::string node;  // key into the tint tracks
    };

    // A vertex-animated mesh.
    struct VatRec {
        uint64_t mesh = 0;
        std::vector<float> basePositions;
        std::vector<int32_t> columns;
        float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        const VatData* data = nullptr;
    };

    // A skinned mesh whose skin matched a clip: its bind pose, four influences a vertex (skin
    // joint index and weight; 0 and 0 when unused), each joint's clip bone (-1: none) and
    // inverse bind matrix. `gpu`, `jointBounds` (6 a joint, min above max when the joint
    // moves nothing) and `staticBounds` (vertices without usable weights) are set by
    // prepareGpuSkin.
    struct SkinRec {
        uint64_t mesh = 0;
        int32_t clip = -1;
        int32_t jointCount = 0;
        std::vector<float> bindPositions;
        std::vector<int32_t> jointIndices;
        std::vector<float> weights;
        std::vector<int32_t> jointBones;
        std::vector<float> inverseBind;
        uint8_t gpu = 0;
        std::vector<float> jointBounds;
        float staticBounds[6] = {1e30f, 1e30f, 1e30f, -1e30f, -1e30f, -1e30f};
    };

    // Colour statistics of one submesh's vertices that have an attribute record.
    struct VertexColors {
        uint64_t count = 0;
        uint64_t sum[4] = {0, 0, 0, 0};  // R, G, B, A
        uint32_t minAlpha = 255;
        uint32_t maxAlpha = 0;
    };

    // One clip bone by its name.
    struct ClipBone {
        int32_t clip = 0;
        int32_t bone = 0;
    };

    std::vector<MeshData> meshes;
    uint8_t verbose = 1;
    std::vector<Node> nodes;
    std::vector<Mat4> nodeWorlds;
    std::vector<Mat> mats;
    std::vector<Tex> textures;
    std::unordered_map<std::string, MatProps> matProps;
    std::unordered_map<uint64_t, std::string> texIds;
    std::unordered_map<std::string, NodeTracks> nodeTracks;
    uint8_t playing = 0;
    std::vector<AnimRec> animRecs;
    std::vector<Mat4> animWorlds;
    std::vector<Node> animNodes;
    int32_t animMaxFrames = 0;
    float frameRate = 30;
    float clipSeconds = 0;
    std::vector<AnimClip> clips;
    std::unordered_map<std::string, ClipBone> clipBones;
    std::unordered_map<std::string, std::vector<int32_t>> skeletons;  // stem -> parent list
    std::vector<SkinRec> skinRecs;
    std::vector<std::vector<float>> clipPoses;
    int32_t skinSerial = -1;
    // Reused between skinMeshes calls: each record's joint palette, and the runs of vertices
    // posed on the CPU (a record, its first vertex, its end, whether a position changed).
    struct SkinChunk {
        uint64_t record = 0, begin = 0, end = 0;
        uint8_t changed = 0;
    };
    std::vector<std::vector<float>> skinPalettes;
    std::vector<uint64_t> skinCounts;  // per record: vertices to pose, then whether any changed
    std::vector<SkinChunk> skinChunks;
    std::unordered_map<std::string, UVTrack> uvTracks;
    std::vector<UVAnimRec> uvAnimRecs;
    std::unordered_map<std::string, TintTrack> tintTracks;
    std::vector<TintRec> tintRecs;
    std::unordered_map<std::string, VatData> vatData;
    std::vector<VatRec> vatRecs;
    std::string currentAsset;
    float vatFrameRate = 24;

    // Reads a Clay home from the APK's scene archive (outside input): true when the APK is one
    // and meshes were produced; false otherwise (not this kind of input). Once per loader;
    // a failed load leaves partly filled members and the loader is discarded.
    bool load(const std::string& apkPath);
    // One model container (hostile bytes) into `meshes` and the animation records: true when
    // `meshes` is non-empty afterwards (earlier files count). Needs the metadata, textures,
    // tracks and vertex-animation data already read. See opa_loader.cpp for the layout.
    bool parseModel(const std::vector<uint8_t>& bytes);
    bool parseModel(const uint8_t* data, size_t size);
    // Stages of the load that read the scene archive through `zr` (open over the archive).
    // Vertex-animation data, the node, UV and tint tracks, skeletal clips and skins.
    void loadVatData(zipio::Reader& zr);
    void loadTracks(zipio::Reader& zr);
    void loadAnimClips(zipio::Reader& zr);
    void loadSkins(zipio::Reader& zr);
    // One ".skin.opa" file (hostile bytes) named `entryName` in the archive: a mesh a submesh
    // appended to `meshes` in bind pose, with a skin record when the joints match a clip and
    // a tint record when a tint track carries the skin's name. True when a mesh was appended.
    // Needs the metadata, textures, tracks and clips already read.
    bool parseSkin(const std::vector<uint8_t>& bytes, const std::string& entryName);
    // Poses every animated mesh at `t` seconds (any value: times wrap per table, a non-finite
    // t poses frame 0). Changes only the meshes records name; CPU forms unless `playing`.
    // The mesh list must be the loader's own (or a same-order copy). Never fails.
    void animate(float t);
    // Fills `clipPoses` with every playable clip's bone poses in model space at `t` (finite).
    void poseClips(float t);
    // Poses every skin record from `clipPoses`: serially when two records share a mesh, else
    // on the process pool. GPU palettes and bounds for `gpu` records while `playing`, else
    // posed positions. Records with no usable clip leave their mesh unchanged.
    void skinMeshes();
    // Poses skin record `index` (any value; out of range does nothing). Writes only that
    // record's mesh; safe to run for different records at once when no two share a mesh.
    void skinRecord(uint64_t index);
    // The first half of skinRecord: fills `palette` with record `index`'s joint matrices and,
    // for a `gpu` record while `playing`, its mesh's palette and bounds; sizes the mesh's
    // positions. Returns the vertices left to pose on the CPU (0: none).
    uint64_t skinPalette(uint64_t index, std::vector<float>& palette);
    // The second half: poses vertices begin..end-1 (end at most skinPalette's count) of
    // record `index` with `palette`; true when a position changed. Writes only those
    // vertices' positions, so ranges of one record may run at once.
    bool skinVertices(uint64_t index, const float* palette, uint64_t begin, uint64_t end);
    // Sizes `animWorlds` to `animNodes` and fills it with every node's world matrix at `t`.
    void evalAnimNodes(float t);
    // True when `track` is a steady scroll; `u` and `v` get the rates in texture units a
    // second either way (0 when the test stops early).
    bool uvScrollRate(const UVTrack& track, float& u, float& v) const;
    // One UV pose of `rec` on `mesh` (its `count` base vertices) by the 2 x 3 transform `m`:
    // the GPU form while `playing` (unless a lightmap lacks its coordinates), else the CPU form.
    void uvByMatrix(UVAnimRec& rec, MeshData& mesh, size_t count, const float m[6]);
    // Track files (anim_tracks.cpp), all hostile bytes. findFrameRate: the first "FrameRate"
    // entry between 0.5 and 480 (exclusive) becomes `frameRate`; true when one did.
    bool findFrameRate(const uint8_t* data, size_t size);
    // The scene track file (".sanim.opa"): node and UV tracks into the maps, the frame rate
    // first; false (nothing read) when it is not a container of at least 52 bytes.
    bool readSceneTracks(const uint8_t* data, size_t size);
    // Cuts every node's channels to its last distinct frame (at least 2) and sets
    // `animMaxFrames` from the node, UV and tint tracks.
    void trimTracks();
    // One material track file (".mat.sanim.opa"): UV and tint tracks, raising `animMaxFrames`;
    // false (nothing read) when it is not a container of at least 52 bytes.
    bool readMaterialTracks(const uint8_t* data, size_t size);
    // A skeleton file's parent list; false unless the whole file reads (hostile bytes).
    static bool readSkeleton(const uint8_t* data, size_t size, std::vector<int32_t>& parents);
    // A clip file's bone names and matrices (`parents` left empty); false when any check fails.
    static bool readClip(const uint8_t* data, size_t size, AnimClip& clip);
    // One vertex-animation file (vat_data.cpp; hostile bytes): false when a check fails.
    static bool readVat(const uint8_t* data, size_t size, VatData& out);

    // Moves every eligible skinned mesh (the only skin record of its mesh, 1 to 256 joints,
    // neither node- nor vertex-animated, consistent vertex counts) to skinning on the GPU:
    // the mesh gets bind positions and joint and weight bytes, the record its joint boxes.
    // Once, after the load's pose and before the player's first call.
    void prepareGpuSkin();

    // True when some node, skin, UV or vertex-animation record exists and either more than
    // one frame is animated or vertex animation is present. Tint records do not count.
    bool hasAnimation() const;

    // While `verbose` is set: "[OPA] ", the formatted text and a line feed on stderr, in one
    // write.
    void log(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    // Inverse of an affine matrix: identity when the 3 x 3 part is singular
    // (|det| < 1e-12), else its inverse with translation -inv(A) t and last row 0, 0, 0, 1.
    static void mat4affineInverse(const Mat4& m, Mat4& out);

    // IEEE half to float, exactly (subnormals, infinities and NaNs included).
    static float h2f(uint16_t h);

    // Material metadata (materials.cpp): every ".mat.txt" into matProps by stem and every
    // ".png.asset" AssetId into texIds. `archive` is a scene archive in memory (hostile);
    // one that does not open changes nothing.
    void parseAssetMeta(const std::vector<uint8_t>& archive);
    void parseAssetMeta(zipio::Reader& zr);  // the same over an open archive
    // The part after the last '/' or '\', cut before the first ".mat.", lower-cased.
    static std::string matStem(std::string_view path);

    // The material step of one submesh (materials.cpp): resolves material index `m` (an index
    // into `mats`, or any value) through matProps, texIds and textures into `mesh`'s base
    // colour, lightmap, colour factor, blend and image-based-lighting members; `mesh` holds
    // the submesh's lightmapUv already. `meshIndex` is the index the mesh will get (for the
    // debug lines). Returns the diffuse texture used, or null.
    const Tex* applyMaterial(MeshData& mesh, uint32_t m, const VertexColors& colors,
                             size_t meshIndex) const;
    // Base-colour sharing inside one model file: when `mesh` uses diffuse texture `diffuse`
    // plainly (opaque, no lightmap or other images), the first such mesh is stored in `table`
    // with `meshIndex` and later ones get baseColorOwner and drop their own pixels.
    static void shareBaseColor(MeshData& mesh, const Tex* diffuse, size_t meshIndex,
                               std::unordered_map<const Tex*, int32_t>& table);

    // Textures (ktx_textures.cpp): every entry whose base name holds ".png.opa" becomes a
    // Tex appended to `textures`, in archive order; damaged ones are skipped silently.
    // `archive` is a scene archive in memory (hostile).
    void loadTextures(const std::vector<uint8_t>& archive);
    void loadTextures(zipio::Reader& zr);  // the same over an open archive
    // One texture of loadTextures: decodes the container payload at `start` of `file` (the
    // whole entry; its buffer may become the texture's blocks) into `t` named `name`; false
    // when it does not decode. Touches nothing else of the loader: safe on several threads.
    static bool decodeTexture(const std::string& name, std::vector<uint8_t>& file, uint64_t start,
                              Tex& t);
    // Decodes one KTX 1.1 file (hostile bytes) to RGBA8; true on success. See ktx_textures.h.
    static bool decodeKtxBaseMip(const uint8_t* data, size_t size, std::vector<uint8_t>& rgba,
                                 uint32_t& width, uint32_t& height,
                                 std::vector<uint8_t>* keepBlocks = nullptr,
                                 uint32_t* blockWidth = nullptr, uint32_t* blockHeight = nullptr,
                                 uint32_t* levels = nullptr, uint32_t maxSize = 0,
                                 uint32_t* outWidth = nullptr, uint32_t* outHeight = nullptr);
    // The first texture whose name equals `base` lower-cased; null when there is none.
    const Tex* texByBase(std::string_view base) const;
};
