/*
 * Turns a glTF scene, packed in an .ovrscene inside a scene archive, into flat draw meshes with
 * materials, textures, skins and one animation timeline. load opens the two nested zips and hands
 * the document, its buffer and the inner zip to loadDocument. That fills a per-call Load state in
 * a set order: images, nodes, skins, animations, then the scene walk, because emit chooses a
 * mesh's skinned, node-animated or static form from what the earlier steps left. Results gather in
 * the loader's vectors, where animation records name their mesh by index, and animated meshes get
 * a first pose at the end.
 */
#include "gltf/gltf_home.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/ascii.h"
#include "core/bytes.h"
#include "core/tinyjson.h"
#include "gltf/gltf_reader.h"
#include "gltf/model_import.h"
#include "package/scenezip.h"
#include "package/zip_io.h"
#include "package/zipsafety.h"
#include "shadertex/ktx1.h"
#include "shadertex/tex_footprints.h"

using tinyjson::Value;

namespace {

constexpr uint64_t kEntryCap = hslcook::zipsafety::kSceneReadLimits.maxEntryBytes;
constexpr int64_t kMaxStride = 255;
// Keeps an element count within the uint32_t that readAccessor returns.
constexpr int64_t kCountLimit = int64_t(1) << 32;
constexpr int kMaxDepth = 256;
constexpr size_t kMaxParentHops = 4096;
constexpr float kRealWeight = 0.0001f;
constexpr size_t kMatrixFloats = 16;
constexpr size_t kCubicElements = 3;
constexpr double kJointClamp = 4294967296.0;  // every 32-bit joint value converts exactly
constexpr uint32_t kMaxPngSide = 16384;
constexpr uint64_t kMaxStbSide = 4096;
constexpr size_t kRgba = 4;
constexpr uint8_t kMissingPalette = 200;
constexpr uint8_t kDefaultGrey = 200;
constexpr float kDefaultGlow = 0.4f;
constexpr float kGlowThreshold = 0.004f;
// A base colour alpha below this turns blending on even when the material does not ask for it.
constexpr float kOpaqueAlpha = 0.99f;
constexpr float kBrightEmissive = 0.5f;
constexpr size_t kMinOvrsceneName = 10;  // longer than ".ovrscene" alone
// One more than the extension's own length, so an entry called just ".gltf" does not count; the
// same goes for ".bin" below.
constexpr size_t kMinGltfName = 6;
constexpr size_t kMinBinName = 5;
constexpr float kTvAnchor[3] = {-3.2f, -0.2f, -2.0f};
constexpr uint8_t kPngMagic[4] = {0x89, 0x50, 0x4E, 0x47};
constexpr size_t kPngSignature = 8;
constexpr size_t kPngChunkHead = 8;
constexpr size_t kPngChunkExtra = 12;  // length, type and CRC
constexpr size_t kIhdrBytes = 13;
constexpr uint32_t kKtxImageSizeBytes = 4;

// Something to bind references to when a material or accessor is missing, so the lookups after it
// need no branch. It is static, so those references stay valid.
const Value& nullValue() {
    static const Value v;
    return v;
}

// PNG stores its numbers high byte first: the bytes 0, 0, 1, 0 are 256.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// An explicit null in the document counts as absent.
bool present(const Value& v) { return v.type != tinyjson::kNull; }
bool isArray(const Value& v) { return v.type == tinyjson::kArray; }
float num(const Value& v) { return float(v.asNumber()); }

bool endsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// An index that does not fit 32 bits is out of every range: -1.
int32_t toI32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX ? int32_t(v) : -1; }

uint8_t clampByte(int64_t v) { return uint8_t(std::clamp<int64_t>(v, 0, 255)); }

// A component in [0, 1] to a byte; out of range (or not a number) clamps first, since a
// float-to-integer conversion out of range is undefined.
uint8_t unitByte(double c) {
    if (!(c > 0)) return 0;
    if (c >= 1) return 255;
    return uint8_t(c * 255 + 0.5);
}

// Linear colour component to an sRGB byte.
uint8_t srgbByte(float c) {
    if (!(c >= 0)) return 0;
    if (c > 1) c = 1;
    // Factors in the document are linear while the texel made from them is sRGB: 0.5 becomes 188,
    // not 128. Below 0.0031308 the curve is a straight line.
    const double v = c <= 0.0031308f ? c * 12.92 * 255 + 0.5
                                     : (1.055 * std::pow(double(c), 1 / 2.4) - 0.055) * 255 + 0.5;
    return clampByte(int64_t(v));
}

// Opens `size` bytes at `data` as a zip; false when it cannot be opened.
bool openZip(zipio::Reader& r, const uint8_t* data, size_t size, std::string& error) {
    r.methods = zipio::Methods::StoredOrDeflated;
    return zipio::openMemory(r, data, size, error);
}

std::vector<uint8_t> readEntry(zipio::Reader& r, const std::string& name) {
    std::vector<uint8_t> out;
    uint64_t index = 0;
    std::string error;
    // Case is ignored, so an image URI spelt differently from the zip entry still finds it.
    if (!zipio::locate(r, name, index, zipio::Case::Ignore)) return out;
    // A failed read may leave part of the data behind. Clearing it lets callers treat an empty
    // result as the one sign of a missing, oversized or damaged entry.
    if (!zipio::readToMemory(r, index, out, kEntryCap, error)) out.clear();
    return out;
}

std::vector<std::string> listEntries(const zipio::Reader& r) {
    std::vector<std::string> names;
    const uint64_t n = zipio::entryCount(r);
    for (uint64_t i = 0; i < n; ++i) {
        zipio::Entry e;
        if (zipio::entryAt(r, i, e)) names.push_back(std::move(e.name));
    }
    return names;
}

// The load's state for one call: the document, its arrays, the buffer and the images.
struct Img {
    // RGBA texels; they stay empty while the image is kept compressed in source.
    std::vector<uint8_t> pixels;
    uint32_t width = 1;
    uint32_t height = 1;
    uint8_t ok = 0;
    // The compressed form, shared by the meshes that use the image instead of copied for each.
    std::shared_ptr<const TexSource> source;
    // The whole KTX file, held only beside source, so that setMaterial can still decode it when a
    // glow has to be painted into the texels.
    std::vector<uint8_t> bytes;
};

// Working state of one loadDocument call; what must outlast the call is written to L. Accessors
// are read from the one buffer bin, whatever buffer their view names.
struct Load {
    GltfLoader& L;
    Value doc;
    Value accessors, bufferViews, nodes, meshes;
    std::vector<uint8_t> bin;
    std::vector<Img> images;
    // Marks the nodes between the root and the one being walked. It refuses cycles but not shared
    // children, since the mark is taken off again on the way back.
    std::vector<uint8_t> onPath;
    std::vector<uint8_t> animated;  // per node: an animation channel targets it
    int depth = 0;
    uint64_t visits = 0;
    uint64_t visitBudget = 0;
    bool budgetSpent = false;

    explicit Load(GltfLoader& l) : L(l) {}

    // View offset + accessor offset when both lie within the buffer.
    bool startOffset(const Value& view, const Value& acc, uint64_t& off) const {
        const int64_t vo = view["byteOffset"].asInt(), ao = acc["byteOffset"].asInt();
        const uint64_t B = bin.size();
        // Each checked before adding: two offsets near 2^63 would wrap past the bound.
        if (vo < 0 || ao < 0 || uint64_t(vo) > B || uint64_t(ao) > B) return false;
        off = uint64_t(vo) + uint64_t(ao);
        // An offset equal to the buffer's size passes here; the size check in the callers then
        // refuses it unless the count is 0.
        return off <= B;
    }

