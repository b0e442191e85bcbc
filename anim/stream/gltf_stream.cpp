// The glTF body of the animation stream: seven sections, header, nodes, skins, samplers,
// channels, skinned meshes and node-animated meshes, each list a u32 count ahead of its
// entries. Only the nodes the animated meshes and the used skins' joints hang from are written
// (with the channels on them and the samplers those channels name), renumbered in order.
#include "anim/stream/animbake.h"
#include "gltf/gltf_home.h"

namespace animbake {
namespace {

// Marks a node that is outside the list or was left out. Negative indices are not turned into it,
// so the two stay distinct in the stream.
constexpr int32_t kNoNode = 0x7FFFFFFF;
constexpr size_t kMatrixFloats = 16;
constexpr size_t kInfluences = 4;
constexpr uint32_t kMaxComponents = 4;

// Bytes an entry is allowed at least when a count is checked against what is left.
constexpr size_t kNodeBytes = 44;
constexpr size_t kSkinBytes = 8;
// Three 4-byte fields, two vector counts and the component count, and the flag byte.
constexpr size_t kSamplerBytes = 13;
constexpr size_t kChannelBytes = 12;
// Mesh, skin, vertex count and three vector counts, 4 bytes each.
constexpr size_t kSkinnedBytes = 24;
constexpr size_t kNodeAnimBytes = 145;

}  // namespace

// Works out which nodes, then which channels and samplers, are needed before writing them, because
// every list is preceded by its count and refers to others by new index. loadGltf reads the same
// fields in the same order.
void saveGltf(const GltfLoader& L, bakeio::Writer& w) {
    w.f32(L.duration);
    w.fa(L.reanchor, 3);

    const size_t nodeCount = L.nodes.size();
    std::vector<uint8_t> marked(nodeCount, 0);
    // Marks a node and its ancestors. Stopping at a marked node saves repeated climbs and also
    // ends a parent cycle. A parent may come after its child in this list, so the order of indices
    // is no help here.
    auto walk = [&](int32_t i) {
        while (i >= 0 && size_t(i) < nodeCount && !marked[size_t(i)]) {
            marked[size_t(i)] = 1;
            i = L.nodes[size_t(i)].parent;
        }
    };
    for (const GltfLoader::NodeAnimRec& rec : L.nodeAnims) walk(rec.node);
    for (const GltfLoader::SkinnedRec& rec : L.skinned)
        if (rec.skin >= 0 && size_t(rec.skin) < L.skins.size())
            for (const int32_t j : L.skins[size_t(rec.skin)].joints) walk(j);
    // Numbers follow the old order. If 1, 4 and 5 of six nodes are marked they become 0, 1 and 2,
    // and `map` below turns 4 into 1, 2 into kNoNode and -1 into -1.
    std::vector<int32_t> newIndex(nodeCount, kNoNode);
    int32_t kept = 0;
    for (size_t i = 0; i < nodeCount; ++i)
        if (marked[i]) newIndex[i] = kept++;
    // Negative stays as it is; outside the list or not kept is "no node".
    auto map = [&](int32_t i) {
        if (i < 0) return i;
        return size_t(i) < nodeCount ? newIndex[size_t(i)] : kNoNode;
    };

    w.u32(uint32_t(kept));
    for (size_t i = 0; i < nodeCount; ++i) {
        if (!marked[i]) continue;
        const GltfLoader::GNode& n = L.nodes[i];
        w.fa(n.translation, 3);
        w.fa(n.rotation, 4);
        w.fa(n.scale, 3);
        // A parent inside the list was marked along with its child, so it maps to a real index.
        w.i32(map(n.parent));
    }

    // All skins are written, even unused ones, so the skin index in a skinned record needs no
    // renumbering.
    w.u32(uint32_t(L.skins.size()));
    std::vector<int32_t> joints;
    for (const GltfLoader::GSkin& s : L.skins) {
        joints.clear();
        // Joints that were not kept become kNoNode instead of being dropped, so the list keeps its
        // length and every later joint its place.
        for (const int32_t j : s.joints) joints.push_back(map(j));
        w.vec(joints);
        w.vec(s.inverseBind);
    }

    const size_t samplerCount = L.samplers.size();
    auto keptChannel = [&](const GltfLoader::GChannel& c) {
        return c.node >= 0 && size_t(c.node) < nodeCount && marked[size_t(c.node)] &&
               c.sampler >= 0 && size_t(c.sampler) < samplerCount;
    };
    // Used samplers are marked 0 first and numbered after, so a sampler shared by several channels
    // is written once.
    std::vector<int32_t> newSampler(samplerCount, -1);
    for (const GltfLoader::GChannel& c : L.channels)
        if (keptChannel(c)) newSampler[size_t(c.sampler)] = 0;
    int32_t keptSamplers = 0;
    for (int32_t& s : newSampler)
        if (s == 0) s = keptSamplers++;
    w.u32(uint32_t(keptSamplers));
    for (size_t s = 0; s < samplerCount; ++s) {
        if (newSampler[s] < 0) continue;
        const GltfLoader::GSampler& sp = L.samplers[s];
        w.vec(sp.times);
        w.vec(sp.values);
        w.i32(sp.components);
        w.u8(sp.step ? 1 : 0);
    }
    uint32_t keptChannels = 0;
    // The count goes ahead of the entries, hence a pass of its own. It must use the same test as
    // the writing loop, or the reader would lose its place.
    for (const GltfLoader::GChannel& c : L.channels) keptChannels += keptChannel(c);
    w.u32(keptChannels);
    for (const GltfLoader::GChannel& c : L.channels) {
        if (!keptChannel(c)) continue;
        w.i32(newIndex[size_t(c.node)]);
        w.i32(c.path);
        w.i32(newSampler[size_t(c.sampler)]);
    }

    w.u32(uint32_t(L.skinned.size()));
    for (const GltfLoader::SkinnedRec& rec : L.skinned) {
        // The casts keep the bits of a negative index: -1 is written as 0xFFFFFFFF and the
        // reader's cast turns it back into -1.
        w.u32(uint32_t(rec.mesh));
        w.u32(uint32_t(rec.skin));
        w.u32(rec.vertexCount);
        w.vec(rec.bindPositions);
        w.vec(rec.joints);
        w.vec(rec.weights);
    }

    w.u32(uint32_t(L.nodeAnims.size()));
    for (const GltfLoader::NodeAnimRec& rec : L.nodeAnims) {
        w.u32(uint32_t(rec.mesh));
        w.i32(map(rec.node));
        w.vec(rec.basePositions);
        w.i32(rec.state);
        w.fa(rec.bindWorld, kMatrixFloats);
        w.fa(rec.bindWorldInverse, kMatrixFloats);
        w.u8(rec.prepared ? 1 : 0);
    }
}

// Builds a new loader section by section and gives it out only if every check and read succeeded.
// Returning early frees what was built so far.
std::shared_ptr<GltfLoader> loadGltf(bakeio::Reader& r, uint64_t meshCount) {
    auto L = std::make_shared<GltfLoader>();
    L->verbose = 0;
    L->duration = r.f32();
    r.fa(L->reanchor, 3);
    // A mesh index is read as u32 and taken as signed.
    auto meshInside = [meshCount](int32_t mesh) { return mesh >= 0 && uint64_t(mesh) < meshCount; };

    uint32_t n = r.count(kNodeBytes);
    L->nodes.reserve(n);
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        GltfLoader::GNode node;
        r.fa(node.translation, 3);
        r.fa(node.rotation, 4);
        r.fa(node.scale, 3);
        node.parent = r.i32();
        L->nodes.push_back(std::move(node));
    }

