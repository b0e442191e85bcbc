/*
 * Reads a glTF or GLB file into a Document and hands out its accessor data as floats, indices and
 * node matrices. Parsing copies the JSON into flat lists and range-checks the indexes between
 * them; loadBuffers then attaches bytes to the buffers, and validate compares the declared sizes,
 * counts and index values with each other. That order matters, because validate looks at index
 * values only in buffers that are loaded, and the element readers take the links between lists as
 * checked. Failures come back as false or null, at times with a reason in doc.failure or `why`.
 */
#include "gltf/gltf_reader.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <algorithm>
#include <new>

#include "core/bytes.h"
#include "core/tinyjson.h"
#include "core/whole_file.h"

namespace gltfread {

namespace {

using tinyjson::Value;

// The magic and chunk types are compared as 32-bit words whose lowest byte is the first character,
// so 'g' (0x67) ends the hex constant.
constexpr uint32_t kGlbMagic = 0x46546C67;  // "glTF"
constexpr uint32_t kGlbVersion = 2;
constexpr uint32_t kChunkJson = 0x4E4F534A;  // "JSON"
constexpr uint32_t kChunkBin = 0x004E4942;   // "BIN\0"
constexpr size_t kGlbHeaderSize = 12;
// A chunk header is a 4-byte payload length followed by a 4-byte chunk type.
constexpr size_t kChunkHeaderSize = 8;

// Thrown by the member readers on a wrong type or index; caught by parse.
struct Malformed {};

// A string is not in the set, so "count": "5" is malformed while "count": true reads as 1.
bool isNumberLike(const Value& v) {
    // The tokens a JSON primitive may be: numbers, booleans and null (read as 0).
    return v.type == tinyjson::kInt || v.type == tinyjson::kReal || v.type == tinyjson::kBool ||
           v.type == tinyjson::kNull;
}

// Null stands for an absent key, which most readers take as leave the default in place. The
// pointer leads into the parsed tree and must not outlive it.
const Value* member(const Value& obj, std::string_view key) {
    auto it = obj.objectValue.find(key);
    return it == obj.objectValue.end() ? nullptr : &it->second;
}

// The one way a reader rejects a document: the throw unwinds through whatever nesting of readers
// is active up to parseJson, which returns false.
void need(bool ok) {
    if (!ok) throw Malformed{};
}

// Booleans are converted here, true to 1 and false to 0; the other accepted tokens go through the
// value's own conversion.
int64_t asInt(const Value& v) {
    need(isNumberLike(v));
    return v.type == tinyjson::kBool ? int64_t(v.boolValue) : v.asInt();
}

double asReal(const Value& v) {
    need(isNumberLike(v));
    return v.type == tinyjson::kBool ? double(v.boolValue) : v.asNumber();
}

uint64_t asSize(const Value& v) {
    const int64_t i = asInt(v);
    need(i >= 0);  // a negative size is never meaningful
    return uint64_t(i);
}

// Only a literal true gives true. A number passes the type check but reads as false, so
// "normalized": 1 leaves normalized off.
bool asBool(const Value& v) {
    need(isNumberLike(v));
    return v.type == tinyjson::kBool && v.boolValue;
}

// Text members take any scalar as text, as the format's readers do; only an array or an
// object in their place is malformed.
std::string asString(const Value& v) {
    need(v.type != tinyjson::kArray && v.type != tinyjson::kObject);
    if (v.type == tinyjson::kString) return v.strValue;
    if (v.type == tinyjson::kInt) return std::to_string(v.intValue);
    // std::to_string prints six decimals, so a real 2.5 used as text becomes "2.500000".
    if (v.type == tinyjson::kReal) return std::to_string(v.realValue);
    if (v.type == tinyjson::kBool) return v.boolValue ? "true" : "false";
    return "null";
}

// Returns its argument so that a lookup can be chained on it; many callers use it as a bare
// statement, just for the check.
const Value& asObject(const Value& v) {
    need(v.type == tinyjson::kObject);
    return v;
}

const std::vector<Value>& asArray(const Value& v) {
    need(v.type == tinyjson::kArray);
    return v.arrayValue;
}

// An index into a list of `count` objects: -1 means none; anything else outside the list
// is malformed.
int32_t asIndex(const Value& v, size_t count) {
    const int64_t i = asInt(v);
    // -1 is let through before the range test, so with count 3 the accepted values are -1, 0, 1
    // and 2. Where a reference is mandatory the caller adds need(index >= 0), since later code
    // subscripts the lists without looking for -1.
    if (i == -1) return -1;
    need(i >= 0 && uint64_t(i) < count);
    return int32_t(i);
}

// A short array fills only the leading entries and leaves the others at their earlier values: [1,
// 2] with n = 3 sets out[0] and out[1] and keeps out[2]. Entries past n are ignored without a type
// check.
void readFloats(const Value& v, float* out, size_t n) {
    const std::vector<Value>& a = asArray(v);
    for (size_t i = 0; i < a.size() && i < n; ++i) out[i] = float(asReal(a[i]));
}

// `has` is only ever set, not cleared, so it must start false. It lets a caller tell an empty name
// from an absent one.
void readName(const Value& obj, std::string& name, bool* has = nullptr) {
    if (const Value* v = member(obj, "name")) {
        name = asString(*v);
        if (has) *has = true;
    }
}

// An unknown name does not fail the parse. It gives Invalid, whose component count and element
// size are 0, and the float readers refuse an accessor of size 0.
Type typeOf(const std::string& s) {
    if (s == "SCALAR") return Type::Scalar;
    if (s == "VEC2") return Type::Vec2;
    if (s == "VEC3") return Type::Vec3;
    if (s == "VEC4") return Type::Vec4;
    if (s == "MAT2") return Type::Mat2;
    if (s == "MAT3") return Type::Mat3;
    if (s == "MAT4") return Type::Mat4;
    return Type::Invalid;
}

// 0 marks an unknown component type and carries through elementSize, where any type multiplied by
// it is 0 too.
uint64_t componentSize(int32_t ct) {
    switch (ct) {
        case kByte:
        case kUnsignedByte: return 1;
        case kShort:
        case kUnsignedShort: return 2;
        case kUnsignedInt:
        case kFloat: return 4;
        default: return 0;
    }
}

// Counts of the top-level arrays, known before any index into them is read.
struct Counts {
    // References may point forward, as from a node to a skin that is read later, so the sizes are
    // gathered up front instead of being taken from the partly filled Document.
    size_t buffers = 0, views = 0, accessors = 0, meshes = 0, nodes = 0, materials = 0,
           textures = 0, images = 0, samplers = 0, skins = 0, scenes = 0, cameras = 0;
};

// An absent list counts as 0, so any index into it other than -1 is malformed. The array check
// made here is what lets readRoot loop over arrayValue directly for the lists it has counted.
size_t countOf(const Value& root, std::string_view key) {
    const Value* v = member(root, key);
    return v ? asArray(*v).size() : 0;
}

// Serves both a primitive's attributes and its morph targets. The output follows the iteration
// order of the JSON object's map, so callers should look entries up by name and not by position.
std::vector<Attribute> readAttributes(const Value& v, const Counts& c) {
    std::vector<Attribute> out;
    for (const auto& [name, idx] : asObject(v).objectValue) {
        const int32_t a = asIndex(idx, c.accessors);
        need(a >= 0);  // an attribute must name an accessor
        out.push_back({name, a});
    }
    return out;
}

// Some callers drop the result and call this only so that a wrong type or index in the reference
// is rejected. A missing "index" leaves the default texture, and -1 is accepted.
TextureRef readTextureRef(const Value& v, const Counts& c) {
    TextureRef t;
    asObject(v);
    if (const Value* i = member(v, "index")) t.texture = asIndex(*i, c.textures);
    if (const Value* i = member(v, "texCoord")) t.texCoord = int32_t(asInt(*i));
    if (const Value* e = member(v, "extensions")) {
        asObject(*e);
        if (const Value* tt = member(*e, "KHR_texture_transform")) asObject(*tt);
    }
    return t;
}

// Both shading models can be present in one material; each sets its own flag and fields, and
// neither overrides the other here.
void readMaterial(const Value& v, const Counts& c, Material& m) {
    asObject(v);
    readName(v, m.name);
    if (const Value* p = member(v, "pbrMetallicRoughness")) {
        asObject(*p);
        m.hasPbrMetallicRoughness = true;
        if (const Value* f = member(*p, "baseColorFactor")) readFloats(*f, m.baseColorFactor, 4);
        if (const Value* t = member(*p, "baseColorTexture")) m.baseColorTexture = readTextureRef(*t, c);
        // This reference and the two factors after it are checked for type and range but not
        // stored.
        if (const Value* t = member(*p, "metallicRoughnessTexture")) readTextureRef(*t, c);
        if (const Value* f = member(*p, "metallicFactor")) asReal(*f);
        if (const Value* f = member(*p, "roughnessFactor")) asReal(*f);
    }
    // These three textures are checked in the same way as the stored ones, with their optional
    // scale and strength, but leave nothing in the Material.
    for (const char* key : {"normalTexture", "occlusionTexture", "emissiveTexture"}) {
        if (const Value* t = member(v, key)) {
            readTextureRef(*t, c);
            if (const Value* s = member(*t, "scale")) asReal(*s);
            if (const Value* s = member(*t, "strength")) asReal(*s);
        }
    }
    if (const Value* f = member(v, "emissiveFactor")) {
        // A scratch target: readFloats needs somewhere to write, and the values are not kept.
        float e[3];
        readFloats(*f, e, 3);
    }
    if (const Value* a = member(v, "alphaMode")) {
        const std::string s = asString(*a);
        // Anything other than the two named modes, an unknown word included, becomes Opaque.
        m.alphaMode = s == "BLEND" ? AlphaMode::Blend : s == "MASK" ? AlphaMode::Mask : AlphaMode::Opaque;
    }
    if (const Value* a = member(v, "alphaCutoff")) m.alphaCutoff = float(asReal(*a));
    if (const Value* d = member(v, "doubleSided")) m.doubleSided = asBool(*d);
    if (const Value* e = member(v, "extensions")) {
        asObject(*e);
        if (const Value* sg = member(*e, "KHR_materials_pbrSpecularGlossiness")) {
            asObject(*sg);
            m.hasPbrSpecularGlossiness = true;
            if (const Value* f = member(*sg, "diffuseFactor")) readFloats(*f, m.diffuseFactor, 4);
            if (const Value* t = member(*sg, "diffuseTexture")) m.diffuseTexture = readTextureRef(*t, c);
            if (const Value* t = member(*sg, "specularGlossinessTexture")) readTextureRef(*t, c);
        }
    }
}

// Fills everything except stride, which depends on the view's byteStride and is set at the end of
// readRoot once the views exist.
void readAccessor(const Value& v, const Counts& c, Accessor& a) {
    asObject(v);
    if (const Value* x = member(v, "bufferView")) a.bufferView = asIndex(*x, c.views);
    if (const Value* x = member(v, "byteOffset")) a.byteOffset = asSize(*x);
    if (const Value* x = member(v, "componentType")) a.componentType = int32_t(asInt(*x));
    if (const Value* x = member(v, "normalized")) a.normalized = asBool(*x);
    if (const Value* x = member(v, "count")) a.count = asSize(*x);
    if (const Value* x = member(v, "type")) a.type = typeOf(asString(*x));
    // The bounds must be arrays of number-like values, but they are not kept, so nothing later
    // relies on what the file claims about its range.
    for (const char* key : {"min", "max"}) {
        if (const Value* x = member(v, key)) {
            for (const Value& e : asArray(*x)) asReal(e);
        }
    }
    if (const Value* s = member(v, "sparse")) {
        asObject(*s);
        a.isSparse = true;
        if (const Value* x = member(*s, "count")) a.sparse.count = asSize(*x);
        const Value* idx = member(*s, "indices");
        const Value* val = member(*s, "values");
        // Unlike the accessor's own view, both halves of a sparse block are mandatory and must
        // name real views: validAccessor and sparseRuns subscript bufferViews with them without
        // testing for -1.
        need(idx && val);
        asObject(*idx);
        asObject(*val);
        const Value* iv = member(*idx, "bufferView");
        const Value* vv = member(*val, "bufferView");
        need(iv && vv);
        a.sparse.indicesView = asIndex(*iv, c.views);
        a.sparse.valuesView = asIndex(*vv, c.views);
        need(a.sparse.indicesView >= 0 && a.sparse.valuesView >= 0);
        if (const Value* x = member(*idx, "byteOffset")) a.sparse.indicesOffset = asSize(*x);
        if (const Value* x = member(*idx, "componentType")) a.sparse.indicesComponentType = int32_t(asInt(*x));
        if (const Value* x = member(*val, "byteOffset")) a.sparse.valuesOffset = asSize(*x);
    }
}

// Records the children only. The reverse link, parent, is filled by readRoot after the last node
// is read, because a child may stand later in the list than its parent.
void readNode(const Value& v, const Counts& c, Node& n) {
    asObject(v);
    readName(v, n.name, &n.hasName);
    if (const Value* x = member(v, "children")) {
        for (const Value& e : asArray(*x)) {
            const int32_t child = asIndex(e, c.nodes);
            need(child >= 0);
            n.children.push_back(child);
        }
    }
    if (const Value* x = member(v, "mesh")) n.mesh = asIndex(*x, c.meshes);
    if (const Value* x = member(v, "skin")) n.skin = asIndex(*x, c.skins);
    // The camera index is range-checked and then dropped.
    if (const Value* x = member(v, "camera")) asIndex(*x, c.cameras);
    if (const Value* x = member(v, "matrix")) {
        // Once this flag is set, localTransform uses the matrix alone and ignores any translation,
        // rotation or scale read below.
        n.hasMatrix = true;
        readFloats(*x, n.matrix, 16);
    }
    if (const Value* x = member(v, "translation")) readFloats(*x, n.translation, 3);
    if (const Value* x = member(v, "rotation")) readFloats(*x, n.rotation, 4);
    if (const Value* x = member(v, "scale")) readFloats(*x, n.scale, 3);
    if (const Value* x = member(v, "weights")) {
        for (const Value& e : asArray(*x)) asReal(e);
        // Only the number of weights is kept; validate compares it with the morph target count of
        // the node's mesh. asArray has already established that this is an array.
        n.weightsCount = x->arrayValue.size();
    }
}

void readMesh(const Value& v, const Counts& c, Mesh& m) {
    asObject(v);
    readName(v, m.name, &m.hasName);
    if (const Value* x = member(v, "primitives")) {
        for (const Value& pv : asArray(*x)) {
            asObject(pv);
            Primitive p;
            // An absent "attributes" leaves the list empty, and validPrimitive then has no vertex
            // count to hold the indices against.
            if (const Value* a = member(pv, "attributes")) p.attributes = readAttributes(*a, c);
            if (const Value* i = member(pv, "indices")) p.indices = asIndex(*i, c.accessors);
            if (const Value* i = member(pv, "material")) p.material = asIndex(*i, c.materials);
            if (const Value* i = member(pv, "mode")) p.mode = int32_t(asInt(*i));
            if (const Value* t = member(pv, "targets")) {
                // A target is an attribute list of its own, checked by the same reader;
                // validPrimitive later requires its accessors to match the primitive's vertex
                // count.
                for (const Value& tv : asArray(*t)) p.targets.push_back(readAttributes(tv, c));
            }
            // The presence of the extension sets the flag; its contents are not read here.
            if (const Value* e = member(pv, "extensions"))
                p.draco = member(asObject(*e), "KHR_draco_mesh_compression") != nullptr;
            m.primitives.push_back(std::move(p));
        }
    }
    if (const Value* x = member(v, "weights")) {
        for (const Value& e : asArray(*x)) asReal(e);
        m.weightsCount = x->arrayValue.size();
    }
    // "extras" is application-defined in glTF, so a targetNames that is not an array is skipped
    // here instead of failing the parse.
    if (const Value* e = member(v, "extras")) {
        if (const Value* names = member(*e, "targetNames"); names && names->type == tinyjson::kArray)
            m.targetNamesCount = names->arrayValue.size();
    }
}

void readAnimation(const Value& v, const Counts& c, Animation& anim) {
    asObject(v);
    // A channel's sampler index counts within its own animation and not across the document, so
    // the limit is worked out here and is not part of Counts.
    size_t samplerCount = 0;
    if (const Value* s = member(v, "samplers")) samplerCount = asArray(*s).size();
    if (const Value* s = member(v, "samplers")) {
        for (const Value& sv : s->arrayValue) {
            asObject(sv);
            AnimSampler as;
            const Value* in = member(sv, "input");
            const Value* out = member(sv, "output");
            need(in && out);
            as.input = asIndex(*in, c.accessors);
            as.output = asIndex(*out, c.accessors);
            // validate subscripts the accessors with both values, so -1 is refused for either.
            need(as.input >= 0 && as.output >= 0);
            // Only the cubic case is told apart, because it changes how many output elements
            // belong to a key; any other interpolation leaves the flag false.
            if (const Value* i = member(sv, "interpolation")) as.cubic = asString(*i) == "CUBICSPLINE";
            anim.samplers.push_back(as);
        }
    }
    if (const Value* ch = member(v, "channels")) {
        for (const Value& cv : asArray(*ch)) {
            asObject(cv);
            AnimChannel channel;
            const Value* s = member(cv, "sampler");
            need(s != nullptr);
            channel.sampler = asIndex(*s, samplerCount);
            need(channel.sampler >= 0);
            if (const Value* t = member(cv, "target")) {
                asObject(*t);
                // A node of -1 is accepted, and validate skips channels that have no node.
                if (const Value* n = member(*t, "node")) channel.node = asIndex(*n, c.nodes);
                if (const Value* p = member(*t, "path")) channel.path = asString(*p);
            }
            anim.channels.push_back(std::move(channel));
        }
    }
}

// Works in three stages: count the lists, read them one by one with those counts as index limits,
// then fill in what needs several lists at once, namely parents and strides. An entry keeps its
// JSON position in its list, so an index from the file can be used as a subscript directly.
void readRoot(const Value& root, Document& doc) {
    asObject(root);
    Counts c;
    c.buffers = countOf(root, "buffers");
    c.views = countOf(root, "bufferViews");
    c.accessors = countOf(root, "accessors");
    c.meshes = countOf(root, "meshes");
    c.nodes = countOf(root, "nodes");
    c.materials = countOf(root, "materials");
    c.textures = countOf(root, "textures");
    c.images = countOf(root, "images");
    c.samplers = countOf(root, "samplers");
    c.skins = countOf(root, "skins");
    c.scenes = countOf(root, "scenes");
    c.cameras = countOf(root, "cameras");

    if (const Value* a = member(root, "asset")) {
        asObject(*a);
        // Checked to be scalar text and then dropped.
        for (const char* key : {"version", "generator", "minVersion", "copyright"}) {
            if (const Value* s = member(*a, key)) asString(*s);
        }
    }
    if (const Value* x = member(root, "extensionsUsed")) {
        for (const Value& e : asArray(*x)) asString(e);
    }
    if (const Value* x = member(root, "extensionsRequired")) {
        // Kept for the caller to look at. The parse does not turn a document down over an
        // extension named here.
        for (const Value& e : asArray(*x)) doc.extensionsRequired.push_back(asString(e));
    }
    if (const Value* x = member(root, "extensions")) asObject(*x);

    if (const Value* x = member(root, "buffers")) {
        for (const Value& v : x->arrayValue) {
            asObject(v);
            Buffer b;
            if (const Value* u = member(v, "uri")) {
                b.uri = asString(*u);
                // Tells a buffer with its own source from one without, which loadBuffers needs to
                // decide whether the first buffer is the GLB's BIN chunk.
                b.hasUri = true;
            }
            if (const Value* l = member(v, "byteLength")) b.byteLength = asSize(*l);
            doc.buffers.push_back(std::move(b));
        }
    }
    if (const Value* x = member(root, "bufferViews")) {
        for (const Value& v : x->arrayValue) {
            asObject(v);
            BufferView bv;
            const Value* b = member(v, "buffer");
            // A view without a buffer is refused, because viewData and validate use the buffer
            // index as a subscript without testing it.
            need(b != nullptr);
            bv.buffer = asIndex(*b, c.buffers);
            need(bv.buffer >= 0);
            if (const Value* o = member(v, "byteOffset")) bv.byteOffset = asSize(*o);
            if (const Value* l = member(v, "byteLength")) bv.byteLength = asSize(*l);
            if (const Value* s = member(v, "byteStride")) bv.byteStride = asSize(*s);
            if (const Value* e = member(v, "extensions"))
                bv.meshopt = member(asObject(*e), "EXT_meshopt_compression") != nullptr;
            doc.bufferViews.push_back(bv);
        }
    }
    if (const Value* x = member(root, "accessors")) {
        // The list gets its full length first and the entries are then filled in place, so
        // readAccessor starts from the type's default values.
        doc.accessors.resize(x->arrayValue.size());
        for (size_t i = 0; i < doc.accessors.size(); ++i) readAccessor(x->arrayValue[i], c, doc.accessors[i]);
    }
    if (const Value* x = member(root, "images")) {
        for (const Value& v : x->arrayValue) {
            asObject(v);
            Image im;
            if (const Value* u = member(v, "uri")) {
                im.uri = asString(*u);
                im.hasUri = true;
            }
            if (const Value* b = member(v, "bufferView")) im.bufferView = asIndex(*b, c.views);
            if (const Value* m = member(v, "mimeType")) im.mimeType = asString(*m);
            doc.images.push_back(std::move(im));
        }
    }
    if (const Value* x = member(root, "samplers")) {
        // Sampler settings are not stored. Textures keep a sampler index that was checked against
        // the length of this list.
        for (const Value& v : x->arrayValue) asObject(v);
    }
    if (const Value* x = member(root, "textures")) {
        for (const Value& v : x->arrayValue) {
            asObject(v);
            Texture t;
            if (const Value* s = member(v, "source")) t.image = asIndex(*s, c.images);
            if (const Value* s = member(v, "sampler")) t.sampler = asIndex(*s, c.samplers);
            doc.textures.push_back(t);
        }
    }
    if (const Value* x = member(root, "materials")) {
        doc.materials.resize(x->arrayValue.size());
        for (size_t i = 0; i < doc.materials.size(); ++i) readMaterial(x->arrayValue[i], c, doc.materials[i]);
    }
    if (const Value* x = member(root, "meshes")) {
        doc.meshes.resize(x->arrayValue.size());
        for (size_t i = 0; i < doc.meshes.size(); ++i) readMesh(x->arrayValue[i], c, doc.meshes[i]);
    }
    if (const Value* x = member(root, "nodes")) {
        doc.nodes.resize(x->arrayValue.size());
        for (size_t i = 0; i < doc.nodes.size(); ++i) readNode(x->arrayValue[i], c, doc.nodes[i]);
    }
    if (const Value* x = member(root, "skins")) {
        for (const Value& v : x->arrayValue) {
            asObject(v);
            Skin s;
            if (const Value* j = member(v, "joints")) {
                for (const Value& e : asArray(*j)) {
                    const int32_t n = asIndex(e, c.nodes);
                    need(n >= 0);
                    s.joints.push_back(n);
                }
            }
            if (const Value* m = member(v, "inverseBindMatrices")) s.inverseBindMatrices = asIndex(*m, c.accessors);
            if (const Value* k = member(v, "skeleton")) s.skeleton = asIndex(*k, c.nodes);
            doc.skins.push_back(std::move(s));
        }
    }
    if (const Value* x = member(root, "animations")) {
        // Nothing refers to animations by index, so Counts has no entry for them and the array
        // check is made here.
        doc.animations.resize(asArray(*x).size());
        for (size_t i = 0; i < doc.animations.size(); ++i) readAnimation(x->arrayValue[i], c, doc.animations[i]);
    }
    if (const Value* x = member(root, "scenes")) {
        for (const Value& v : x->arrayValue) {
            asObject(v);
            Scene s;
            // Read only so that a malformed name is rejected; the Scene does not keep it.
            std::string name;
            readName(v, name);
            if (const Value* n = member(v, "nodes")) {
                for (const Value& e : asArray(*n)) {
                    const int32_t node = asIndex(e, c.nodes);
                    need(node >= 0);
                    s.nodes.push_back(node);
                }
            }
            doc.scenes.push_back(std::move(s));
        }
    }
    if (const Value* x = member(root, "scene")) doc.scene = asIndex(*x, c.scenes);

    // Parents: a node may be the child of one node only.
    for (size_t i = 0; i < doc.nodes.size(); ++i) {
        for (int32_t child : doc.nodes[i].children) {
            // Relies on parent starting out negative. A second claim fails even when it comes from
            // the same node, so children [4, 4] is malformed. A node that lists itself gets
            // through here and is caught by the cycle walk in validate.
            need(doc.nodes[size_t(child)].parent < 0);
            doc.nodes[size_t(child)].parent = int32_t(i);
        }
    }
    // Strides, known now that every view is read.
    for (Accessor& a : doc.accessors) {
        // A byteStride of 0 or none means tightly packed elements. A Vec3 of floats gets stride 12
        // without one and 24 when its view says 24. Accessors without a view also get the element
        // size.
        const uint64_t view = a.bufferView >= 0 ? doc.bufferViews[size_t(a.bufferView)].byteStride : 0;
        a.stride = view ? view : elementSize(a.type, a.componentType);
    }
}

// Shared by plain glTF files and the JSON chunk of a GLB. After a false return the Document may be
// partly filled and should be thrown away.
bool parseJson(const uint8_t* text, size_t size, Document& doc) {
    tinyjson::Value root;
    // Strict, as the format's own readers are: a cut or damaged document is refused.
    if (!tinyjson::tryParseDocument(std::string_view(reinterpret_cast<const char*>(text), size), root,
                                    doc.failure))
        return false;
    if (root.type != tinyjson::kObject) {
        doc.failure = "the document is not a JSON object";
        return false;
    }
    // Turns both ways of unwinding into a plain false, so malformed content and running out of
    // memory while the lists grow end the parse without an exception leaving this function.
    try {
        readRoot(root, doc);
    } catch (const Malformed&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// "cut short at byte <size> of <needed>": the file ends before what its header or a chunk
// claims.
bool cutShort(Document& doc, uint64_t needed) {
    // Returning false lets callers report and leave in one statement.
    doc.failure = "cut short at byte " + std::to_string(doc.fileBytes.size()) + " of " + std::to_string(needed);
    return false;
}

// The layout is a 12-byte header (magic, version, total length), an 8-byte chunk header, the JSON
// text, and then optionally a second chunk header with the binary data. The magic was already
// matched by parse. Lengths from the file are compared with the bytes actually held before they
// are used to step forward.
bool parseGlb(Document& doc) {
    const uint8_t* p = doc.fileBytes.data();
    const size_t size = doc.fileBytes.size();
    if (size < kGlbHeaderSize + kChunkHeaderSize) return cutShort(doc, kGlbHeaderSize + kChunkHeaderSize);
    if (bytes::rd32(p + 4) != kGlbVersion) {
        doc.failure = "GLB version " + std::to_string(bytes::rd32(p + 4)) + " (only 2 is read)";
        return false;
    }
    // The declared total is used only in the messages. The limit for reading is the real size of
    // the file.
    const uint64_t total = bytes::rd32(p + 8);
    const uint64_t jsonLength = bytes::rd32(p + kGlbHeaderSize);
    // The message names the larger of the two claims: a 1000-byte file with total 5000 and a JSON
    // length of 2000 reports 5000, not 2020.
    if (!bytes::fits(size, kGlbHeaderSize + kChunkHeaderSize, jsonLength))
        return cutShort(doc, std::max(total, kGlbHeaderSize + kChunkHeaderSize + jsonLength));
    if (bytes::rd32(p + kGlbHeaderSize + 4) != kChunkJson) {
        doc.failure = "the first GLB chunk is not JSON";
        return false;
    }
    // The JSON chunk's length counts any padding at its end, so nothing is rounded up: a length of
    // 100 puts the next header at byte 120. The sum cannot wrap, as jsonLength was just shown to
    // fit in the file.
    const size_t binHeader = kGlbHeaderSize + kChunkHeaderSize + size_t(jsonLength);
    // Ending exactly at binHeader is fine and means there is no binary chunk, but 1 to 7 leftover
    // bytes cannot hold a header. With binHeader 120, a 123-byte file is reported as needing at
    // least 128.
    if (size > binHeader && !bytes::fits(size, binHeader, kChunkHeaderSize))
        return cutShort(doc, std::max<uint64_t>(total, binHeader + kChunkHeaderSize));
    if (bytes::fits(size, binHeader, kChunkHeaderSize)) {
        const uint64_t binLength = bytes::rd32(p + binHeader);
        if (bytes::rd32(p + binHeader + 4) != kChunkBin) {
            doc.failure = "the second GLB chunk is not BIN";
            return false;
        }
        if (!bytes::fits(size, binHeader + kChunkHeaderSize, binLength))
            return cutShort(doc, std::max<uint64_t>(total, binHeader + kChunkHeaderSize + binLength));
        // Points into doc.fileBytes without a copy, so that vector must not be resized or replaced
        // while the Document is in use. Whatever follows this chunk is ignored.
        doc.bin = p + binHeader + kChunkHeaderSize;
        doc.binSize = binLength;
    }
    return parseJson(p + kGlbHeaderSize + kChunkHeaderSize, size_t(jsonLength), doc);
}

// '=' and whitespace also give -1, which decodeBase64 treats as an error if it meets them before
// it has enough bytes.
int base64Value(char ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
}

int hexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Mirrors the uri check of the loaders: the text after "data:" up to the comma ends in
// ";base64".
bool base64Payload(std::string_view uri, std::string_view& payload) {
    // The comma has to be at position 7 or later for the 7 characters of ";base64" to fit before
    // it. In "data:;base64,AAAA" the comma is at 12, characters 5 to 11 match, and the payload is
    // "AAAA". The payload is a view into `uri` and lives no longer than it.
    const size_t comma = uri.find(',');
    if (comma == std::string_view::npos || comma < 7 || uri.substr(comma - 7, 7) != ";base64") return false;
    payload = uri.substr(comma + 1);
    return true;
}

}  // namespace

// Matrices are column-major, with column c, row r at c * 4 + r. The result is a times b, so b acts
// first on a vector. The product is built in a local array because out may be the same array as a
// or b; worldTransform depends on that.
void multiply(const float a[16], const float b[16], float out[16]) {
    float r[16];
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += a[k * 4 + row] * b[c * 4 + k];
            r[c * 4 + row] = s;
        }
    std::memcpy(out, r, sizeof r);
}

namespace {

// False means the result did not fit in 64 bits, and `out` is then not to be used. The operands
// are passed by value, so `out` may be the same variable as one of them, as in add(at, x, at).
bool add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

// Bytes from the start of the view to the end of the last element. The last element adds only its
// own size, not a full stride: offset 8, stride 16, count 3 and element 12 give 8 + 32 + 12 = 52.
// False means the sum overflowed.
bool requiredSize(uint64_t offset, uint64_t stride, uint64_t count, uint64_t element, uint64_t& out) {
    // Handled apart because count - 1 would wrap around for 0.
    if (count == 0) {
        out = offset;
        return true;
    }
    uint64_t span = 0;
    return mul(stride, count - 1, span) && add(offset, span, out) && add(out, element, out);
}

namespace {

// Null covers both a buffer that is not loaded and a view that reaches past its buffer. The range
// is measured against the declared byteLength, so whoever sets data must supply at least that many
// bytes. `view` must not be -1.
const uint8_t* viewData(const Document& doc, int32_t view) {
    const BufferView& bv = doc.bufferViews[size_t(view)];
    const Buffer& b = doc.buffers[size_t(bv.buffer)];
    if (!b.data || !bytes::fits(b.byteLength, bv.byteOffset, bv.byteLength)) return nullptr;
    return b.data + bv.byteOffset;
}

// The element's bytes when [offset + stride * index, + size) lies inside the view.
const uint8_t* elementAt(const Document& doc, const Accessor& a, uint64_t index, uint64_t size) {
    const uint8_t* base = viewData(doc, a.bufferView);
    if (!base) return nullptr;
    const uint64_t viewLength = doc.bufferViews[size_t(a.bufferView)].byteLength;
    uint64_t at = 0;
    // Index and offsets can be huge, so both steps are checked for overflow before the range test.
    // Stride 16, index 2, byteOffset 8 and size 12 give at = 40, and the view must hold at least
    // 52 bytes.
    if (!mul(a.stride, index, at) || !add(at, a.byteOffset, at) || !bytes::fits(viewLength, at, size)) return nullptr;
    return base + at;
}

}  // namespace

// `p` needs no particular alignment; the caller guarantees that the component's bytes are there.
// An unknown component type gives 0.
float readComponent(const uint8_t* p, int32_t ct, bool normalized) {
    switch (ct) {
        case kByte: {
            const float v = float(int8_t(p[0]));
            // The signed range has one more negative step than positive: -128 / 127 is about
            // -1.008, so the clamp keeps the result at -1. The 16-bit case below does the same for
            // -32768.
            return normalized ? std::max(v / 127.0f, -1.0f) : v;
        }
        case kUnsignedByte: return normalized ? p[0] / 255.0f : float(p[0]);
        case kShort: {
            const float v = float(int16_t(bytes::rd16(p)));
            return normalized ? std::max(v / 32767.0f, -1.0f) : v;
        }
        case kUnsignedShort: {
            const float v = float(bytes::rd16(p));
            return normalized ? v / 65535.0f : v;
        }
        case kUnsignedInt: {
            const uint32_t v = bytes::rd32(p);
            // Divided as double, because a float cannot hold every 32-bit integer and would round
            // before the division.
            return normalized ? float(double(v) / 4294967295.0) : float(v);
        }
        case kFloat: {
            float f;
            // Copied bytewise, as the address may not be aligned for a float. `normalized` has no
            // effect on float data.
            std::memcpy(&f, p, 4);
            return f;
        }
        default: return 0;
    }
}

namespace {

// Largest index among `count` indices of component type ct stored from p.
uint64_t maxIndex(const uint8_t* p, int32_t ct, uint64_t count) {
    // The indices are taken as packed, with no stride. A count of 0 gives 0, which looks like a
    // real index 0, so callers deal with empty runs themselves.
    uint64_t m = 0;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t v = 0;
        if (ct == kUnsignedByte) v = p[i];
        else if (ct == kUnsignedShort) v = bytes::rd16(p + 2 * i);
        else if (ct == kUnsignedInt) v = bytes::rd32(p + 4 * i);
        m = std::max(m, v);
    }
    return m;
}

bool isIndexType(int32_t ct) { return ct == kUnsignedByte || ct == kUnsignedShort || ct == kUnsignedInt; }

// Checks that the accessor's own range and its sparse runs fit inside their views. Whether a view
// fits inside its buffer is a separate test in validate, and viewData makes it again for itself.
bool validAccessor(Document& doc, size_t index) {
    const Accessor& a = doc.accessors[index];
    const uint64_t element = elementSize(a.type, a.componentType);
    if (a.bufferView >= 0) {
        uint64_t need = 0;
        if (!requiredSize(a.byteOffset, a.stride, a.count, element, need)) return false;
        if (doc.bufferViews[size_t(a.bufferView)].byteLength < need) return false;
    }
    if (a.isSparse) {
        const Sparse& s = a.sparse;
        if (!isIndexType(s.indicesComponentType)) return false;
        const uint64_t indexSize = componentSize(s.indicesComponentType);
        uint64_t indicesNeed = 0, valuesNeed = 0;
        // Sparse runs are packed, so count times size is enough: 10 unsigned short indices at
        // offset 4 need 24 bytes. The values run uses the accessor's own element size.
        if (!mul(indexSize, s.count, indicesNeed) || !add(indicesNeed, s.indicesOffset, indicesNeed)) return false;
        if (!mul(element, s.count, valuesNeed) || !add(valuesNeed, s.valuesOffset, valuesNeed)) return false;
        const std::string which = " of accessor " + std::to_string(index);
        if (doc.bufferViews[size_t(s.indicesView)].byteLength < indicesNeed) {
            doc.failure = "sparse indices" + which + " need " + std::to_string(indicesNeed) + " bytes, their view holds " +
                          std::to_string(doc.bufferViews[size_t(s.indicesView)].byteLength);
            return false;
        }
        if (doc.bufferViews[size_t(s.valuesView)].byteLength < valuesNeed) {
            doc.failure = "sparse values" + which + " need " + std::to_string(valuesNeed) + " bytes, their view holds " +
                          std::to_string(doc.bufferViews[size_t(s.valuesView)].byteLength);
            return false;
        }
        // The index values can be examined only when their buffer is loaded. Without it the
        // accessor passes on its sizes alone, which is why readAllFloats and readAllIndices test
        // each sparse index again before writing.
        if (const uint8_t* p = viewData(doc, s.indicesView)) {
            // The read stays inside the view, because indicesNeed, offset included, was compared
            // with the view's length above.
            const uint64_t m = s.count ? maxIndex(p + s.indicesOffset, s.indicesComponentType, s.count) : 0;
            if (s.count && m >= a.count) {
                doc.failure = "sparse index " + std::to_string(m) + which + " is past its count " + std::to_string(a.count);
                return false;
            }
        }
    }
    return true;
}

// `targetsCount` is the target count of the mesh's first primitive, so all primitives of a mesh
// must agree on it.
bool validPrimitive(const Document& doc, const Primitive& p, size_t targetsCount) {
    if (p.targets.size() != targetsCount) return false;
    if (!p.attributes.empty()) {
        // The first attribute sets the vertex count, and the other attributes and the morph
        // targets must match it.
        const uint64_t count = doc.accessors[size_t(p.attributes[0].accessor)].count;
        for (const Attribute& at : p.attributes)
            if (doc.accessors[size_t(at.accessor)].count != count) return false;
        for (const auto& target : p.targets)
            for (const Attribute& at : target)
                if (doc.accessors[size_t(at.accessor)].count != count) return false;
        if (p.indices >= 0) {
            const Accessor& ix = doc.accessors[size_t(p.indices)];
            if (!isIndexType(ix.componentType) || ix.type != Type::Scalar) return false;
            if (ix.bufferView >= 0 && ix.count > 0) {
                if (const uint8_t* v = viewData(doc, ix.bufferView)) {
                    // The accessor's bounds were checked above, contiguous indices included.
                    uint64_t contiguous = 0;
                    // maxIndex walks packed indices, so the bytes it will touch are bounded here
                    // from the component size: 36 unsigned shorts at offset 8 end at byte 80, and
                    // the view must be at least that long.
                    if (!mul(componentSize(ix.componentType), ix.count, contiguous) ||
                        !add(contiguous, ix.byteOffset, contiguous) ||
                        contiguous > doc.bufferViews[size_t(ix.bufferView)].byteLength)
                        return false;
                    // An index equal to the vertex count is already too large; with 24 vertices
                    // the highest allowed value is 23.
                    if (maxIndex(v + ix.byteOffset, ix.componentType, ix.count) >= count) return false;
                }
            }
        }
    } else if (p.indices >= 0) {
        const Accessor& ix = doc.accessors[size_t(p.indices)];
        if (!isIndexType(ix.componentType) || ix.type != Type::Scalar) return false;
    }
    return true;
}

}  // namespace

// A matrix counts all its cells, without padding. Padding is the business of elementSize and
// readElement.
size_t componentCount(Type t) {
    switch (t) {
        case Type::Scalar: return 1;
        case Type::Vec2: return 2;
        case Type::Vec3: return 3;
        case Type::Vec4:
        case Type::Mat2: return 4;
        case Type::Mat3: return 9;
        case Type::Mat4: return 16;
        default: return 0;
    }
}

uint64_t elementSize(Type t, int32_t componentType) {
    const uint64_t cs = componentSize(componentType);
    // Matrix columns start on 4-byte boundaries.
    if (t == Type::Mat2 && cs == 1) return 8;
    // Three columns padded to four components each: 12 bytes for 1-byte components and 24 for
    // 2-byte ones. Columns of the remaining matrix layouts already end on a 4-byte boundary, so
    // the plain product below holds for them.
    if (t == Type::Mat3 && (cs == 1 || cs == 2)) return 12 * cs;
    return cs * componentCount(t);
}

// Needs a fresh Document, since several lists are appended to and not cleared first. The bytes are
// moved into it because doc.bin will point at them.
bool parse(std::vector<uint8_t> bytesIn, Document& doc) {
    doc.fileBytes = std::move(bytesIn);
    // The content decides the format, not a file name. Fewer than 4 bytes cannot hold the magic
    // and are tried as JSON.
    if (doc.fileBytes.size() >= 4 && bytes::rd32(doc.fileBytes.data()) == kGlbMagic) return parseGlb(doc);
    return parseJson(doc.fileBytes.data(), doc.fileBytes.size(), doc);
}

bool parseFile(const std::string& path, Document& doc) {
    std::vector<uint8_t> b;
    if (!fileio::readRegularFile(path, b, doc.failure)) return false;
    return parse(std::move(b), doc);
}

// Decodes in a single pass, so "a%20b" becomes "a b" and "%2520" becomes "%20", not a space. A '%'
// without two hex digits after it, at the end of the text or before other characters, is copied as
// it is.
std::string decodeUri(std::string_view uri) {
    std::string out;
    out.reserve(uri.size());
    for (size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] == '%' && i + 2 < uri.size()) {
            const int hi = hexValue(uri[i + 1]), lo = hexValue(uri[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                // Skips the two digits; the loop's own step skips the '%'.
                i += 2;
                continue;
            }
        }
        out += uri[i];
    }
    return out;
}

// Produces exactly `size` bytes or fails. Characters after the last needed one are not looked at,
// so trailing '=' padding does no harm, while any invalid character before that point is an error.
bool decodeBase64(std::string_view text, uint64_t size, std::vector<uint8_t>& out) {
    // Four characters hold three bytes: text shorter than that cannot hold `size` bytes.
    if (size / 3 > text.size() / 4 + 1) return false;
    out.clear();
    out.reserve(size_t(size));
    uint32_t bits = 0;
    int count = 0;
    size_t at = 0;
    while (out.size() < size) {
        if (at >= text.size()) return false;
        const int v = base64Value(text[at++]);
        if (v < 0) return false;
        bits = (bits << 6) | uint32_t(v);
        count += 6;
        // `count` is the number of bits not yet written. For "TWFu", T and W are 19 and 22, giving
        // bits = 1238 and count = 12; the byte is 1238 >> 4 = 77, and 4 bits wait for the next
        // character. Older bits remain above them but are cut off by the uint8_t cast.
        if (count >= 8) {
            count -= 8;
            out.push_back(uint8_t(bits >> count));
        }
    }
    return true;
}

// A purely textual test that a relative path does not climb above its starting folder at any
// point. Depth rises with each named part and falls with "..": "a/../b" goes 1, 0, 1 and passes,
// while "a/../../b" reaches -1 and fails, even though a name follows.
bool staysInside(std::string_view rel) {
    // An embedded NUL is refused because system calls taking C strings would stop there and open a
    // different path from the one tested here.
    if (rel.empty() || rel[0] == '/' || rel.find('\0') != std::string_view::npos) return false;
    int depth = 0;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        const std::string_view part = rel.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

bool resolveUri(const std::string& folder, std::string_view uri, std::string& out) {
    if (uri.find("://") != std::string_view::npos) return false;
    // Decoded before the path test, so that an escaped "%2e%2e/" is seen as "../". Testing the raw
    // text would miss it.
    const std::string rel = decodeUri(uri);
    if (!staysInside(rel)) return false;
    // With no folder the path stays relative to the working directory.
    out = folder.empty() ? rel : (folder.back() == '/' ? folder + rel : folder + "/" + rel);
    return true;
}

// Gives buffers their bytes from the BIN chunk, a base64 data URI or a file beside the document. A
// failure may leave earlier buffers loaded.
bool loadBuffers(Document& doc, const std::string& folder) {
    try {
        // Only the first buffer, and only without a uri, may stand for the BIN chunk. The chunk
        // may be longer than byteLength but not shorter, since viewData trusts byteLength.
        if (!doc.buffers.empty() && !doc.buffers[0].hasUri && doc.bin) {
            if (doc.binSize < doc.buffers[0].byteLength) return false;
            doc.buffers[0].data = doc.bin;
        }
        for (Buffer& b : doc.buffers) {
            // A buffer with neither data nor uri is left unloaded and is not an error here;
            // viewData returns null for its views. Buffers that already have data are not loaded
            // again.
            if (b.data || !b.hasUri) continue;
            if (b.uri.rfind("data:", 0) == 0) {
                std::string_view payload;
                if (!base64Payload(b.uri, payload) || !decodeBase64(payload, b.byteLength, b.owned)) return false;
            } else {
                std::string path;
                std::string why;
                if (!resolveUri(folder, b.uri, path) || !fileio::readRegularPrefix(path, b.byteLength, b.owned, why))
                    return false;
            }
            // `data` points into `owned`, so `owned` must not be resized afterwards.
            b.data = b.owned.data();
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Checks what the parse could not: sizes, counts and the node graph. It can run before
// loadBuffers, but then the values of indices in unloaded buffers go unexamined.
bool validate(Document& doc) {
    for (size_t i = 0; i < doc.accessors.size(); ++i)
        if (!validAccessor(doc, i)) return false;
    for (const BufferView& v : doc.bufferViews) {
        uint64_t end = 0;
        // The sum is checked for overflow first; a wrapped end would look small and pass.
        if (!add(v.byteOffset, v.byteLength, end) || doc.buffers[size_t(v.buffer)].byteLength < end) return false;
    }
    for (const Mesh& m : doc.meshes) {
        // The first primitive speaks for the mesh. Default weights and target names are optional,
        // so a count of 0 is not compared.
        const size_t targets = m.primitives.empty() ? 0 : m.primitives[0].targets.size();
        if (m.weightsCount && m.weightsCount != targets) return false;
        if (m.targetNamesCount && m.targetNamesCount != targets) return false;
        for (const Primitive& p : m.primitives)
            if (!validPrimitive(doc, p, targets)) return false;
    }
    for (const Node& n : doc.nodes) {
        if (n.weightsCount && n.mesh >= 0) {
            const Mesh& m = doc.meshes[size_t(n.mesh)];
            // Node weights replace those of the mesh, so they have to match its number of morph
            // targets.
            if (!m.primitives.empty() && m.primitives[0].targets.size() != n.weightsCount) return false;
        }
    }
    // Each node has at most one parent: a walk up that meets a node of the same walk has met
    // a cycle. Nodes already known to reach a root end a walk, so each is walked once.
    {
        enum : uint8_t { kUnseen, kWalking, kRooted };
        std::vector<uint8_t> state(doc.nodes.size(), kUnseen);
        for (size_t i = 0; i < doc.nodes.size(); ++i) {
            // If 0 has parent 1 and 1 has parent 2, a root, the first walk marks all three and
            // ends at -1. If 3 and 4 are each other's parent, the walk from 3 marks both, comes
            // back to 3 while it is still kWalking, and the document is refused.
            int32_t p = int32_t(i);
            while (p >= 0 && state[size_t(p)] == kUnseen) {
                state[size_t(p)] = kWalking;
                p = doc.nodes[size_t(p)].parent;
            }
            if (p >= 0 && state[size_t(p)] == kWalking) return false;
            // Goes over the same path again and settles it. This must happen before the next start
            // node, or that walk would take a leftover kWalking for a cycle.
            for (int32_t q = int32_t(i); q >= 0 && state[size_t(q)] == kWalking; q = doc.nodes[size_t(q)].parent)
                state[size_t(q)] = kRooted;
        }
    }
    // A scene may list root nodes only.
    for (const Scene& s : doc.scenes)
        for (int32_t n : s.nodes)
            if (doc.nodes[size_t(n)].parent >= 0) return false;
    for (const Animation& anim : doc.animations) {
        for (const AnimChannel& ch : anim.channels) {
            if (ch.node < 0) continue;
            const AnimSampler& s = anim.samplers[size_t(ch.sampler)];
            // The number of output elements for one key. It is 1 for the ordinary paths, since a
            // whole vector is one element, but weights store one scalar for each morph target.
            uint64_t components = 1;
            if (ch.path == "weights") {
                const Node& n = doc.nodes[size_t(ch.node)];
                if (n.mesh < 0 || doc.meshes[size_t(n.mesh)].primitives.empty()) return false;
                components = doc.meshes[size_t(n.mesh)].primitives[0].targets.size();
            }
            // A cubic key holds an in-tangent, a value and an out-tangent. With 5 keys, 2 morph
            // targets and cubic interpolation the output count must be 5 * 2 * 3 = 30; a linear
            // translation with 5 keys needs 5.
            const uint64_t values = s.cubic ? 3 : 1;
            uint64_t expected = 0;
            if (!mul(doc.accessors[size_t(s.input)].count, components * values, expected) ||
                expected != doc.accessors[size_t(s.output)].count)
                return false;
        }
    }
    for (const Skin& s : doc.skins) {
        // Each joint needs its matrix; spare matrices are allowed.
        if (s.inverseBindMatrices >= 0 && doc.accessors[size_t(s.inverseBindMatrices)].count < s.joints.size())
            return false;
    }
    return true;
}

namespace {

// One element of the accessor's layout at `p` as its component count of floats.
void readElement(const uint8_t* p, const Accessor& a, float* out) {
    const size_t comps = componentCount(a.type);
    const uint64_t cs = componentSize(a.componentType);
    // Matrices with small components have padded columns.
    size_t rows = comps, columnBytes = size_t(cs * comps);
    if (a.type == Type::Mat2 && cs == 1) rows = 2, columnBytes = 4;
    else if (a.type == Type::Mat3 && cs <= 2) rows = 3, columnBytes = size_t(4 * cs);
    else columnBytes = size_t(cs * rows);
    for (size_t i = 0; i < comps; ++i) {
        const size_t col = i / rows, row = i % rows;
        out[i] = readComponent(p + col * columnBytes + row * cs, a.componentType, a.normalized);
    }
}

}  // namespace

// Reads one element of a plain accessor; sparse ones are refused and go through readAllFloats. The
// index is limited by the view's length, not by a.count, so the caller keeps it below the count.
bool readFloat(const Document& doc, const Accessor& a, uint64_t index, float* out, size_t n) {
    if (a.isSparse) return false;
    const size_t comps = componentCount(a.type);
    if (n < comps) return false;
    if (a.bufferView < 0) {
        // An accessor without a view reads as zeros. Here all n floats are cleared, whereas a
        // normal read writes only the type's components and leaves the rest of `out` alone.
        std::memset(out, 0, n * sizeof(float));
        return true;
    }
    const uint64_t size = elementSize(a.type, a.componentType);
    const uint8_t* p = elementAt(doc, a, index, size);
    if (!p || size == 0) return false;
    readElement(p, a, out);
    return true;
}

namespace {

// The accessor's first `count` packed elements of `size` bytes, or null when they are not all
// inside its loaded view.
const uint8_t* packedRun(const Document& doc, const Accessor& a, uint64_t count, uint64_t size) {
    // A stride different from the element size means gaps or overlaps, which one block copy cannot
    // handle. Null therefore also means that the fast path does not apply; it is returned for a
    // count of 0 too.
    if (a.isSparse || a.bufferView < 0 || a.stride != size || count == 0) return nullptr;
    uint64_t bytes = 0;
    if (!mul(size, count, bytes)) return nullptr;
    const uint8_t* base = viewData(doc, a.bufferView);
    // The local `bytes` does not hide the namespace, as a name before :: is looked up among
    // namespaces and types only.
    if (!base || !bytes::fits(doc.bufferViews[size_t(a.bufferView)].byteLength, a.byteOffset, bytes)) return nullptr;
    return base + a.byteOffset;
}

}  // namespace

// The fast path for data that already has the caller's layout: packed, unnormalized floats with
// exactly n components. On false, `out` is untouched and the caller can fall back to a slower
// reader.
bool copyFloats(const Document& doc, const Accessor& a, uint64_t count, float* out, size_t n) {
    if (a.componentType != kFloat || a.normalized || componentCount(a.type) != n) return false;
    const uint8_t* p = packedRun(doc, a, count, 4 * n);
    if (!p) return false;
    std::memcpy(out, p, size_t(count) * n * 4);
    return true;
}

// Copies packed indices widened to 32 bits and clamps them to `last`. With last = 23, a stored 30
// comes out as 23, so the result cannot point past the caller's vertices. On false, `out` is
// untouched.
bool copyIndices(const Document& doc, const Accessor& a, uint64_t count, uint32_t last, uint32_t* out) {
    if (!isIndexType(a.componentType) || a.type != Type::Scalar) return false;
    const uint8_t* p = packedRun(doc, a, count, componentSize(a.componentType));
    if (!p) return false;
    const size_t n = size_t(count);
    if (a.componentType == kUnsignedInt) {
        // 32-bit indices have the output's own width, so they are copied as a block and clamped in
        // place.
        std::memcpy(out, p, n * 4);
        for (size_t i = 0; i < n; ++i) out[i] = std::min(out[i], last);
    } else if (a.componentType == kUnsignedShort) {
        for (size_t i = 0; i < n; ++i) out[i] = std::min(uint32_t(bytes::rd16(p + 2 * i)), last);
    } else {
        for (size_t i = 0; i < n; ++i) out[i] = std::min(uint32_t(p[i]), last);
    }
    return true;
}

namespace {

// The sparse part of `a`: its indices and values views' bytes at their offsets, or false with
// `why` when a buffer holding them is not loaded. validate checked both runs' lengths.
bool sparseRuns(const Document& doc, const Accessor& a, const uint8_t*& indices, const uint8_t*& values,
                std::string& why) {
    const uint8_t* iv = viewData(doc, a.sparse.indicesView);
    const uint8_t* vv = viewData(doc, a.sparse.valuesView);
    if (!iv || !vv) {
        why = "the sparse data of an accessor is not in a loaded buffer";
        return false;
    }
    indices = iv + a.sparse.indicesOffset;
    values = vv + a.sparse.valuesOffset;
    return true;
}

// Any type other than the two tested is read as 32-bit, so the type must have been checked before,
// by isIndexType or by validate.
uint64_t sparseIndex(const uint8_t* p, int32_t ct, uint64_t i) {
    if (ct == kUnsignedByte) return p[i];
    if (ct == kUnsignedShort) return bytes::rd16(p + 2 * i);
    return bytes::rd32(p + 4 * i);
}

}  // namespace

// Writes element i at out + i * n, so `out` needs a.count * n floats. When n exceeds the component
// count, the spare floats in each row are left as they were. Base values are written first and
// sparse ones over them. After a false return `out` may be partly filled.
bool readAllFloats(const Document& doc, const Accessor& a, float* out, size_t n, std::string& why) {
    const size_t comps = componentCount(a.type);
    const uint64_t size = elementSize(a.type, a.componentType);
    if (n < comps || size == 0) {
        why = "an accessor of an unreadable type";
        return false;
    }
    if (a.bufferView >= 0) {
        for (uint64_t i = 0; i < a.count; ++i) {
            const uint8_t* p = elementAt(doc, a, i, size);
            if (!p) {
                why = "an accessor's data is not in a loaded buffer";
                return false;
            }
            readElement(p, a, out + size_t(i) * n);
        }
    } else {
        // Without a view the base is zeros, which the sparse values then overwrite in places.
        for (uint64_t i = 0; i < a.count; ++i) std::fill_n(out + size_t(i) * n, comps, 0.0f);
    }
    if (!a.isSparse) return true;
    const uint8_t *indices = nullptr, *values = nullptr;
    if (!sparseRuns(doc, a, indices, values, why)) return false;
    // Replacements are applied in stored order, so if an index occurs twice the later value stays.
    // For a Vec3 with n = 4, an index of 2 rewrites out[8] to out[10] and leaves out[11].
    for (uint64_t k = 0; k < a.sparse.count; ++k) {
        const uint64_t at = sparseIndex(indices, a.sparse.indicesComponentType, k);
        if (at >= a.count) {
            why = "sparse index " + std::to_string(at) + " is past its accessor's count " + std::to_string(a.count);
            return false;
        }
        readElement(values + k * size, a, out + size_t(at) * n);  // values are tightly packed
    }
    return true;
}

// Like readAllFloats, but for scalar indices, with base and sparse values both clamped to `last`.
// `out` needs room for a.count entries.
bool readAllIndices(const Document& doc, const Accessor& a, uint32_t last, uint32_t* out, std::string& why) {
    if (!isIndexType(a.componentType) || a.type != Type::Scalar) {
        why = "an index accessor of an unreadable type";
        return false;
    }
    const uint64_t cs = componentSize(a.componentType);
    // The block copy declines sparse, strided, empty or viewless accessors, and this loop then
    // does the same work one element at a time, with 0 as the base value where there is no view.
    if (!copyIndices(doc, a, a.count, last, out)) {
        for (uint64_t i = 0; i < a.count; ++i) {
            uint64_t v = 0;
            if (a.bufferView >= 0) {
                const uint8_t* p = elementAt(doc, a, i, cs);
                if (!p) {
                    why = "an accessor's data is not in a loaded buffer";
                    return false;
                }
                // `p` already points at element i, hence the position 0.
                v = sparseIndex(p, a.componentType, 0);
            }
            out[size_t(i)] = uint32_t(std::min<uint64_t>(v, last));
        }
    }
    if (!a.isSparse) return true;
    const uint8_t *indices = nullptr, *values = nullptr;
    if (!sparseRuns(doc, a, indices, values, why)) return false;
    for (uint64_t k = 0; k < a.sparse.count; ++k) {
        const uint64_t at = sparseIndex(indices, a.sparse.indicesComponentType, k);
        if (at >= a.count) {
            why = "sparse index " + std::to_string(at) + " is past its accessor's count " + std::to_string(a.count);
            return false;
        }
        // Replacement values have the accessor's component type, not that of the sparse index
        // list, though both are read by the same helper.
        out[size_t(at)] = uint32_t(std::min<uint64_t>(sparseIndex(values, a.componentType, k), last));
    }
    return true;
}

// Reads a single index without clamping. 0 is also the answer for anything it cannot read, so a
// caller that must tell that from a real 0 has to check the accessor beforehand.
uint64_t readIndex(const Document& doc, const Accessor& a, uint64_t index) {
    if (a.isSparse || a.bufferView < 0) return 0;
    const uint64_t cs = componentSize(a.componentType);
    if (!isIndexType(a.componentType)) return 0;
    const uint8_t* p = elementAt(doc, a, index, cs);
    if (!p) return 0;
    if (a.componentType == kUnsignedByte) return p[0];
    if (a.componentType == kUnsignedShort) return bytes::rd16(p);
    return bytes::rd32(p);
}

// Builds translation * rotation * scale in column-major order: each rotation column is multiplied
// by its own scale factor and the translation fills the last column. The quaternion is taken as x,
// y, z, w of unit length and is not normalized here. For a quarter turn about z (z = w = 0.7071)
// and scale 1, out[0] is 0 and out[1] is 1, so the x axis lands on y.
void localTransform(const Node& n, float out[16]) {
    if (n.hasMatrix) {
        std::memcpy(out, n.matrix, sizeof n.matrix);
        return;
    }
    const float x = n.rotation[0], y = n.rotation[1], z = n.rotation[2], w = n.rotation[3];
    const float* s = n.scale;
    out[0] = (1 - 2 * y * y - 2 * z * z) * s[0];
    out[1] = (2 * x * y + 2 * z * w) * s[0];
    out[2] = (2 * x * z - 2 * y * w) * s[0];
    out[3] = 0;
    out[4] = (2 * x * y - 2 * z * w) * s[1];
    out[5] = (1 - 2 * x * x - 2 * z * z) * s[1];
    out[6] = (2 * y * z + 2 * x * w) * s[1];
    out[7] = 0;
    out[8] = (2 * x * z + 2 * y * w) * s[2];
    out[9] = (2 * y * z - 2 * x * w) * s[2];
    out[10] = (1 - 2 * x * x - 2 * y * y) * s[2];
    out[11] = 0;
    out[12] = n.translation[0];
    out[13] = n.translation[1];
    out[14] = n.translation[2];
    out[15] = 1;
}

// Starts with the node's own matrix and multiplies each ancestor in from the left while climbing
// to the root. `node` must be a valid index.
void worldTransform(const Document& doc, int32_t node, float out[16]) {
    localTransform(doc.nodes[size_t(node)], out);
    size_t steps = 0;
    // The step limit ends the climb even if the parents form a loop, which validate would have
    // refused but which is possible when it has not been run.
    for (int32_t p = doc.nodes[size_t(node)].parent; p >= 0 && steps <= doc.nodes.size();
         p = doc.nodes[size_t(p)].parent, ++steps) {
        float parent[16];
        localTransform(doc.nodes[size_t(p)], parent);
        multiply(parent, out, out);
    }
}

}  // namespace gltfread