    // Reads an accessor as elements of c floats, converting the stored component type, and returns
    // the number of elements. Anything out of range gives 0 with out empty. c comes from the
    // caller and not from the accessor's type, so in a packed view it must match the data, or the
    // elements would be cut at the wrong places.
    uint32_t readAccessor(int64_t a, size_t c, std::vector<float>& out) const {
        out.clear();
        if (a < 0 || !isArray(accessors) || uint64_t(a) >= accessors.arrayValue.size()) return 0;
        const Value& acc = accessors.arrayValue[size_t(a)];
        if (!present(acc["bufferView"])) return 0;
        const int64_t vi = acc["bufferView"].asInt();
        if (vi < 0 || !isArray(bufferViews) || uint64_t(vi) >= bufferViews.arrayValue.size())
            return 0;
        const Value& view = bufferViews.arrayValue[size_t(vi)];
        const int64_t stride = view["byteStride"].asInt();
        const int64_t count = acc["count"].asInt();
        const int32_t ct = int32_t(acc["componentType"].asInt());
        const bool normalized =
            acc["normalized"].type == tinyjson::kBool && acc["normalized"].boolValue;
        uint64_t off = 0;
        if (!startOffset(view, acc, off) || stride < 0 || stride > kMaxStride || count < 0 ||
            count >= kCountLimit)
            return 0;
        // A component type not named here counts as one byte, in step with readAs below, which
        // reads it as a signed byte.
        const uint64_t size = ct == gltfread::kUnsignedInt || ct == gltfread::kFloat     ? 4
                              : ct == gltfread::kShort || ct == gltfread::kUnsignedShort ? 2
                                                                                         : 1;
        if (count == 0) return 0;
        // A stride of 0 means tightly packed: three floats then step by 12 bytes. With interleaved
        // vertices the stride is larger than the element.
        const uint64_t e = size * c, step = stride ? uint64_t(stride) : e;
        const uint64_t n = uint64_t(count);
        uint64_t need = 0;
        if (!gltfread::requiredSize(off, step, n, e, need) || need > bin.size()) return 0;
        // A stride below the element would otherwise ask many floats per buffer byte.
        if (n * c > bin.size()) return 0;
        const int32_t readAs = ct == gltfread::kFloat || ct == gltfread::kUnsignedShort ||
                                       ct == gltfread::kUnsignedInt ||
                                       ct == gltfread::kUnsignedByte || ct == gltfread::kShort
                                   ? ct
                                   : gltfread::kByte;
        // 32-bit unsigned components keep their whole values even when the accessor asks for
        // normalised ones.
        const bool norm = normalized && ct != gltfread::kUnsignedInt;
        out.resize(n * c);
        const uint8_t* base = bin.data() + off;
        if (ct == gltfread::kFloat && step == e) {  // packed floats: one copy
            // The bytes are taken as they lie, which needs a host that is little-endian like the
            // glTF buffer.
            std::memcpy(out.data(), base, n * e);
            return uint32_t(n);
        }
        for (uint64_t k = 0; k < n; ++k)
            for (size_t j = 0; j < c; ++j)
                out[k * c + j] = gltfread::readComponent(base + k * step + j * size, readAs, norm);
        return uint32_t(n);
    }

    // Reads indices as a packed array; a byteStride on the view is not consulted. Any failure
    // leaves out empty, and emit then adds a mesh with vertices but no triangles.
    void readIndices(int64_t a, std::vector<uint32_t>& out) const {
        out.clear();
        if (a < 0 || !isArray(accessors) || uint64_t(a) >= accessors.arrayValue.size()) return;
        const Value& acc = accessors.arrayValue[size_t(a)];
        // Without a view the accessor reads nothing, as readAccessor treats it.
        if (!present(acc["bufferView"])) return;
        const int64_t vi = acc["bufferView"].asInt();
        if (vi < 0 || !isArray(bufferViews) || uint64_t(vi) >= bufferViews.arrayValue.size())
            return;
        const Value& view = bufferViews.arrayValue[size_t(vi)];
        const int64_t count = acc["count"].asInt();
        const int32_t ct = int32_t(acc["componentType"].asInt());
        uint64_t off = 0;
        if (!startOffset(view, acc, off) || count < 0 || count >= kCountLimit) return;
        const uint64_t size = ct == gltfread::kUnsignedInt     ? 4
                              : ct == gltfread::kUnsignedShort ? 2
                                                               : 1;
        if (count == 0) return;
        uint64_t need = 0;
        if (!gltfread::requiredSize(off, size, uint64_t(count), size, need) || need > bin.size())
            return;
        out.resize(size_t(count));
        const uint8_t* p = bin.data() + off;
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = size == 4 ? bytes::rd32(p + 4 * i) : size == 2 ? bytes::rd16(p + 2 * i) : p[i];
    }

    // The pointer leads into doc, so it is good for as long as this Load. A null result stands for
    // a primitive without a usable material.
    const Value* material(int64_t m) const {
        const Value& mats = doc["materials"];
        if (m < 0 || !isArray(mats) || uint64_t(m) >= mats.arrayValue.size()) return nullptr;
        return &mats.arrayValue[size_t(m)];
    }

    // Follows a texture reference to its entry in textures and on to the image number; a break
    // anywhere on the way gives -1. The number is not checked against the image list here, so the
    // caller has to do that.
    int64_t textureImage(const Value& texRef) const {
        if (!present(texRef)) return -1;
        const int64_t t = texRef["index"].asInt();
        const Value& texs = doc["textures"];
        if (t < 0 || !isArray(texs) || uint64_t(t) >= texs.arrayValue.size()) return -1;
        const Value& src = texs.arrayValue[size_t(t)]["source"];
        return present(src) ? src.asInt() : -1;
    }

    void decodeImages(zipio::Reader& pkg);
    void walkNode(int64_t index, const float* parentWorld, const std::string& path);
    void emit(int64_t nodeIndex, const Value& node, const Value& mesh, const Value& prim,
              const float* world, bool mirrors, const std::string& path);
    bool underAnimation(int64_t nodeIndex) const;
    void readSkins(const Value& doc);
    void readAnimations(const Value& anims);
    void setMaterial(MeshData& md, int64_t m) const;
};

void Load::decodeImages(zipio::Reader& pkg) {
    const Value& list = doc["images"];
    if (!isArray(list)) return;
    // One slot per listed image, so that image numbers in the document index this vector directly.
    // A skipped or failed image keeps its slot with ok at 0.
    images.resize(list.arrayValue.size());
    for (size_t i = 0; i < images.size(); ++i) {
        Img& img = images[i];
        const Value& uriV = list.arrayValue[i]["uri"];
        const std::string uri = uriV.type == tinyjson::kString ? uriV.strValue : std::string();
        // An image without a file name, such as one embedded in a buffer view, is passed over.
        if (uri.empty()) continue;
        std::vector<uint8_t> file = readEntry(pkg, uri);
        const char* tag = "";
        bool ok = false;
        if (!file.empty()) {
            const std::string low = asciiLower(uri);
            auto ext = [&](const char* e) {
                return low.size() > std::strlen(e) && endsWith(low, e);
            };
            // Tries the chosen decoders in the order KTX, PNG, STB and stops at the first that
            // succeeds. Since each decoder looks at the content, a file with a misleading
            // extension can still load.
            auto fallbacks = [&](bool ktx, bool png, bool stb) {
                return (ktx &&
                        GltfLoader::decodeKtxBaseMip(file, img.pixels, img.width, img.height)) ||
                       (png && GltfLoader::decodePNG(file, img.pixels, img.width, img.height)) ||
                       (stb && GltfLoader::decodeSTB(file, img.pixels, img.width, img.height));
            };
            // Takes an ASTC texture over without decoding it. file is moved away only on success,
            // so the fallbacks tried after a refusal still have their bytes.
            auto keep = [&]() {
                std::shared_ptr<TexSource> src = GltfLoader::ktxSource(file);
                if (!src) return false;
                img.width = src->width;
                img.height = src->height;
                img.source = std::move(src);
                img.bytes = std::move(file);
                return true;
            };
            if (ext(".jpg") || ext(".jpeg")) {
                tag = " (jpg)";
                // A JPEG name tries the JPEG-capable decoder first; the KTX and PNG attempts after
                // it serve files whose content differs from their name.
                ok = GltfLoader::decodeSTB(file, img.pixels, img.width, img.height) || keep() ||
                     fallbacks(true, true, true);
            } else if (ext(".png")) {
                tag = " (png)";
                // decodePNG refuses 16-bit, interlaced and low-depth files, and those go on to the
                // other decoders. A PNG name never takes the keep route, so it ends up as plain
                // texels.
                ok = fallbacks(false, true, false) || fallbacks(true, false, true);
            } else {
                ok = keep() || fallbacks(true, true, true);
            }
        }
        img.ok = ok;
        if (ok)
            L.log("  image[%zu] %s %ux%u%s", i, uri.c_str(), img.width, img.height, tag);
        else
            L.log("  image[%zu] %s decode FAILED", i, uri.c_str());
    }
}

