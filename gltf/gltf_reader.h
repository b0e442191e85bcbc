// The project's glTF 2.0 reader: parses a .gltf (JSON) or .glb (binary) document into plain
// records, loads its buffers from the model's folder, and checks the references, bounds and
// counts that every later read relies on. Used by the model importer and the glTF home loader.
//
// Input files are outside input: every index is checked before it is stored, every byte
// range is checked against the bytes that hold it, and a buffer uri may not leave the model's
// folder (no "://", no absolute path, no ".." above the folder). Any thread; one Document
// belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gltfread {

// Component types (glTF componentType codes).
enum : int32_t {
    kByte = 5120,
    kUnsignedByte = 5121,
    kShort = 5122,
    kUnsignedShort = 5123,
    kUnsignedInt = 5125,
    kFloat = 5126,
};

// Accessor element types.
enum class Type : uint8_t { Invalid, Scalar, Vec2, Vec3, Vec4, Mat2, Mat3, Mat4 };

enum class AlphaMode : uint8_t { Opaque, Mask, Blend };

constexpr int32_t kModeTriangles = 4;

struct Buffer {
    std::string uri;  // as written (not decoded)
    bool hasUri = false;
    uint64_t byteLength = 0;
    std::vector<uint8_t> owned;     // bytes read from a file or a data: uri
    const uint8_t* data = nullptr;  // byteLength bytes, or null when not loaded
};

struct BufferView {
    int32_t buffer = -1;
    uint64_t byteOffset = 0;
    uint64_t byteLength = 0;
    uint64_t byteStride = 0;  // 0: tightly packed
    bool meshopt = false;     // carries EXT_meshopt_compression (its own buffer is the fallback)
};

struct Sparse {
    uint64_t count = 0;
    int32_t indicesView = -1;
    uint64_t indicesOffset = 0;
    int32_t indicesComponentType = 0;
    int32_t valuesView = -1;
    uint64_t valuesOffset = 0;
};

struct Accessor {
    int32_t bufferView = -1;
    uint64_t byteOffset = 0;
    int32_t componentType = 0;
    bool normalized = false;
    uint64_t count = 0;
    Type type = Type::Invalid;
    uint64_t stride = 0;  // the view's stride, else the element size
    bool isSparse = false;
    Sparse sparse;
};

struct Attribute {
    std::string name;
    int32_t accessor = -1;
};

struct Primitive {
    std::vector<Attribute> attributes;
    int32_t indices = -1;
    int32_t material = -1;
    int32_t mode = kModeTriangles;
    std::vector<std::vector<Attribute>> targets;
    bool draco = false;  // carries KHR_draco_mesh_compression (its accessors are the fallback)
};

struct Mesh {
    std::string name;
    bool hasName = false;
    std::vector<Primitive> primitives;
    size_t weightsCount = 0;
    size_t targetNamesCount = 0;
};

struct Node {
    std::string name;
    bool hasName = false;
    int32_t parent = -1;
    std::vector<int32_t> children;
    int32_t mesh = -1;
    int32_t skin = -1;
    bool hasMatrix = false;
    float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float translation[3] = {0, 0, 0};
    float rotation[4] = {0, 0, 0, 1};  // x, y, z, w
    float scale[3] = {1, 1, 1};
    size_t weightsCount = 0;
};

struct TextureRef {
    int32_t texture = -1;
    int32_t texCoord = 0;
};

struct Material {
    std::string name;
    bool hasPbrMetallicRoughness = false;
    float baseColorFactor[4] = {1, 1, 1, 1};
    TextureRef baseColorTexture;
    bool hasPbrSpecularGlossiness = false;
    float diffuseFactor[4] = {1, 1, 1, 1};
    TextureRef diffuseTexture;
    AlphaMode alphaMode = AlphaMode::Opaque;
    float alphaCutoff = 0.5f;
    bool doubleSided = false;
};

struct Texture {
    int32_t image = -1;
    int32_t sampler = -1;
};

struct Image {
    std::string uri;
    bool hasUri = false;
    int32_t bufferView = -1;
    std::string mimeType;
};

struct Skin {
    std::vector<int32_t> joints;
    int32_t inverseBindMatrices = -1;
    int32_t skeleton = -1;
};

struct AnimSampler {
    int32_t input = -1;
    int32_t output = -1;
    bool cubic = false;
};

struct AnimChannel {
    int32_t sampler = -1;
    int32_t node = -1;
    std::string path;
};

struct Animation {
    std::vector<AnimSampler> samplers;
    std::vector<AnimChannel> channels;
};

struct Scene {
    std::vector<int32_t> nodes;
};

struct Document {
    std::vector<uint8_t> fileBytes;  // the whole file (a GLB's binary chunk points into it)
    const uint8_t* bin = nullptr;    // a GLB's binary chunk
    uint64_t binSize = 0;
    std::vector<Buffer> buffers;
    std::vector<BufferView> bufferViews;
    std::vector<Accessor> accessors;
    std::vector<Mesh> meshes;
    std::vector<Node> nodes;
    std::vector<Material> materials;
    std::vector<Texture> textures;
    std::vector<Image> images;
    std::vector<Skin> skins;
    std::vector<Animation> animations;
    std::vector<Scene> scenes;
    int32_t scene = -1;
    std::vector<std::string> extensionsRequired;  // as listed, in order
    // Why parse, loadBuffers or validate refused the document ("unclosed object at byte 120",
    // "cut short at byte 100 of 200"); empty when no reason is known beyond the refusal.
    std::string failure;