    n = r.count(kSkinBytes);
    L->skins.reserve(n);
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        GltfLoader::GSkin skin;
        skin.joints = r.vec<int32_t>();
        skin.inverseBind = r.vec<float>();
        L->skins.push_back(std::move(skin));
    }

    n = r.count(kSamplerBytes);
    L->samplers.reserve(n);
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        GltfLoader::GSampler sp;
        sp.times = r.vec<float>();
        sp.values = r.vec<float>();
        sp.components = r.i32();
        sp.step = r.boolean() ? 1 : 0;
        // Made unsigned so that one comparison also refuses negative counts: -1 becomes
        // 4294967295.
        const uint32_t components = uint32_t(sp.components);
        if (components > kMaxComponents) return nullptr;
        if (sp.times.empty()) {
            // A sampler without times may have no values or at least one full value. With 3
            // components, 0 or 3 floats pass and 2 do not. With times, each needs a full value: 10
            // times ask for 30 floats.
            if (!sp.values.empty() && sp.values.size() < components) return nullptr;
        } else if (sp.values.size() < uint64_t(components) * sp.times.size()) {
            return nullptr;
        }
        L->samplers.push_back(std::move(sp));
    }

    n = r.count(kChannelBytes);
    L->channels.reserve(n);
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        GltfLoader::GChannel c;
        c.node = r.i32();
        c.path = r.i32();
        c.sampler = r.i32();
        L->channels.push_back(c);
    }

    n = r.count(kSkinnedBytes);
    L->skinned.reserve(n);
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        GltfLoader::SkinnedRec rec;
        rec.mesh = int32_t(r.u32());
        rec.skin = int32_t(r.u32());
        rec.vertexCount = r.u32();
        rec.bindPositions = r.vec<float>();
        rec.joints = r.vec<uint8_t>();
        rec.weights = r.vec<float>();
        // Widened so the products below cannot wrap: four times 2^30 vertices would be 0 in 32
        // bits and let empty vectors pass.
        const uint64_t v = rec.vertexCount;
        if (!meshInside(rec.mesh) || rec.bindPositions.size() < 3 * v ||
            rec.joints.size() < kInfluences * v || rec.weights.size() < kInfluences * v)
            return nullptr;
        L->skinned.push_back(std::move(rec));
    }

    n = r.count(kNodeAnimBytes);
    L->nodeAnims.reserve(n);
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        GltfLoader::NodeAnimRec rec;
        rec.mesh = int32_t(r.u32());
        rec.node = r.i32();
        rec.basePositions = r.vec<float>();
        rec.state = r.i32();
        r.fa(rec.bindWorld, kMatrixFloats);
        r.fa(rec.bindWorldInverse, kMatrixFloats);
        rec.prepared = r.boolean() ? 1 : 0;
        // Players index the scene's mesh list with this number, so it is checked before the record
        // is kept.
        if (!meshInside(rec.mesh)) return nullptr;
        L->nodeAnims.push_back(std::move(rec));
    }

    // An entry cut short may have passed its own checks and been added, so the reader's state
    // decides last.
    if (r.failed) return nullptr;
    return L;
}

}  // namespace animbake