// Walks depth first, multiplying transforms on the way down and emitting the node's primitives
// before its children. path holds the labels of the ancestors joined with '/', without the node
// itself.
void Load::walkNode(int64_t index, const float* parentWorld, const std::string& path) {
    if (index < 0 || !isArray(nodes) || uint64_t(index) >= nodes.arrayValue.size()) return;
    if (onPath[size_t(index)] || depth >= kMaxDepth || budgetSpent) return;
    // A shared child is walked under each parent: bound the whole walk.
    if (++visits > visitBudget) {
        // The flag also stops the siblings still waiting in the callers' loops, so the walk ends
        // at once and the message appears a single time.
        budgetSpent = true;
        L.log("scene walk stopped after %llu node visits", (unsigned long long)visitBudget);
        return;
    }
    onPath[size_t(index)] = 1;
    ++depth;
    const Value& node = nodes.arrayValue[size_t(index)];
    gltfread::Node local;
    const GltfLoader::GNode& g = L.nodes[size_t(index)];
    std::memcpy(local.translation, g.translation, sizeof local.translation);
    std::memcpy(local.rotation, g.rotation, sizeof local.rotation);
    std::memcpy(local.scale, g.scale, sizeof local.scale);
    const Value& matrix = node["matrix"];
    // A matrix array with fewer than 16 numbers leaves the remaining elements at gltfread::Node's
    // own values.
    if (present(matrix)) {
        local.hasMatrix = true;
        if (isArray(matrix))
            for (size_t k = 0; k < 16 && k < matrix.arrayValue.size(); ++k)
                local.matrix[k] = num(matrix.arrayValue[k]);
    }
    float lm[16], world[16];
    gltfread::localTransform(local, lm);
    gltfread::multiply(parentWorld, lm, world);
    // The sign of the determinant tells whether the node mirrors its geometry: a scale of (-1, 1,
    // 1) gives -1, a half turn gives 1. emit needs this to keep the front faces of mirrored meshes
    // in front.
    const float det = world[0] * (world[5] * world[10] - world[9] * world[6]) -
                      world[4] * (world[1] * world[10] - world[9] * world[2]) +
                      world[8] * (world[1] * world[6] - world[5] * world[2]);
    const bool mirrors = det < 0;

    const Value& meshRef = node["mesh"];
    if (present(meshRef)) {
        const int64_t mi = meshRef.asInt();
        if (mi >= 0 && isArray(meshes) && uint64_t(mi) < meshes.arrayValue.size()) {
            const Value& mesh = meshes.arrayValue[size_t(mi)];
            const Value& prims = mesh["primitives"];
            if (isArray(prims))
                for (const Value& prim : prims.arrayValue)
                    emit(index, node, mesh, prim, world, mirrors, path);
        }
    }
    const Value& children = node["children"];
    if (present(children) && isArray(children)) {
        // Unnamed nodes are labelled by index, which gives paths such as "room/node 7" and keeps
        // two unnamed siblings apart.
        const std::string label = node["name"].type == tinyjson::kString
                                      ? node["name"].strValue
                                      : "node " + std::to_string(index);
        const std::string childPath = path.empty() ? label : path + "/" + label;
        for (const Value& c : children.arrayValue) walkNode(c.asInt(), world, childPath);
    }
    // Undoes the marking above. A return between the two places would leave the node blocked for
    // its other parents and the depth count too high.
    --depth;
    onPath[size_t(index)] = 0;
}

// The node or one of its first kMaxParentHops - 1 ancestors is animated.
bool Load::underAnimation(int64_t nodeIndex) const {
    int64_t at = nodeIndex;
    // Climbs through the recorded parents, not through the path being walked. Reaching a root
    // gives -1, which ends the loop; the hop limit ends a cycle of parents.
    for (size_t hops = 0; hops < kMaxParentHops; ++hops) {
        if (at < 0 || uint64_t(at) >= animated.size()) return false;
        if (animated[size_t(at)]) return true;
        at = L.nodes[size_t(at)].parent;
    }
    return false;
}