    Document() = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
};

// Parses the document in `bytes` (moved into doc.fileBytes): a GLB when it starts with the
// GLB magic, else strict JSON whose root is an object. False when the container, the JSON, a
// member's type or any index is wrong, with doc.failure naming the container or JSON fault;
// `doc` is then unusable. Buffers are not loaded.
bool parse(std::vector<uint8_t> bytes, Document& doc);

// Reads the (regular) file whole and parses it; false when it cannot be read (doc.failure the
// system's reason) or parsed.
bool parseFile(const std::string& path, Document& doc);

// Gives every buffer its bytes: a GLB's binary chunk for the first buffer without a uri, a
// "data:...;base64," uri decoded, any other uri read from `folder` (percent-decoded; refused
// when it has "://", is absolute or climbs out of the folder). False on the first buffer that
// cannot be loaded or holds fewer bytes than its byteLength.
bool loadBuffers(Document& doc, const std::string& folder);

// Checks what readers rely on: accessor, sparse, view and buffer bounds (of loaded buffers),
// matching attribute counts, index types and ranges, morph target and weight counts, node
// cycles and roots, animation sampler counts and skin matrix counts. True when all hold; a
// sparse fault sets doc.failure ("sparse index 9 of accessor 0 is past its count 4").
bool validate(Document& doc);

// The bytes a run of `count` elements of `element` bytes, `stride` apart, needs from `offset`
// on (offset + stride * (count - 1) + element; offset alone for 0 elements) into `out`;
// false when that overflows 64 bits.
bool requiredSize(uint64_t offset, uint64_t stride, uint64_t count, uint64_t element, uint64_t& out);
// One little-endian component of type ct at p (which holds its bytes) as a float; normalized
// integers scaled to 0..1 or -1..1. Unknown types read 0.
float readComponent(const uint8_t* p, int32_t ct, bool normalized);

// Number of components of an element of that type (MAT2 4, MAT3 9, MAT4 16; Invalid 0).
size_t componentCount(Type t);
// Bytes of one element, with the column padding glTF requires of small matrices.
uint64_t elementSize(Type t, int32_t componentType);

// Reads element `index` of the accessor as up to `n` floats into `out` (normalized integers
// scaled). An accessor without a view gives zeros. False, leaving `out` untouched, for a
// sparse accessor, an unloaded buffer, an element beyond the view or n below the element's
// component count.
bool readFloat(const Document& doc, const Accessor& a, uint64_t index, float* out, size_t n);
// Elements [0, count) as `n` floats each into out[0, count * n) when the accessor is tightly
// packed non-normalized floats of exactly n components wholly inside its loaded view: true
// after copying them; false (nothing written) otherwise, when readFloat must be used.
bool copyFloats(const Document& doc, const Accessor& a, uint64_t count, float* out, size_t n);
// Elements [0, count) of a packed 8, 16 or 32-bit index accessor wholly inside its loaded
// view, each clamped to at most `last`, into out: true after copying; false otherwise.
bool copyIndices(const Document& doc, const Accessor& a, uint64_t count, uint32_t last, uint32_t* out);
// All `a.count` elements as `n` floats each into out[0, count * n) (n at least the element's
// component count; components past it untouched), sparse accessors as glTF unpacks them: the
// base values from the view, or zeros without one, then each sparse index's element replaced
// by its sparse value. False with `why` when a needed buffer is not loaded or a sparse index
// lies past the count; `out` may then be partly written.
bool readAllFloats(const Document& doc, const Accessor& a, float* out, size_t n, std::string& why);
// All `a.count` elements of an index accessor, sparse ones unpacked as readAllFloats does,
// each clamped to at most `last`, into out[0, count). False with `why` as readAllFloats.
bool readAllIndices(const Document& doc, const Accessor& a, uint32_t last, uint32_t* out, std::string& why);
// Element `index` as an unsigned index; 0 for a sparse accessor, a missing view or buffer,
// an element beyond the view, or a component type other than 8, 16 or 32-bit integers.
uint64_t readIndex(const Document& doc, const Accessor& a, uint64_t index);

// The node's local matrix (its matrix, else T * R * S), column-major.
void localTransform(const Node& n, float out[16]);
// 4x4 column-major product a * b into out (which may be a or b).
void multiply(const float a[16], const float b[16], float out[16]);
// The node's world matrix: its local matrix under each parent's, column-major. The document
// must have passed validate (no cycles).
void worldTransform(const Document& doc, int32_t node, float out[16]);

// Percent-decodes %XX sequences of a uri (other bytes, and malformed sequences, kept).
std::string decodeUri(std::string_view uri);
// Decodes exactly `size` bytes from standard base64 text; false when the text runs out or
// meets a byte outside the alphabet first.
bool decodeBase64(std::string_view text, uint64_t size, std::vector<uint8_t>& out);
// True when the relative path stays inside the folder it is relative to: not empty, not
// absolute, no NUL, and no ".." climbing above its start.
bool staysInside(std::string_view rel);
// `folder` joined with the decoded relative uri, or false when the uri would leave the
// folder: it has "://", is absolute, or a ".." climbs above the folder.
bool resolveUri(const std::string& folder, std::string_view uri, std::string& out);

}  // namespace gltfread
