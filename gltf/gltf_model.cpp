// The glTF and GLB branch of the model importer.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "core/gcc_string_warning.h"
#include "core/whole_file.h"
#include "gltf/gltf_reader.h"
#include "gltf/model_import.h"
#include "package/zip_io.h"

namespace modelimport {

namespace {

using namespace gltfread;

// An accessor without a view holds no bytes, so nothing bounds its count but this: larger
// ones are not turned into vertices.
constexpr uint64_t kMaxUnbackedCount = uint64_t(1) << 24;

// A view-backed accessor passes whatever its count. One without a view passes at 16777216 elements
// and fails at 16777217, and `addPrimitive` then skips the primitive rather than refusing the
// file.
bool bounded(const Accessor& a) { return a.bufferView >= 0 || a.count <= kMaxUnbackedCount; }

// Required extensions the importer reads (quantized attributes read as floats) or may leave
// out (shading beyond the base colour it draws). Every other required one refuses the file.
bool readable(const std::string& ext) { return ext == "KHR_mesh_quantization"; }
// `rfind` with position 0 can match only at the start, so this is a prefix test: a name that
// merely contains the text further on does not count.
bool onlyShading(const std::string& ext) {
    return ext.rfind("KHR_materials_", 0) == 0 || ext == "KHR_lights_punctual";
}

// The extension the document needs that this reader cannot do without, or "": a required one
// it does not know, or a compressed primitive or view whose fallback data is not there.
std::string missingExtension(const Document& doc) {
    // A compression extension listed as required is refused here, fallback data or not. The two
    // loops below go by the primitives and views themselves, so they decide for files that use
    // compression without requiring it.
    for (const std::string& ext : doc.extensionsRequired)
        if (!readable(ext) && !onlyShading(ext)) return ext;
    // A negative accessor means there is nothing to read, so it counts as backed. The lookups have
    // no range checks, so the document must have passed `validate` first.
    const auto backed = [&](int32_t accessor) {
        if (accessor < 0) return true;
        const Accessor& a = doc.accessors[size_t(accessor)];
        if (a.bufferView < 0) return false;
        const Buffer& b = doc.buffers[size_t(doc.bufferViews[size_t(a.bufferView)].buffer)];
        return b.data != nullptr;
    };
    for (const Mesh& m : doc.meshes)
        for (const Primitive& p : m.primitives) {
            // Plain primitives need no check. For a compressed one the indices and each attribute
            // must be backed, even attributes the importer never draws; a single unbacked one
            // refuses the whole file.
            if (!p.draco) continue;
            bool fallback = backed(p.indices);
            for (const Attribute& at : p.attributes) fallback = fallback && backed(at.accessor);
            if (!fallback) return "KHR_draco_mesh_compression";
        }
    for (const BufferView& v : doc.bufferViews)
        if (v.meshopt && !doc.buffers[size_t(v.buffer)].data) return "EXT_meshopt_compression";
    return {};
}

// One line on the load log naming the required extensions drawn without their shading.
void logShadingOnly(const Document& doc, const std::string& path) {
    std::string names;
    for (const std::string& ext : doc.extensionsRequired)
        if (onlyShading(ext) && names.find(ext) == std::string::npos) names += (names.empty() ? "" : ", ") + ext;
    if (!names.empty())
        std::fprintf(stderr, "%s: drawn with its base colour only, without %s\n", path.c_str(), names.c_str());
}

// The state of one import, shared by its `addPrimitive` calls. `doc` and `sideFiles` are
// references, so both must outlive it.
struct GltfImport {
    const Document& doc;
    std::string folder;
    std::vector<std::string>& sideFiles;
    // A std::map does not move its elements on insertion, so the references `lookupImage` hands
    // out stay valid while later images are added.
    std::map<int32_t, Image> images;  // by image index: each decoded at most once
};

// Everything after the first comma is read as base64; the text before it is not looked at. Without
// a comma, or when the base64 cannot be decoded, `img` stays as it was.
void decodeDataUri(const std::string& uri, Image& img) {
    const size_t comma = uri.find(',');
    if (comma == std::string::npos) return;
    const std::string_view text(uri.data() + comma + 1, uri.size() - comma - 1);
    // Three bytes a group of four characters, less one for each trailing '='.
    uint64_t size = text.size() / 4 * 3;
    // "TWE=" gives 4 / 4 * 3 = 3, less one for the '=', so 2 bytes; "TQ==" gives 1. The `size > 0`
    // test keeps the unsigned size from wrapping on text made mostly of '='.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
    std::vector<uint8_t> bytes;
    if (decodeBase64(text, size, bytes)) decode(bytes.data(), bytes.size(), img);
}

// Follows texture to image and decodes on first use. A missing texture or image number yields the
// shared empty image, so callers always get a valid reference.
const Image& lookupImage(GltfImport& im, int32_t texture) {
    static const Image kNone;
    if (texture < 0) return kNone;
    const int32_t image = im.doc.textures[size_t(texture)].image;
    if (image < 0) return kNone;
    auto found = im.images.find(image);
    if (found != im.images.end()) return found->second;
    // The entry is made before decoding, so an image that fails stays in the map empty: it is not
    // tried again for the next primitive, and its file is not read twice.
    Image& img = im.images[image];
    const gltfread::Image& src = im.doc.images[size_t(image)];
    const Buffer* buffer = nullptr;
    if (src.bufferView >= 0) buffer = &im.doc.buffers[size_t(im.doc.bufferViews[size_t(src.bufferView)].buffer)];
    if (buffer && buffer->data) {
        const BufferView& v = im.doc.bufferViews[size_t(src.bufferView)];
        // Compared in two steps because the sum of offset and length could overflow. With a
        // 100-byte buffer, offset 90 and length 20, the second test is 20 <= 10, and the image
        // stays empty.
        if (v.byteOffset <= buffer->byteLength && v.byteLength <= buffer->byteLength - v.byteOffset)
            decode(buffer->data + v.byteOffset, size_t(v.byteLength), img);
    } else if (src.hasUri && src.uri.rfind("data:", 0) != 0) {
        std::string path;
        // A uri leaving the model's folder is not followed: the material shows white.
        if (!resolveUri(im.folder, src.uri, path)) return img;
        const std::vector<uint8_t> bytes = readFile(path);
        // Only a picture that was decoded is reported as a side file. A missing or broken one
        // leaves an empty image and does not fail the import.
        if (!bytes.empty() && decode(bytes.data(), bytes.size(), img)) im.sideFiles.push_back(path);
    } else if (src.hasUri) {
        decodeDataUri(src.uri, img);
    }
    return img;
}


// Per node, computed once for the whole document (deep hierarchies stay linear): the world
// matrix and the nearest named ancestor.
struct NodeFrames {
    std::vector<std::array<float, 16>> world;
    std::vector<int32_t> namedAbove;  // nearest named ancestor, -1 for none
};

// Nodes may be listed before their parents, so each one first has its open ancestors computed.
// Parent links must be free of cycles: the walk up ends only at a root or at a finished node.
NodeFrames frames(const Document& doc) {
    NodeFrames f;
    const size_t n = doc.nodes.size();
    f.world.resize(n);
    f.namedAbove.assign(n, -1);
    std::vector<uint8_t> done(n, 0);
    std::vector<int32_t> chain;
    for (size_t i = 0; i < n; ++i) {
        // The not yet computed ancestors, nearest first; then downward from the outermost.
        chain.clear();
        // If node 0 is a child of 2, and 2 of root 5, the chain is 0, 2, 5 and is worked off as 5,
        // 2, 0. When the outer loop reaches 2, its chain is empty.
        for (int32_t p = int32_t(i); p >= 0 && !done[size_t(p)]; p = doc.nodes[size_t(p)].parent) chain.push_back(p);
        for (size_t k = chain.size(); k-- > 0;) {
            const size_t node = size_t(chain[k]);
            const int32_t parent = doc.nodes[node].parent;
            float local[16];
            localTransform(doc.nodes[node], local);
            if (parent < 0) {
                std::memcpy(f.world[node].data(), local, sizeof local);
            } else {
                // The parent's matrix is ready here: it was either finished earlier or came just
                // before in this chain.
                multiply(f.world[size_t(parent)].data(), local, f.world[node].data());
                // An unnamed parent passes on its own nearest named ancestor, which lets
                // `ancestorsOf` jump from name to name without visiting unnamed nodes.
                f.namedAbove[node] = doc.nodes[size_t(parent)].name.empty() ? f.namedAbove[size_t(parent)] : parent;
            }
            done[node] = 1;
        }
    }
    return f;
}

// The names run from the outermost ancestor inward, without the node's own: a node below Root, an
// unnamed node and Arm gives "Root/Arm". Empty when no ancestor has a name.
std::string ancestorsOf(const Document& doc, const NodeFrames& f, int32_t node) {
    std::vector<const std::string*> names;
    for (int32_t p = f.namedAbove[size_t(node)]; p >= 0; p = f.namedAbove[size_t(p)])
        names.push_back(&doc.nodes[size_t(p)].name);
    std::string out;
    for (size_t i = names.size(); i-- > 0;) {
        if (!out.empty()) out += '/';
        out += *names[i];
    }
    return out;
}

const Attribute* findAttribute(const Primitive& p, const char* name) {
    const Attribute* found = nullptr;
    for (const Attribute& a : p.attributes)
        if (a.name == name) found = &a;  // the last one counts
    return found;
}

// Appends the primitive's MeshData when it is a triangle list with positions; false with `why`
// when its sparse data cannot be read.
bool addPrimitive(GltfImport& im, const NodeFrames& f, int32_t nodeIndex, size_t primIndex,
                  std::vector<MeshData>& meshes, std::string& why) {
    const float* world = f.world[size_t(nodeIndex)].data();
    const Document& doc = im.doc;
    const Node& node = doc.nodes[size_t(nodeIndex)];
    const Mesh& mesh = doc.meshes[size_t(node.mesh)];
    const Primitive& prim = mesh.primitives[primIndex];
    // Returning true without appending skips the primitive and lets the import go on; false would
    // end it for the whole file.
    if (prim.mode != kModeTriangles || prim.attributes.empty()) return true;
    const Attribute* pos = findAttribute(prim, "POSITION");
    if (!pos) return true;
    const Accessor& pa = doc.accessors[size_t(pos->accessor)];
    const uint64_t n = pa.count;
    // A zero count has to stop here, because `n - 1` serves below as the highest valid index and
    // would wrap.
    if (n == 0 || !bounded(pa)) return true;
    if (prim.indices >= 0 && !bounded(doc.accessors[size_t(prim.indices)])) return true;

    // Built locally and appended only at the end, so a false return on the way leaves no
    // half-filled mesh in `meshes`.
    MeshData md;
    // The node's name wins over the mesh's. A mesh with several primitives gets the primitive
    // number added, so "lamp" becomes "lamp_0" and "lamp_1"; skipped primitives still use up their
    // number.
    md.name = node.hasName ? node.name : mesh.hasName ? mesh.name : std::string("mesh");
    ORVEL_STRING_COPY_BEGIN
    if (mesh.primitives.size() >= 2) md.name += "_" + std::to_string(primIndex);
    ORVEL_STRING_COPY_END
    md.sourceId = ancestorsOf(doc, f, nodeIndex);

    md.positions.resize(size_t(n) * 3);
    if (!copyFloats(doc, pa, n, md.positions.data(), 3)) {
        // When the bulk copy is refused, the array goes back to zeros before the other paths fill
        // it: sparse accessors as a whole, others one element at a time.
        std::fill(md.positions.begin(), md.positions.end(), 0.0f);
        if (pa.isSparse) {
            if (!readAllFloats(doc, pa, md.positions.data(), 3, why)) return false;
        } else {
            for (uint64_t i = 0; i < n; ++i) readFloat(doc, pa, i, &md.positions[size_t(i) * 3], 3);
        }
    }
    md.uv0.resize(size_t(n) * 2);
    const Attribute* uv = findAttribute(prim, "TEXCOORD_0");
    // `n` is the position count, so there is one UV pair for each vertex. Without the attribute
    // all of them are zero.
    if (!uv || !copyFloats(doc, doc.accessors[size_t(uv->accessor)], n, md.uv0.data(), 2)) {
        std::fill(md.uv0.begin(), md.uv0.end(), 0.0f);
        if (uv) {
            const Accessor& ua = doc.accessors[size_t(uv->accessor)];
            if (ua.isSparse) {
                if (!readAllFloats(doc, ua, md.uv0.data(), 2, why)) return false;
            } else {
                for (uint64_t i = 0; i < n; ++i) readFloat(doc, ua, i, &md.uv0[size_t(i) * 2], 2);
            }
        }
    }
    if (const Attribute* col = findAttribute(prim, "COLOR_0")) {
        const Accessor& ca = doc.accessors[size_t(col->accessor)];
        // At least one component is assumed, so that the sparse array and its stride are not zero.
        size_t comps = componentCount(ca.type);
        if (comps == 0) comps = 1;
        md.colors.resize(size_t(n) * 4);
        std::vector<float> sparse;
        if (ca.isSparse) {
            sparse.assign(size_t(n) * comps, 1.0f);
            if (!readAllFloats(doc, ca, sparse.data(), comps, why)) return false;
        }
        // Room for the largest accessor type, a 4 x 4 matrix, although only the first four values
        // become the colour.
        float c[16];
        for (uint64_t i = 0; i < n; ++i) {
            // Reset for each vertex, so components the accessor lacks stay 1: an RGB colour gets
            // full alpha.
            c[0] = c[1] = c[2] = c[3] = 1.0f;
            if (ca.isSparse) std::copy_n(&sparse[size_t(i) * comps], std::min<size_t>(comps, 4), c);
            else readFloat(doc, ca, i, c, comps);
            for (int k = 0; k < 4; ++k) md.colors[size_t(i) * 4 + size_t(k)] = unitToByte(c[k]);
        }
    }
    if (prim.indices >= 0) {
        const Accessor& ia = doc.accessors[size_t(prim.indices)];
        md.indices.resize(size_t(ia.count));
        if (ia.isSparse) {
            // `n - 1` is the highest index a vertex exists for.
            if (!readAllIndices(doc, ia, uint32_t(n - 1), md.indices.data(), why)) return false;
        } else if (!copyIndices(doc, ia, ia.count, uint32_t(n - 1), md.indices.data())) {
            for (uint64_t i = 0; i < ia.count; ++i) {
                const uint64_t v = readIndex(doc, ia, i);
                // An index past the end is clamped to the last vertex: with 4 vertices, 9 becomes
                // 3.
                md.indices[size_t(i)] = uint32_t(v < n ? v : n - 1);
            }
        }
    } else {
        // Without an index accessor the vertices are used in order, so later code can rely on
        // indices being present.
        md.indices.resize(size_t(n));
        for (uint64_t i = 0; i < n; ++i) md.indices[size_t(i)] = uint32_t(i);
    }
    // Positions stay in node space and the world matrix travels beside them. A mesh used by two
    // nodes gives two entries, each with its own placement.
    std::memcpy(md.placement, world, sizeof md.placement);
    md.usePlacement = 1;
    md.vertexCount = uint32_t(n);
    md.indexCount = uint32_t(md.indices.size());

    float factor[4] = {1, 1, 1, 1};
    const Image* img = nullptr;
    if (prim.material >= 0) {
        const Material& m = doc.materials[size_t(prim.material)];
        // Metallic-roughness wins when a material has both descriptions. With neither, or with no
        // material, the image stays null and the factor white.
        if (m.hasPbrMetallicRoughness) {
            img = &lookupImage(im, m.baseColorTexture.texture);
            std::memcpy(factor, m.baseColorFactor, sizeof factor);
        } else if (m.hasPbrSpecularGlossiness) {
            img = &lookupImage(im, m.diffuseTexture.texture);
            std::memcpy(factor, m.diffuseFactor, sizeof factor);
        }
        md.alphaCutoff = m.alphaCutoff;
        // An opaque material leaves both flags off; the cutoff is stored whatever the mode.
        md.blend = m.alphaMode == AlphaMode::Blend;
        md.cutout = m.alphaMode == AlphaMode::Mask;
    }
    setBaseColor(md, img, factor);
    meshes.push_back(std::move(md));
    return true;
}

}  // namespace

bool importGltf(const std::string& path, std::vector<MeshData>& meshes,
                std::vector<std::string>& sideFiles, std::string& error) {
    std::vector<uint8_t> bytes;
    std::string why;
    if (!fileio::readRegularFile(path, bytes, why)) {
        error = "not a readable glTF file: " + path + ": " + why;
        return false;
    }
    return importGltfBytes(std::move(bytes), path, meshes, sideFiles, error);
}

bool importGltfBytes(std::vector<uint8_t> bytes, const std::string& path, std::vector<MeshData>& meshes,
                     std::vector<std::string>& sideFiles, std::string& error) {
    Document doc;
    // Always returns false, so a caller can return its result directly. `doc` is captured by
    // reference, so the failure text is the one present at the time of the call.
    const auto withReason = [&](const char* text) {
        error = text + path;
        if (!doc.failure.empty()) error += ": " + doc.failure;
        return false;
    };
    if (!parse(std::move(bytes), doc)) return withReason("not a readable glTF file: ");
    const std::string folder = folderOf(path);
    // Has to come before `missingExtension`, which takes a buffer without data as absent fallback
    // data.
    if (!loadBuffers(doc, folder)) {
        error = "glTF buffers missing next to " + path;
        return false;
    }
    // The steps after this index nodes, accessors, views and buffers by the document's own
    // numbers, mostly without checks of their own, so they must not run on a document that failed
    // here.
    if (!validate(doc)) return withReason("malformed glTF (failed validation): ");
    // Compressed geometry this reader does not decode is refused, never read as zeros.
    if (const std::string ext = missingExtension(doc); !ext.empty()) {
        // The name comes from the file: control bytes are shown escaped, so the line stays one.
        error = "not a readable glTF file: " + path + ": needs " + zipio::printable(ext) +
                ", which this reader does not decode";
        return false;
    }
    logShadingOnly(doc, path);
    // Earlier failures leave `sideFiles` untouched; paths added from here on stay in it even if a
    // later step fails.
    sideFiles.push_back(path);
    for (const Buffer& b : doc.buffers) {
        // Data URIs carry their bytes inside the document, so there is no file to list.
        if (b.hasUri && b.uri.rfind("data:", 0) != 0) sideFiles.push_back(joinPath(folder, decodeUri(b.uri)));
    }
    // The list may already hold meshes from elsewhere. An unreadable primitive cuts it back to
    // this size, and the check at the end compares against it.
    const size_t before = meshes.size();
    try {
        GltfImport im{doc, folder, sideFiles, {}};
        const NodeFrames f = frames(doc);
        // Goes through the node list rather than a scene's tree, so nodes that belong to no scene
        // are imported too.
        for (size_t i = 0; i < doc.nodes.size(); ++i) {
            const Node& node = doc.nodes[i];
            if (node.mesh < 0) continue;
            for (size_t p = 0; p < doc.meshes[size_t(node.mesh)].primitives.size(); ++p) {
                std::string why;
                if (!addPrimitive(im, f, int32_t(i), p, meshes, why)) {
                    meshes.resize(before);
                    error = "not a readable glTF file: " + path + ": " + why;
                    return false;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        error = "out of memory reading " + path;
        return false;
    }
    // Skipped primitives count as success above, so a file holding only lines or points is turned
    // down here.
    if (meshes.size() == before) {
        error = "no triangle meshes in " + path;
        return false;
    }
    return true;
}

}  // namespace modelimport