// Turns one primitive into a mesh in one of three forms. A skinned one keeps its bind positions
// and is posed by its joints; one under an animated node keeps local positions that animate moves;
// a static one has the world transform baked in. The form decides which record joins the mesh in
// the loader, and both are linked by index.
void Load::emit(int64_t nodeIndex, const Value& node, const Value& mesh, const Value& prim,
                const float* world, bool mirrors, const std::string& path) {
    const Value& attrs = prim["attributes"];
    const int64_t pos = present(attrs["POSITION"]) ? attrs["POSITION"].asInt() : -1;
    const int64_t tex = present(attrs["TEXCOORD_0"]) ? attrs["TEXCOORD_0"].asInt() : -1;
    // Without positions there is nothing to draw, so the primitive is dropped without a message.
    if (pos < 0) return;
    std::vector<float> p;
    const uint32_t n = readAccessor(pos, 3, p);
    if (n == 0) return;
    MeshData md;
    const Value& meshName = mesh["name"];
    if (node["name"].type == tinyjson::kString)
        md.name = node["name"].strValue;
    else if (meshName.type == tinyjson::kString)
        md.name = meshName.strValue;
    else
        md.name = "mesh";
    md.sourceId = path;

    // Skinned: a skin (the node's, else skin 0 when there are skins) and real weights.
    int64_t skin = present(node["skin"]) ? node["skin"].asInt() : L.skins.empty() ? -1 : 0;
    std::vector<float> weights;
    bool isSkinned = false;
    if (skin >= 0 && present(attrs["JOINTS_0"]) && present(attrs["WEIGHTS_0"])) {
        readAccessor(attrs["WEIGHTS_0"].asInt(), 4, weights);
        for (float w : weights)
            if (w > kRealWeight) {
                // One weight above the threshold is enough. A mesh with only zero weights has
                // nothing to blend, so it falls through to the node-animated or static form.
                isSkinned = true;
                break;
            }
    }
    const size_t slots = size_t(n) * 4;
    if (isSkinned) {
        GltfLoader::SkinnedRec rec;
        // The mesh is pushed at the very end of this method, so the present size is the index it
        // will get. Nothing may be pushed to L.meshes in between.
        rec.mesh = int32_t(L.meshes.size());
        rec.skin = int32_t(std::min<int64_t>(skin, INT32_MAX));
        rec.vertexCount = n;
        rec.bindPositions = p;
        std::vector<float> jv;
        readAccessor(attrs["JOINTS_0"].asInt(), 4, jv);
        rec.joints.assign(slots, 0);
        for (size_t i = 0; i < slots && i < jv.size(); ++i) {
            // Clamped first: a huge value would make the integer conversion undefined.
            const double v = std::isnan(jv[i]) ? 0.0 : std::clamp(double(jv[i]), -kJointClamp,
                                                                  kJointClamp);
            // readAccessor returns joint numbers as floats, and adding 0.5 rounds to the nearest
            // before the cut to one byte.
            rec.joints[i] = uint8_t(uint64_t(int64_t(v + 0.5)) & 0xFF);
        }
        // A short weight accessor is filled up with 0, and animate skips such slots, leaving those
        // vertices without influences at their bind position.
        weights.resize(slots, 0.0f);
        rec.weights = std::move(weights);
        // Has to run while rec still owns its arrays, before it is moved into L.skinned. The
        // mesh's own positions are not affected, only the joints and weights that later poses use.
        if (std::getenv("QMB_AUTOSKINWEIGHT")) {
            const int32_t bound = L.autoBindLooseVertsRec(rec);
            if (bound > 0 && std::getenv("QMB_VERBOSE"))
                std::fprintf(stderr,
                             "[GLTF-SKIN] '%s' auto-bound %d UNWEIGHTED verts -> nearest "
                             "weighted neighbor\n",
                             node["name"].type == tinyjson::kString ? node["name"].strValue.c_str()
                                                                    : "?",
                             bound);
        }
        md.skinned = 1;
        md.skinRecord = int32_t(L.skinned.size());
        md.positions = p;
        L.skinned.push_back(std::move(rec));
    } else if (underAnimation(nodeIndex)) {
        GltfLoader::NodeAnimRec rec;
        rec.mesh = int32_t(L.meshes.size());
        rec.node = int32_t(nodeIndex);
        // The positions stay in the node's own space: animate multiplies them by the node's world
        // matrix, so baking world in here would apply the transform twice.
        rec.basePositions = p;
        // Set although there is no skin, so the flag alone does not prove that the mesh has an
        // entry in L.skinned.
        md.skinned = 1;
        md.positions = std::move(p);
        L.nodeAnims.push_back(std::move(rec));
    } else {
        md.positions.resize(size_t(n) * 3);
        for (size_t v = 0; v < n; ++v) {
            // animate never touches a static mesh, so its vertices go into world space here for
            // good.
            const float x = p[3 * v], y = p[3 * v + 1], z = p[3 * v + 2];
            for (int r = 0; r < 3; ++r)
                md.positions[3 * v + r] =
                    world[r] * x + world[4 + r] * y + world[8 + r] * z + world[12 + r];
        }
    }
    md.uv0.assign(size_t(n) * 2, 0.0f);
    if (tex >= 0) {
        std::vector<float> uv;
        readAccessor(tex, 2, uv);
        // The shorter of the two lengths is copied; vertices without coordinates keep (0, 0).
        std::copy_n(uv.begin(), std::min(uv.size(), md.uv0.size()), md.uv0.begin());
    }
    if (present(prim["indices"])) {
        readIndices(prim["indices"].asInt(), md.indices);
    } else {
        // Without an index list the vertices are taken in their order: 0, 1, 2 is the first
        // triangle.
        md.indices.resize(n);
        for (uint32_t i = 0; i < n; ++i) md.indices[i] = i;
    }
    // An index past the vertices would read outside the mesh when it is drawn. n is at least 1
    // here, so n - 1 does not wrap; with four vertices, index 9 becomes 3.
    for (uint32_t& i : md.indices) i = std::min(i, n - 1);
    // Swapping two corners reverses the winding, 0 1 2 to 0 2 1, which undoes the flip from the
    // mirroring transform. Skinned meshes are left alone because their joints, not this node,
    // place them. One or two left-over indices are not touched.
    if (mirrors && !isSkinned && md.indices.size() >= 3)
        for (size_t t = 0; t + 2 < md.indices.size(); t += 3)
            std::swap(md.indices[t + 1], md.indices[t + 2]);
    md.vertexCount = n;
    md.indexCount = uint32_t(md.indices.size());
    setMaterial(md, present(prim["material"]) ? prim["material"].asInt() : -1);
    L.meshes.push_back(std::move(md));
}

void Load::readSkins(const Value& doc) {
    const Value& list = doc["skins"];
    if (!isArray(list)) return;
    for (const Value& s : list.arrayValue) {
        GltfLoader::GSkin skin;
        const Value& joints = s["joints"];
        // No entry is dropped, since JOINTS_0 values count positions in this list. A number that
        // does not fit becomes -1, for which animate uses the identity as the joint's world
        // matrix.
        if (isArray(joints))
            for (const Value& j : joints.arrayValue) skin.joints.push_back(toI32(j.asInt()));
        // An unreadable accessor leaves the list empty, and animate then takes identity matrices.
        if (present(s["inverseBindMatrices"]))
            readAccessor(s["inverseBindMatrices"].asInt(), kMatrixFloats, skin.inverseBind);
        // Even a skin without joints is added, so that the skin numbers of the nodes still match.
        L.skins.push_back(std::move(skin));
    }
}

// All animations as one timeline: samplers and channels appended clip after clip.
void Load::readAnimations(const Value& anims) {
    size_t clips = 0;
    if (isArray(anims)) {
        clips = anims.arrayValue.size();
        for (const Value& a : anims.arrayValue) {
            // Channels number the samplers of their own clip. With five samplers already stored,
            // sampler 2 of this clip is number 7 in the loader.
            const int64_t base = int64_t(L.samplers.size());
            const Value& samplerList = a["samplers"];
            if (isArray(samplerList))
                for (const Value& s : samplerList.arrayValue) {
                    GltfLoader::GSampler g;
                    readAccessor(s["input"].asInt(), 1, g.times);
                    const int64_t out = s["output"].asInt();
                    const Value& outAcc = out >= 0 && isArray(accessors) &&
                                                  uint64_t(out) < accessors.arrayValue.size()
                                              ? accessors.arrayValue[size_t(out)]
                                              : nullValue();
                    const Value& type = outAcc["type"];
                    const std::string t = type.type == tinyjson::kString ? type.strValue : "";
                    // The output accessor's type gives the floats per key; anything but VEC4 and
                    // SCALAR, a missing accessor included, is read as three.
                    g.components = t == "VEC4" ? 4 : t == "SCALAR" ? 1 : 3;
                    const Value& interp = s["interpolation"];
                    const std::string mode =
                        interp.type == tinyjson::kString ? interp.strValue : std::string();
                    g.step = mode == "STEP";
                    readAccessor(out, size_t(g.components), g.values);
                    const size_t c = size_t(g.components);
                    if (mode == "CUBICSPLINE") {
                        // Each key is (in-tangent, value, out-tangent): keep the values.
                        const size_t keys = g.values.size() / c / kCubicElements;
                        // The values close up towards the front, in place. With three components
                        // the value of key 1 moves from floats 12..14 to 3..5. The target always
                        // lies before the source, so no value is overwritten before it has been
                        // moved.
                        for (size_t k = 0; k < keys; ++k)
                            std::copy_n(&g.values[(kCubicElements * k + 1) * c], c,
                                        &g.values[k * c]);
                        g.values.resize(keys * c);
                    }
                    const size_t keys = g.values.size() / c;
                    // A time without a value behind it is dropped, so the duration below counts
                    // only keys that can be sampled.
                    if (g.times.size() > keys) g.times.resize(keys);
                    if (g.times.empty())
                        g.values.clear();
                    else
                        L.duration = std::max(L.duration,
                                            *std::max_element(g.times.begin(), g.times.end()));
                    // Stored even when it holds no keys, because the channels count samplers by
                    // position.
                    L.samplers.push_back(std::move(g));
                }
            const Value& channelList = a["channels"];
            if (isArray(channelList))
                for (const Value& c : channelList.arrayValue) {
                    const Value& target = c["target"];
                    const Value& pathV = target["path"];
                    const std::string path =
                        pathV.type == tinyjson::kString ? pathV.strValue : std::string();
                    // Only node transforms are posed: a morph-weight track read as a
                    // translation would write a weight into translation.x.
                    int32_t kind = -1;
                    // nodeWorlds reads these numbers: 0 and 1 choose translation and rotation, and
                    // what is left is scale.
                    if (path == "translation") kind = 0;
                    if (path == "rotation") kind = 1;
                    if (path == "scale") kind = 2;
                    if (kind < 0) continue;
                    GltfLoader::GChannel ch;
                    const int64_t local = c["sampler"].asInt();
                    // The range is tested before the addition, so the sum can neither overflow nor
                    // fall below 0. A channel given -1 stays in the list, and nodeWorlds passes
                    // over it.
                    ch.sampler = local >= -base && local <= int64_t(INT32_MAX) - base
                                     ? int32_t(base + local)
                                     : -1;
                    ch.node = toI32(target["node"].asInt());
                    ch.path = kind;
                    L.channels.push_back(ch);
                }
        }
    }
    L.log("animation: %zu clips, %zu channels, %zu samplers, duration=%.2fs", clips,
          L.channels.size(), L.samplers.size(), double(L.duration));
}

// Chooses the mesh's image and then derives the blending and colour fields from the material.
// Without a material the mesh becomes an opaque grey one drawn from both sides.
void Load::setMaterial(MeshData& md, int64_t m) const {
    const Value* mat = material(m);
    const Value& pbr = mat ? (*mat)["pbrMetallicRoughness"] : nullValue();
    const Value& bcf = pbr["baseColorFactor"];
    const Value& ef = mat ? (*mat)["emissiveFactor"] : nullValue();
    const bool hasBaseTex = mat && present(pbr["baseColorTexture"]);
    const bool hasEmissiveTex = mat && present((*mat)["emissiveTexture"]);
    const std::string alphaMode =
        mat && (*mat)["alphaMode"].type == tinyjson::kString ? (*mat)["alphaMode"].strValue : "";

    // Image: base colour texture, else the emissive texture.
    int64_t imageIndex = -1;
    if (mat)
        imageIndex = textureImage(hasBaseTex ? pbr["baseColorTexture"] : (*mat)["emissiveTexture"]);
    md.hasBaseColor = 1;
    if (imageIndex >= 0 && uint64_t(imageIndex) < images.size() && images[size_t(imageIndex)].ok) {
        const Img& img = images[size_t(imageIndex)];
        md.baseColorWidth = img.width;
        md.baseColorHeight = img.height;
        // Compressed data is shared between meshes, while plain texels are copied into each mesh.
        // The copy lets the glow below change this mesh without touching others that use the same
        // image.
        if (img.source)
            md.baseColorSource = img.source;
        else
            md.baseColorPixels = img.pixels;
        // An emissive factor without an emissive texture is an even glow over the whole surface.
        // It is added to the texels of the base image, so the mesh needs no second texture for it.
        if (present(ef) && !hasEmissiveTex) {
            float e[3] = {0, 0, 0};
            if (isArray(ef))
                for (size_t k = 0; k < 3 && k < ef.arrayValue.size(); ++k)
                    e[k] = num(ef.arrayValue[k]);
            if (e[0] > kGlowThreshold || e[1] > kGlowThreshold || e[2] > kGlowThreshold) {
                bool paint = true;
                // Compressed blocks cannot be brightened texel by texel, so the base level is
                // decoded for this mesh and its compressed source let go. If that fails the mesh
                // keeps the compressed texture and goes without the glow.
                if (md.baseColorSource) {
                    uint32_t w = 0, h = 0;
                    if (GltfLoader::decodeKtxBaseMip(img.bytes, md.baseColorPixels, w, h)) {
                        md.baseColorSource.reset();
                        md.baseColorWidth = w;
                        md.baseColorHeight = h;
                    } else {
                        md.baseColorPixels.clear();
                        paint = false;
                    }
                }
                if (paint) {
                    const float lum =
                        std::clamp(0.299f * e[0] + 0.587f * e[1] + 0.114f * e[2], 0.0f, 1.0f);
                    const char* env = std::getenv("QMB_GLOW");
                    // The strength of the glow, 0.4 unless QMB_GLOW gives another number.
                    const float g = env ? float(std::strtod(env, nullptr)) : kDefaultGlow;
                    const bool raiseAlpha = alphaMode == "BLEND" && !hasBaseTex;
                    int64_t add[3];
                    // A factor of 0.5 at strength 0.4 adds 0.5 * 255 * 0.4 = 51 to the channel, so
                    // a texel of 100 becomes 151 and one of 230 stops at 255.
                    for (int c = 0; c < 3; ++c) add[c] = int64_t(double(e[c]) * 255 * g + 0.5);
                    std::vector<uint8_t>& px = md.baseColorPixels;
                    for (size_t t = 0; t + 3 < px.size(); t += kRgba) {
                        for (int c = 0; c < 3; ++c)
                            px[t + c] = clampByte(std::min<int64_t>(255, px[t + c] + add[c]));
                        if (raiseAlpha)
                            px[t + 3] =
                                clampByte(px[t + 3] + int64_t((255 - px[t + 3]) * lum * g + 0.5f));
                    }
                }
            }
        }
    } else {
        uint8_t texel[4] = {kDefaultGrey, kDefaultGrey, kDefaultGrey, 255};
        // Without a usable image the mesh gets a single texel in its base colour factor or,
        // lacking that, its emissive factor. A material with neither stays grey.
        const Value& f = present(bcf) ? bcf : ef;
        if (mat && isArray(f)) {
            const auto& a = f.arrayValue;
            for (size_t k = 0; k < 3 && k < a.size(); ++k) texel[k] = srgbByte(num(a[k]));
            // Alpha is not a colour, so it is scaled straight to a byte without the sRGB curve.
            if (a.size() > 3) texel[3] = unitByte(num(a[3]));
        }
        md.baseColorPixels.assign(texel, texel + 4);
        md.baseColorWidth = 1;
        md.baseColorHeight = 1;
    }

    // Blending.
    const bool isMask = alphaMode == "MASK";
    md.cutout = isMask;
    if (isMask) {
        const Value& cut = (*mat)["alphaCutoff"];
        const float v = num(cut);
        // A cutoff of 0 or less, of 1 or more, or NaN gives 0.5. At the ends of the range the test
        // would keep or drop nearly everything.
        md.alphaCutoff = v > 0 && v < 1 ? v : 0.5f;
        md.blend = 0;
    } else {
        bool blend = alphaMode == "BLEND";
        // Some materials carry a translucent factor without asking for BLEND: an alpha of 0.5 is
        // enough to blend them.
        if (!blend && isArray(bcf) && bcf.arrayValue.size() > 3)
            blend = num(bcf.arrayValue[3]) < kOpaqueAlpha;
        md.blend = blend;
    }
    md.opacity = 1;
    if (!mat) {
        md.alphaMode = -1;
    } else {
        // Keeps the document's own mode, 2 for BLEND, 1 for MASK and 0 otherwise, while -1 means
        // that there is no material. It can therefore be 0 on a mesh whose blend flag was set by
        // its alpha factor.
        md.alphaMode = alphaMode == "BLEND" ? 2 : isMask ? 1 : 0;
        if (isArray(bcf) && bcf.arrayValue.size() > 3) md.opacity = num(bcf.arrayValue[3]);
    }
    float emax = 0;
    if (mat && isArray(ef))
        for (size_t k = 0; k < 3 && k < ef.arrayValue.size(); ++k)
            emax = std::max(emax, num(ef.arrayValue[k]));
    // A blended surface that is brightly emissive and has no base texture is marked to be added to
    // what lies behind it, as light is. The largest of the three emissive components decides.
    md.additive = md.blend && emax >= kBrightEmissive && !hasBaseTex;
    md.doubleSided =
        mat ? (*mat)["doubleSided"].type == tinyjson::kBool && (*mat)["doubleSided"].boolValue : 1;

    if (mat) {
        float b[4] = {1, 1, 1, 1}, e[3] = {1, 1, 1};
        if (isArray(bcf))
            for (size_t k = 0; k < 4 && k < bcf.arrayValue.size(); ++k)
                b[k] = num(bcf.arrayValue[k]);
        if (isArray(ef))
            for (size_t k = 0; k < 3 && k < ef.arrayValue.size(); ++k) e[k] = num(ef.arrayValue[k]);
        // The factor follows the image chosen above. With a base texture, or with no texture at
        // all, it is the base colour factor. With only an emissive texture it is the emissive
        // factor, and alpha still comes from the base colour.
        if (hasBaseTex || !hasEmissiveTex) {
            if (present(bcf)) std::copy_n(b, 4, md.colorFactor);
        } else {
            for (int k = 0; k < 3; ++k) md.colorFactor[k] = present(ef) ? e[k] : 1;
            md.colorFactor[3] = present(bcf) ? b[3] : 1;
        }
    }
}

}  // namespace

void GltfLoader::log(const char* fmt, ...) const {
    // Returns before any formatting, so a quiet loader spends nothing on its messages.
    if (!verbose) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    // A message longer than 1023 characters is cut, which matters for long entry names.
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "[GLTF] %s\n", line);
}

// Opens the archive anew for each call, so reading many entries this way repeats that work. An
// empty result can mean an unreadable archive, a missing entry or an entry without content.
std::vector<uint8_t> GltfLoader::zipRead(const uint8_t* data, size_t size,
                                         const std::string& name) {
    zipio::Reader r;
    std::string error;
    if (!openZip(r, data, size, error)) return {};
    return readEntry(r, name);
}

std::vector<std::string> GltfLoader::zipList(const uint8_t* data, size_t size) {
    zipio::Reader r;
    std::string error;
    if (!openZip(r, data, size, error)) return {};
    return listEntries(r);
}

// Decodes 8-bit, non-interlaced PNG files of five colour types; chunk checksums are not compared.
// width and height are written only on success, while rgba may already be overwritten when the
// decoding fails.
bool GltfLoader::decodePNG(const std::vector<uint8_t>& file, std::vector<uint8_t>& rgba,
                           uint32_t& width, uint32_t& height) {
    if (file.size() < kPngSignature || std::memcmp(file.data(), kPngMagic, sizeof kPngMagic) != 0)
        return false;
    uint32_t w = 0, h = 0;
    uint8_t depth = 0, colour = 0, interlace = 0;
    const uint8_t *plte = nullptr, *trns = nullptr;
    size_t plteLen = 0, trnsLen = 0;
    std::vector<uint8_t> idat;
    const uint8_t* d = file.data();
    const size_t size = file.size();
    for (size_t at = kPngSignature; at + kPngChunkHead <= size;) {
        const uint32_t len = be32(d + at);
        // The loop condition keeps this subtraction from going below 0. A chunk that claims more
        // than the file holds ends the scan, and what was collected up to there is still tried.
        if (len > size - at - kPngChunkHead) break;
        const uint8_t* body = d + at + kPngChunkHead;
        const char* type = reinterpret_cast<const char*>(d + at + 4);
        if (std::memcmp(type, "IHDR", 4) == 0) {
            // A header chunk that is too short is ignored; w then stays 0 and the file is refused
            // below.
            if (len >= kIhdrBytes) {
                w = be32(body);
                h = be32(body + 4);
                depth = body[8];
                colour = body[9];
                interlace = body[12];
            }
        } else if (std::memcmp(type, "PLTE", 4) == 0) {
            // The palette and transparency pointers lead into file, which outlives them here.
            plte = body;
            plteLen = len;
        } else if (std::memcmp(type, "tRNS", 4) == 0) {
            trns = body;
            trnsLen = len;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            // The image data is one zlib stream that may be split at any byte, so the pieces are
            // joined before inflating.
            idat.insert(idat.end(), body, body + len);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        }
        at += kPngChunkExtra + uint64_t(len);
    }
    // Besides turning away unsupported files, the limit on the sides keeps the size products below
    // far from overflow.
    if (w < 1 || w > kMaxPngSide || h < 1 || h > kMaxPngSide || idat.empty() || depth != 8 ||
        interlace != 0)
        return false;
    size_t ch = 0;
    // Bytes per texel as stored: grey 1, RGB 3, palette index 1, grey with alpha 2, RGBA 4.
    switch (colour) {
        case 0: ch = 1; break;
        case 2: ch = 3; break;
        case 3: ch = 1; break;
        case 4: ch = 2; break;
        case 6: ch = 4; break;
        default: return false;
    }
    // Asked before anything is allocated, since a tiny file can claim a very large image.
    if (!modelimport::withinImageBudget(w, h)) return false;
    const size_t rowBytes = size_t(w) * ch;
    const size_t stride = rowBytes + 1;  // a filter byte, then the row
    const size_t need = size_t(h) * stride;
    const size_t texels = size_t(w) * h;
    // One buffer holds the inflated rows, is unfiltered in place and then expanded in place
    // to RGBA: a full-size image exists once.
    rgba.clear();
    // The buffer must hold both stages. For 100 x 50 texels an RGB file needs 50 * 301 = 15050
    // bytes inflated and 20000 as RGBA; an RGBA file needs 20050 inflated, which is more than its
    // result because of the filter bytes.
    rgba.resize(std::max(need, texels * kRgba));
    // Inflate no further than the image needs: a small stream can expand far beyond it.
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = idat.data();
    zs.avail_in = uInt(std::min<size_t>(idat.size(), UINT32_MAX));
    size_t produced = 0;
    int rc = Z_OK;
    while (produced < need) {
        // zlib counts in 32 bits, so a larger need is met in several rounds.
        const size_t chunk = std::min<size_t>(need - produced, UINT32_MAX);
        zs.next_out = rgba.data() + produced;
        zs.avail_out = uInt(chunk);
        rc = inflate(&zs, Z_NO_FLUSH);
        produced += chunk - zs.avail_out;
        // The end of the stream and an error both leave the loop here. Only the byte count
        // afterwards decides, so a stream that ends exactly at the last needed byte is accepted.
        if (rc != Z_OK) break;
        if (zs.avail_out != 0 && zs.avail_in == 0) break;
    }
    inflateEnd(&zs);
    // A stream that ends early is refused as a whole; no partly filled picture is returned.
    if (produced < need) {
        rgba.clear();
        return false;
    }

    uint8_t* raw = rgba.data();
    // One loop per filter type (the type is per row), so the inner loops stay branch-free.
    for (size_t y = 0; y < h; ++y) {
        // Filters refer to the restored bytes on the left and in the row above, so rows must be
        // taken from top to bottom and the bytes in a row from left to right.
        const uint8_t filter = raw[y * stride];
        uint8_t* row = raw + y * stride + 1;
        const uint8_t* up = y ? row - stride : nullptr;
        switch (filter) {
            case 1:
                // Each byte adds the same channel of the texel to its left. The first texel has no
                // neighbour there and stays as stored, which is why x starts at ch.
                for (size_t x = ch; x < rowBytes; ++x) row[x] = uint8_t(row[x] + row[x - ch]);
                break;
            case 2:
                // Above the first row the filter assumes zeros, so that row is already right.
                if (up)
                    for (size_t x = 0; x < rowBytes; ++x) row[x] = uint8_t(row[x] + up[x]);
                break;
            case 3:
                for (size_t x = 0; x < rowBytes; ++x) {
                    // The sum is formed in int: 200 and 100 average to 150, where byte arithmetic
                    // would have wrapped.
                    const int a = x >= ch ? row[x - ch] : 0, b = up ? up[x] : 0;
                    row[x] = uint8_t(row[x] + (a + b) / 2);
                }
                break;
            case 4:
                for (size_t x = 0; x < rowBytes; ++x) {
                    const int a = x >= ch ? row[x - ch] : 0;
                    const int b = up ? up[x] : 0;
                    const int c = up && x >= ch ? up[x - ch] : 0;
                    // Predicts from whichever of left, above and upper left is nearest to a + b -
                    // c, with ties settled in that order. For a = 10, b = 20, c = 12 the estimate
                    // is 18 and the distances are 8, 2 and 6, so b is added.
                    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b),
                              pc = std::abs(p - c);
                    row[x] = uint8_t(row[x] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
                }
                break;
            default: break;  // 0 and unknown types: the row as stored
        }
    }
    if (colour == 6) {
        // Rows move down over their filter bytes: each lands at or before where it was.
        for (size_t y = 0; y < h; ++y)
            std::memmove(raw + y * rowBytes, raw + y * stride + 1, rowBytes);
    } else {
        // Fewer than four channels: from the last texel back, each written texel lies at or
        // after every source byte still to be read.
        for (size_t i = texels; i-- > 0;) {
            const size_t y = i / w, x = i % w;
            const uint8_t* sp = raw + y * stride + 1 + x * ch;
            uint8_t s[2] = {sp[0], ch > 1 ? sp[1] : uint8_t(0)};
            // The texel is put together here first, because its four bytes may land on the source
            // bytes it is made from.
            uint8_t px[4];
            switch (colour) {
                case 0:
                    px[0] = px[1] = px[2] = s[0];
                    px[3] = 255;
                    break;
                case 4:
                    px[0] = px[1] = px[2] = s[0];
                    px[3] = s[1];
                    break;
                case 2:
                    px[0] = sp[0];
                    px[1] = sp[1];
                    px[2] = sp[2];
                    px[3] = 255;
                    break;
                default: {
                    const size_t k = s[0];
                    // An index beyond the palette gives a plain grey in place of a read past the
                    // chunk.
                    if (plte && 3 * k + 2 < plteLen) {
                        px[0] = plte[3 * k];
                        px[1] = plte[3 * k + 1];
                        px[2] = plte[3 * k + 2];
                    } else {
                        px[0] = px[1] = px[2] = kMissingPalette;
                    }
                    // The transparency chunk may list fewer entries than the palette; the colours
                    // after its end are opaque.
                    px[3] = trns && k < trnsLen ? trns[k] : 255;
                }
            }
            std::memcpy(raw + i * kRgba, px, kRgba);
        }
    }
    rgba.resize(texels * kRgba);  // keeps the one allocation
    width = w;
    height = h;
    return true;
}

bool GltfLoader::decodeSTB(const std::vector<uint8_t>& file, std::vector<uint8_t>& rgba,
                           uint32_t& width, uint32_t& height) {
    // The header guard refuses sides above 16384 before anything is decoded.
    modelimport::Image im;
    if (!modelimport::decode(file.data(), file.size(), im) || im.width < 1 || im.height < 1)
        return false;
    const uint64_t w = uint64_t(im.width), h = uint64_t(im.height), m = std::max(w, h);
    // A picture within the limit is handed over without a copy.
    if (m <= kMaxStbSide) {
        rgba = std::move(im.pixels);
        width = uint32_t(w);
        height = uint32_t(h);
        return true;
    }
    // The longer side becomes 4096 and the other follows in proportion: 8192 x 3000 turns into
    // 4096 x 1500. The lower bound of 1 keeps a very thin picture from vanishing.
    const uint64_t nw = std::max<uint64_t>(1, w * kMaxStbSide / m);
    const uint64_t nh = std::max<uint64_t>(1, h * kMaxStbSide / m);
    std::vector<uint8_t> out(size_t(nw * nh * kRgba));
    for (uint64_t y = 0; y < nh; ++y) {
        // Takes the nearest source row without blending. Since y is less than nh, the result is
        // less than h; the columns work the same way.
        const uint64_t sy = h * y / nh;
        for (uint64_t x = 0; x < nw; ++x)
            std::memcpy(&out[size_t((y * nw + x) * kRgba)],
                        &im.pixels[size_t((sy * w + w * x / nw) * kRgba)], kRgba);
    }
    rgba = std::move(out);
    width = uint32_t(nw);
    height = uint32_t(nh);
    return true;
}

bool GltfLoader::decodeKtxBaseMip(const std::vector<uint8_t>& file, std::vector<uint8_t>& rgba,
                                  uint32_t& width, uint32_t& height) {
    ktx1::Header h;
    if (!ktx1::readHeader(file.data(), file.size(), h)) return false;
    if (file.size() < h.firstLevel() + kKtxImageSizeBytes) return false;
    // Decoded into a local vector, so a failure leaves the caller's rgba as it was.
    std::vector<uint8_t> out;
    if (!ktx1::decodeLevelZero(file.data(), file.size(), h, out)) return false;
    rgba = std::move(out);
    width = h.width;
    height = h.height;
    return true;
}

// Keeps the ASTC blocks of a KTX file as they are, ready to be shared. Null means that the file is
// not a KTX, is not ASTC, has several faces or no size, or lacks even a complete first level;
// decodeImages then tries to decode it.
std::shared_ptr<TexSource> GltfLoader::ktxSource(const std::vector<uint8_t>& file) {
    ktx1::Header h;
    if (!ktx1::readHeader(file.data(), file.size(), h)) return nullptr;
    const int k = ktx1::astcFootprint(h.internalFormat);
    if (k < 0 || h.faces > 1 || h.width == 0 || h.height == 0) return nullptr;
    const uint32_t bw = astc::kFootprints[k].w, bh = astc::kFootprints[k].h;
    // A level count of 0 in the header is read as one stored level.
    const uint32_t L = h.levels ? h.levels : 1;
    auto src = std::make_shared<TexSource>();
    uint64_t at = h.firstLevel();
    uint32_t w = h.width, hh = h.height, taken = 0;
    for (uint32_t i = 0; i < L; ++i) {
        uint32_t imageSize = 0;
        // Partial blocks at the edges count as whole ones, 16 bytes each: 100 x 50 texels in 6 x 6
        // blocks make 17 * 9 blocks, or 2448 bytes. A stored size that differs from this ends the
        // chain, and the levels taken before it are kept.
        const uint64_t expect = uint64_t((w + bw - 1) / bw) * ((hh + bh - 1) / bh) * 16;
        if (at > file.size() || !bytes::read32(file.data(), file.size(), size_t(at), imageSize) ||
            imageSize != expect ||
            !bytes::fits(file.size(), size_t(at + kKtxImageSizeBytes), imageSize))
            break;
        const uint8_t* p = file.data() + at + kKtxImageSizeBytes;
        src->data.insert(src->data.end(), p, p + imageSize);
        ++taken;
        // Skips the size word and the level, rounded up to a multiple of 4. A size that passed the
        // check is a multiple of 16, so the rounding adds nothing to it.
        at += kKtxImageSizeBytes + ((uint64_t(imageSize) + 3) & ~uint64_t(3));
        // Each level has half the sides of the one before, rounded down but never below 1.
        w = std::max(1u, w / 2);
        hh = std::max(1u, hh / 2);
    }
    if (taken == 0) return nullptr;
    src->width = h.width;
    src->height = h.height;
    src->blockWidth = bw;
    src->blockHeight = bh;
    // This can be fewer than the header promises when the file is cut short, so users of the
    // source must go by this number.
    src->levels = taken;
    src->hdr = 0;
    src->layers = 1;
    return src;
}

// failure is written only once an .ovrscene has been found. A false before that leaves it as it
// was and means that there is no such scene, or that the outer archive was refused.
bool GltfLoader::load(const std::string& apkPath) {
    const scenezip::Bytes scene = scenezip::get(apkPath);
    if (!scene) return false;
    std::string error;
    zipio::Reader outer;
    outer.methods = zipio::Methods::StoredOrDeflated;
    if (!zipio::openShared(outer, scene, error) ||
        !zipread::validateArchive(outer, hslcook::zipsafety::kSceneReadLimits, &error)) {
        // The reason is kept only when the archive opened and the limit check turned it down.
        if (!outer.archive) error.clear();
        log("rejected unsafe or oversized scene.zip: %s", error.c_str());
        return false;
    }
    std::string packageName;
    for (const std::string& n : listEntries(outer))
        if (n.size() >= kMinOvrsceneName && endsWith(n, ".ovrscene")) {
            packageName = n;
            break;
        }
    if (packageName.empty()) return false;
    log("V79 ovrscene: %s", packageName.c_str());
    std::vector<uint8_t> package = readEntry(outer, packageName);
    // The package is already a copy in memory, so the outer archive is not needed any longer.
    zipio::close(outer);
    if (package.empty()) {
        failure = packageName + " does not read";
        return false;
    }
    zipio::Reader pkg;
    error.clear();
    if (!openZip(pkg, package.data(), package.size(), error) ||
        !zipread::validateArchive(pkg, hslcook::zipsafety::kSceneReadLimits, &error)) {
        if (!pkg.archive) error.clear();
        log("rejected unsafe or oversized ovrscene: %s", error.c_str());
        failure = "unsafe or oversized " + packageName + (error.empty() ? "" : ": " + error);
        return false;
    }
    std::string docName, binName;
    // There is no break here: with several documents or buffers, the last one in archive order is
    // taken. The two are not matched by name.
    for (const std::string& n : listEntries(pkg)) {
        const std::string low = asciiLower(n);
        if (low.size() >= kMinGltfName && endsWith(low, ".gltf"))
            docName = n;
        else if (low.size() >= kMinBinName && endsWith(low, ".bin"))
            binName = n;
    }
    if (docName.empty()) {
        log("no .gltf inside ovrscene");
        failure = "no .gltf document inside " + packageName;
        return false;
    }
    const std::vector<uint8_t> text = readEntry(pkg, docName);
    std::vector<uint8_t> bin;
    // A missing buffer is not refused here. Accessors then read nothing, the document yields no
    // mesh, and the message below names the buffer as the cause.
    if (!binName.empty()) bin = readEntry(pkg, binName);
    log("gltf=%s (%zuB) bin=%s (%zuB)", docName.c_str(), text.size(), binName.c_str(), bin.size());
    // Noted now because bin is moved into loadDocument before the message is put together.
    const bool noBuffer = bin.empty();
    if (loadDocument(text, std::move(bin), &pkg)) return true;
    failure = docName + " draws nothing" +
              (binName.empty() ? " (" + packageName + " holds no .bin buffer)"
               : noBuffer      ? " (its buffer " + binName + " is empty or unreadable)"
                               : std::string());
    return false;
}

// nodes is replaced, while meshes, skins, samplers and channels are added to what the loader
// holds, so a loader is good for one document. A null package means that no images are read and
// the meshes take plain colours.
bool GltfLoader::loadDocument(const std::vector<uint8_t>& text, std::vector<uint8_t> bin,
                              zipio::Reader* package) {
    Load st(*this);
    st.bin = std::move(bin);
    try {
        tinyjson::Parser parser;
        parser.cursor = reinterpret_cast<const char*>(text.data());
        parser.end = parser.cursor + text.size();
        // The parser reports malformed text by throwing, which the handler below turns into a
        // plain false.
        st.doc = parser.parseValue();
    } catch (const std::exception&) {
        log("gltf JSON parse failed");
        return false;
    }
    const Value& doc = st.doc;
    // Images come before the walk because setMaterial looks at their ok flag and size when a mesh
    // is emitted.
    if (package) st.decodeImages(*package);
    st.accessors = doc["accessors"];
    st.bufferViews = doc["bufferViews"];
    st.nodes = doc["nodes"];
    st.meshes = doc["meshes"];

    // Nodes and the TV re-anchoring.
    const size_t nodeCount = isArray(st.nodes) ? st.nodes.arrayValue.size() : 0;
    // The whole list exists before the loop, because a node writes its number into the parent
    // field of its children, and those may come later in the list.
    nodes.assign(nodeCount, GNode());
    bool anchored = false;
    for (size_t i = 0; i < nodeCount; ++i) {
        const Value& n = st.nodes.arrayValue[i];
        GNode& g = nodes[i];
        if (n["name"].type == tinyjson::kString) g.name = n["name"].strValue;
        auto vec = [&](const char* key, float* out, size_t count) {
            const Value& v = n[key];
            // Keeps the default of GNode for a vector that the document leaves out.
            if (!present(v)) return;
            for (size_t k = 0; k < count; ++k) out[k] = num(v[k]);
        };
        vec("translation", g.translation, 3);
        vec("rotation", g.rotation, 4);
        vec("scale", g.scale, 3);
        const Value& children = n["children"];
        if (isArray(children))
            for (const Value& c : children.arrayValue) {
                const int64_t ci = c.asInt();
                // When two nodes list the same child, the later one stays as its parent. The walk
                // still reaches the child under both, but underAnimation and nodeWorlds follow
                // only this one.
                if (ci >= 0 && uint64_t(ci) < nodeCount) nodes[size_t(ci)].parent = int32_t(i);
            }
        // Only the first node of this name counts. animate adds the offset when it poses skinned
        // meshes, and QMB_REANCHOR can still replace it at the process's first pose.
        if (!anchored && present(n["name"]) && g.name == "TV_Anim") {
            anchored = true;
            std::copy_n(kTvAnchor, 3, reanchor);
            log("glTF: TV_Anim animated screen -> re-anchored onto the TV (%.2f,%.2f,%.2f)",
                reanchor[0], reanchor[1], reanchor[2]);
        }
    }

    // Skins and channels must be complete before the walk: emit falls back to skin 0 when there
    // are skins, and it asks underAnimation, which needs the flags set from the channels.
    st.readSkins(doc);
    if (present(doc["animations"])) st.readAnimations(doc["animations"]);
    st.animated.assign(nodeCount, 0);
    for (const GChannel& ch : channels)
        if (ch.node >= 0 && size_t(ch.node) < nodeCount) st.animated[size_t(ch.node)] = 1;

    // The scene walk.
    st.onPath.assign(nodeCount, 0);
    // 100 nodes allow 4496 visits. That leaves room for shared children, while nested sharing,
    // which can double the visits at each level, is cut off.
    st.visitBudget = 4 * uint64_t(nodeCount) + 4096;
    static constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // A document that does not name its scene uses the first one.
    const int64_t sceneIndex = present(doc["scene"]) ? doc["scene"].asInt() : 0;
    const Value& scenes = doc["scenes"];
    if (sceneIndex >= 0 && isArray(scenes) && uint64_t(sceneIndex) < scenes.arrayValue.size() &&
        present(scenes.arrayValue[size_t(sceneIndex)]["nodes"])) {
        const Value& roots = scenes.arrayValue[size_t(sceneIndex)]["nodes"];
        if (isArray(roots))
            for (const Value& r : roots.arrayValue) st.walkNode(r.asInt(), kIdentity, "");
    } else {
        // No usable scene: the nodes no other node lists, so nothing is emitted twice.
        for (size_t i = 0; i < nodeCount; ++i)
            if (nodes[i].parent < 0) st.walkNode(int64_t(i), kIdentity, "");
    }
    // The animated meshes start in their first pose.
    if (duration > 0 && (!skinned.empty() || !nodeAnims.empty())) animate(0);
    log("V79 loaded: %zu mesh primitives (%zu skinned, anim=%.2fs)", meshes.size(), skinned.size(),
        double(duration));
    // A document that parses but yields no mesh counts as a failure, and load then words the
    // reason.
    return !meshes.empty();
}
