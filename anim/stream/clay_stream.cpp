// The Clay body of the animation stream: twelve sections, header, nodes, node tracks,
// node-animated meshes, clips, skinned meshes, UV tracks, UV-animated meshes, tint tracks,
// tinted meshes, vertex-animation data and VAT-driven meshes, each list a u32 count ahead of
// its entries. Only the nodes the node-animated meshes hang from and the clips skins use are
// written, renumbered in written order; the records refer to them by their new indices.
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "anim/stream/animbake.h"
#include "clay/loader_record.h"

namespace animbake {
namespace {

// The largest int32, used for a record whose node lies outside the list. It is not negative, but a
// check against the node count still turns it down.
constexpr int32_t kNoNode = 0x7FFFFFFF;
constexpr size_t kMatrixFloats = 16;
constexpr size_t kBoundsFloats = 6;
constexpr size_t kInfluences = 4;
constexpr size_t kUvFloats = 6;
constexpr size_t kTintFloats = 4;
constexpr size_t kTexelFloats = 3;

// Bytes an entry is allowed at least when a count is checked against what is left.
constexpr size_t kNodeBytes = 44;
// A minimum may lie below the smallest entry the writer can produce but never above it, or streams
// written by saveClay would be refused. Raise one only together with the entry's layout.
constexpr size_t kNodeTrackBytes = 40;
// Mesh, node, the position count and the mode take 4 bytes each, the two matrices 128 and the flag
// 1: 16 + 128 + 1 = 145.
constexpr size_t kAnimRecBytes = 145;
constexpr size_t kClipBytes = 16;
constexpr size_t kSkinBytes = 57;
constexpr size_t kUvTrackBytes = 24;
constexpr size_t kUvRecBytes = 13;
constexpr size_t kTintTrackBytes = 12;
constexpr size_t kTintRecBytes = 8;
constexpr size_t kVatDataBytes = 12;
// Mesh, two vector counts and the block index make 16 bytes, the world matrix 64.
constexpr size_t kVatRecBytes = 80;

// Mesh indices are u32 in the stream, so an index is kept whole only while it is below 2^32.
uint32_t low32(uint64_t mesh) { return uint32_t(mesh); }

// The field order is shared with readTrack; a change to one needs the same change in the other.
void writeTrack(bakeio::Writer& w, const OpaLoader::Track& t) {
    w.i32(t.stride);
    w.i32(t.frames);
    w.i32(t.lastDistinct);
    w.vec(t.values);
}

OpaLoader::Track readTrack(bakeio::Reader& r) {
    OpaLoader::Track t;
    t.stride = r.i32();
    t.frames = r.i32();
    t.lastDistinct = r.i32();
    t.values = r.vec<float>();
    return t;
}

// A track the player samples must hold every frame it claims; other strides are left alone.
bool trackChecks(const OpaLoader::Track& t) {
    // Also keeps zero and negative frame counts away from the unsigned product below, where a
    // negative one would turn into a huge number.
    if (t.frames <= 0 || (t.stride != 3 && t.stride != 4)) return true;
    // Both factors are widened before multiplying, so a large frame count cannot wrap. Stride 4
    // with 10 frames needs 40 floats; extra floats are accepted.
    return t.values.size() >= uint64_t(t.stride) * uint64_t(t.frames);
}

// `per` floats for each of a × b entries (a, b not negative).
bool holds(size_t size, int32_t a, int32_t b, size_t per) {
    // Divides instead of multiplying, because per × a × b can pass 64 bits. For 16 floats, 3 bones
    // and 2 frames, 96 floats give 96 / 16 / 3 = 2 and pass, while 95 give 5 / 3 = 1 and fail.
    if (a <= 0 || b <= 0) return true;
    return size / per / uint64_t(a) >= uint64_t(b);
}

}  // namespace

// Each section is written in the order loadClay reads it, with no tags between them, so adding or
// moving a field means changing both functions. Nodes and clips are renumbered before the records
// that refer to them are written.
void saveClay(const OpaLoader& L, bakeio::Writer& w) {
    w.f32(L.frameRate);
    w.i32(L.animMaxFrames);
    w.f32(L.vatFrameRate);
    w.f32(L.clipSeconds);

    // Nodes: every node-animated record's node and its ancestors, parents before children.
    const size_t nodeCount = L.animNodes.size();
    std::vector<uint8_t> marked(nodeCount, 0);
    for (const OpaLoader::AnimRec& rec : L.animRecs) {
        if (rec.node < 0 || size_t(rec.node) >= nodeCount) continue;
        uint32_t i = uint32_t(rec.node);
        // A marked node ends the climb, since the walk that marked it went on to its ancestors.
        // Each node is therefore visited at most once over all records.
        while (!marked[i]) {
            marked[i] = 1;
            // A parent of -1 becomes 0xFFFFFFFF here and ends the climb like any parent not placed
            // before its child. The index falls with every step, so the loop ends even on a cyclic
            // list.
            const uint32_t parent = uint32_t(L.animNodes[i].parent);
            if (parent >= i) break;
            i = parent;
        }
    }
    // Going through the old list in order gives a parent its number before its children. With
    // parents -1, 0, 0, 1 and a record on node 3, nodes 0, 1 and 3 are marked and become 0, 1 and
    // 2.
    std::vector<int32_t> newIndex(nodeCount, -1);
    std::vector<uint32_t> kept;
    for (size_t i = 0; i < nodeCount; ++i)
        if (marked[i]) {
            newIndex[i] = int32_t(kept.size());
            kept.push_back(uint32_t(i));
        }
    w.u32(uint32_t(kept.size()));
    for (const uint32_t i : kept) {
        const OpaLoader::Node& n = L.animNodes[i];
        w.str(n.name);
        // The same test as in the climb above, and it must stay so: it guarantees that this parent
        // was marked and has a new index. Any other parent is written as -1, making the node a
        // root.
        w.i32(n.parent >= 0 && uint32_t(n.parent) < i ? newIndex[size_t(n.parent)] : -1);
        w.fa(n.translation, 3);
        w.fa(n.rotation, 4);
        w.fa(n.scale, 3);
    }

    // Node tracks of the kept nodes, each name once.
    std::vector<const std::pair<const std::string, OpaLoader::NodeTracks>*> tracks;
    std::unordered_set<std::string> named;
    for (const uint32_t i : kept) {
        const auto it = L.nodeTracks.find(L.animNodes[i].name);
        // Tracks are found by name and kept nodes may share one, so the set lets only the first
        // through. Nodes without a track add nothing. The pointers into the map hold because the
        // loader is not changed while saving.
        if (it != L.nodeTracks.end() && named.insert(it->first).second) tracks.push_back(&*it);
    }
    w.u32(uint32_t(tracks.size()));
    for (const auto* t : tracks) {
        w.str(t->first);
        writeTrack(w, t->second.translation);
        writeTrack(w, t->second.rotation);
        writeTrack(w, t->second.scale);
    }

    w.u32(uint32_t(L.animRecs.size()));
    for (const OpaLoader::AnimRec& rec : L.animRecs) {
        w.u32(low32(rec.mesh));
        const bool inside = rec.node >= 0 && size_t(rec.node) < nodeCount;
        // A node inside the list was marked by the climb, so its new index is never -1 here.
        w.i32(inside ? newIndex[size_t(rec.node)] : kNoNode);
        w.vec(rec.basePositions);
        w.i32(rec.mode);
        w.fa(rec.bindWorld, kMatrixFloats);
        w.fa(rec.invBindWorld, kMatrixFloats);
        w.u8(rec.baked ? 1 : 0);
    }

    // Clips that some skin record uses, in the loader's order.
    const size_t clipCount = L.clips.size();
    // Two passes: used clips are first marked 0, then numbered in place. If skins use clips 3 and
    // 1 of four, the result is -1, 0, -1, 1.
    std::vector<int32_t> newClip(clipCount, -1);
    for (const OpaLoader::SkinRec& rec : L.skinRecs)
        if (rec.clip >= 0 && size_t(rec.clip) < clipCount) newClip[size_t(rec.clip)] = 0;
    int32_t keptClips = 0;
    for (int32_t& c : newClip)
        if (c == 0) c = keptClips++;
    w.u32(uint32_t(keptClips));
    for (size_t c = 0; c < clipCount; ++c) {
        if (newClip[c] < 0) continue;
        const OpaLoader::AnimClip& clip = L.clips[c];
        w.i32(clip.bones);
        w.i32(clip.frames);
        w.vec(clip.parents);
        w.vec(clip.matrices);
    }

    w.u32(uint32_t(L.skinRecs.size()));
    for (const OpaLoader::SkinRec& rec : L.skinRecs) {
        w.u32(low32(rec.mesh));
        // A clip index in range was marked just above and has a number. One outside the list is
        // written as -1.
        w.i32(rec.clip >= 0 && size_t(rec.clip) < clipCount ? newClip[size_t(rec.clip)] : -1);
        w.i32(rec.jointCount);
        w.u8(rec.gpu ? 1 : 0);
        // The GPU skins from the mesh's own bind pose and joint bytes.
        if (rec.gpu) {
            // Three zero counts stand where the three vectors would be, so the reader goes through
            // the same fields for both kinds of record and gets empty vectors for this one.
            w.u32(0);
            w.u32(0);
            w.u32(0);
        } else {
            w.vec(rec.bindPositions);
            w.vec(rec.jointIndices);
            w.vec(rec.weights);
        }
        w.vec(rec.jointBones);
        w.vec(rec.inverseBind);
        w.vec(rec.jointBounds);
        w.fa(rec.staticBounds, kBoundsFloats);
    }

    // UV tracks in first use; an undecided scroll is decided as the player would.
    std::unordered_set<std::string> uvNamed;
    std::vector<const std::pair<const std::string, OpaLoader::UVTrack>*> uvTracks;
    // A record whose node has no UV track adds none here but is still written below, so the number
    // of records does not change.
    for (const OpaLoader::UVAnimRec& rec : L.uvAnimRecs) {
        const auto it = L.uvTracks.find(rec.node);
        if (it != L.uvTracks.end() && uvNamed.insert(it->first).second) uvTracks.push_back(&*it);
    }
    w.u32(uint32_t(uvTracks.size()));
    for (const auto* t : uvTracks) {
        const OpaLoader::UVTrack& track = t->second;
        int32_t scroll = track.scrollState;
        float u = track.scrollRate[0], v = track.scrollRate[1];
        // The outcome goes into locals because the loader must stay as it is. The stream thus
        // never holds a negative state, while the loader's track remains undecided.
        if (scroll < 0) scroll = L.uvScrollRate(track, u, v) ? 1 : 0;
        w.str(t->first);
        w.i32(track.frames);
        w.vec(track.values);
        w.i32(scroll);
        w.f32(u);
        w.f32(v);
    }
    w.u32(uint32_t(L.uvAnimRecs.size()));
    for (const OpaLoader::UVAnimRec& rec : L.uvAnimRecs) {
        w.u32(low32(rec.mesh));
        w.str(rec.node);
        w.vec(rec.baseUv);
        w.u8(rec.baked ? 1 : 0);
    }

    std::unordered_set<std::string> tintNamed;
    std::vector<const std::pair<const std::string, OpaLoader::TintTrack>*> tintTracks;
    for (const OpaLoader::TintRec& rec : L.tintRecs) {
        const auto it = L.tintTracks.find(rec.node);
        // Records naming A, B, A write the tracks A, B: the set refuses the second A.
        if (it != L.tintTracks.end() && tintNamed.insert(it->first).second)
            tintTracks.push_back(&*it);
    }
    w.u32(uint32_t(tintTracks.size()));
    for (const auto* t : tintTracks) {
        w.str(t->first);
        w.i32(t->second.frames);
        w.vec(t->second.values);
    }
    w.u32(uint32_t(L.tintRecs.size()));
    for (const OpaLoader::TintRec& rec : L.tintRecs) {
        w.u32(low32(rec.mesh));
        w.str(rec.node);
    }

    // Vertex-animation blocks in first use, each once.
    std::vector<const OpaLoader::VatData*> blocks;
    // The number is taken from the list's size before the block is appended, so it equals the
    // position the block gets. Blocks are told apart by address, not by content.
    std::unordered_map<const OpaLoader::VatData*, int32_t> blockIndex;
    for (const OpaLoader::VatRec& rec : L.vatRecs)
        if (rec.data && blockIndex.emplace(rec.data, int32_t(blocks.size())).second)
            blocks.push_back(rec.data);
    w.u32(uint32_t(blocks.size()));
    for (const OpaLoader::VatData* d : blocks) {
        w.i32(d->width);
        w.i32(d->height);
        w.vec(d->positions);
    }
    w.u32(uint32_t(L.vatRecs.size()));
    for (const OpaLoader::VatRec& rec : L.vatRecs) {
        w.u32(low32(rec.mesh));
        w.vec(rec.basePositions);
        w.vec(rec.columns);
        w.fa(rec.world, kMatrixFloats);
        // Every block that is not null was entered above, so this lookup does not add one. A
        // record without a block gets -1.
        w.i32(rec.data ? blockIndex[rec.data] : -1);
    }
}

// Reads the sections in the order saveClay writes them. A read that fails inside an entry ends the
// loop but may leave that entry half filled in its list; the check at the end, or an earlier one,
// discards the whole loader.
std::shared_ptr<OpaLoader> loadClay(bakeio::Reader& r, uint64_t meshCount) {
    auto L = std::make_shared<OpaLoader>();
    L->verbose = 0;
    L->frameRate = r.f32();
    L->animMaxFrames = r.i32();
    L->vatFrameRate = r.f32();
    L->clipSeconds = r.f32();

    uint32_t n = r.count(kNodeBytes);
    // The reservation comes after the count was measured against the bytes left, which ties it to
    // the size of the stream.
    L->animNodes.reserve(n);
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        OpaLoader::Node node;
        node.name = r.str();
        node.parent = r.i32();
        r.fa(node.translation, 3);
        r.fa(node.rotation, 4);
        r.fa(node.scale, 3);
        L->animNodes.push_back(std::move(node));
    }

    n = r.count(kNodeTrackBytes);
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        std::string name = r.str();
        OpaLoader::NodeTracks t;
        t.translation = readTrack(r);
        t.rotation = readTrack(r);
        t.scale = readTrack(r);
        if (!trackChecks(t.translation) || !trackChecks(t.rotation) || !trackChecks(t.scale))
            return nullptr;
        // A name that appears twice keeps its last tracks.
        L->nodeTracks[std::move(name)] = std::move(t);
    }

    n = r.count(kAnimRecBytes);
    L->animRecs.reserve(n);
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        OpaLoader::AnimRec rec;
        rec.mesh = r.u32();
        rec.node = r.i32();
        rec.basePositions = r.vec<float>();
        rec.mode = r.i32();
        r.fa(rec.bindWorld, kMatrixFloats);
        r.fa(rec.invBindWorld, kMatrixFloats);
        rec.baked = r.boolean() ? 1 : 0;
        // The index was read as u32, so with kAnyMeshCount this test passes for every value.
        if (rec.mesh >= meshCount) return nullptr;
        L->animRecs.push_back(std::move(rec));
    }

    n = r.count(kClipBytes);
    L->clips.reserve(n);
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        OpaLoader::AnimClip clip;
        clip.bones = r.i32();
        clip.frames = r.i32();
        clip.parents = r.vec<int32_t>();
        clip.matrices = r.vec<float>();
        // The sign tests come first because `holds` accepts zero or negative counts without
        // looking at the size.
        if (clip.bones < 0 || clip.frames < 0 ||
            !holds(clip.matrices.size(), clip.bones, clip.frames, kMatrixFloats))
            return nullptr;
        L->clips.push_back(std::move(clip));
    }

    n = r.count(kSkinBytes);
    L->skinRecs.reserve(n);
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        OpaLoader::SkinRec rec;
        rec.mesh = r.u32();
        rec.clip = r.i32();
        rec.jointCount = r.i32();
        rec.gpu = r.boolean() ? 1 : 0;
        rec.bindPositions = r.vec<float>();
        rec.jointIndices = r.vec<int32_t>();
        rec.weights = r.vec<float>();
        rec.jointBones = r.vec<int32_t>();
        rec.inverseBind = r.vec<float>();
        rec.jointBounds = r.vec<float>();
        r.fa(rec.staticBounds, kBoundsFloats);
        if (rec.mesh >= meshCount) return nullptr;
        if (rec.gpu) {
            // A negative joint count is taken as zero before it is made unsigned. Two joints need
            // 12 bounds floats.
            const uint64_t joints = uint64_t(rec.jointCount > 0 ? rec.jointCount : 0);
            if (rec.jointBounds.size() < kBoundsFloats * joints) return nullptr;
        } else {
            // Three position floats make a vertex, and each vertex needs four joint indices and
            // four weights: 300 floats are 100 vertices and ask for 400 of each. Records marked
            // `gpu` carry none of these and are checked by their bounds instead.
            const uint64_t vertices = rec.bindPositions.size() / 3;
            if (rec.jointIndices.size() < kInfluences * vertices ||
                rec.weights.size() < kInfluences * vertices)
                return nullptr;
        }
        L->skinRecs.push_back(std::move(rec));
    }

    n = r.count(kUvTrackBytes);
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        std::string name = r.str();
        OpaLoader::UVTrack t;
        t.frames = r.i32();
        t.values = r.vec<float>();
        t.scrollState = r.i32();
        t.scrollRate[0] = r.f32();
        t.scrollRate[1] = r.f32();
        // Six floats a frame, so 5 frames need 30. Testing the sign first matters, as a negative
        // count made unsigned would give a meaningless product.
        if (t.frames < 0 || t.values.size() < kUvFloats * uint64_t(t.frames)) return nullptr;
        L->uvTracks[std::move(name)] = std::move(t);
    }

    n = r.count(kUvRecBytes);
    L->uvAnimRecs.reserve(n);
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        OpaLoader::UVAnimRec rec;
        rec.mesh = r.u32();
        rec.node = r.str();
        rec.baseUv = r.vec<float>();
        rec.baked = r.boolean() ? 1 : 0;
        if (rec.mesh >= meshCount) return nullptr;
        L->uvAnimRecs.push_back(std::move(rec));
    }

    n = r.count(kTintTrackBytes);
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        std::string name = r.str();
        OpaLoader::TintTrack t;
        t.frames = r.i32();
        t.values = r.vec<float>();
        // Four floats a frame, so 3 frames need 12.
        if (t.frames < 0 || t.values.size() < kTintFloats * uint64_t(t.frames)) return nullptr;
        L->tintTracks[std::move(name)] = std::move(t);
    }

    n = r.count(kTintRecBytes);
    L->tintRecs.reserve(n);
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        OpaLoader::TintRec rec;
        rec.mesh = r.u32();
        rec.node = r.str();
        if (rec.mesh >= meshCount) return nullptr;
        L->tintRecs.push_back(std::move(rec));
    }

    // Blocks live in the map (its nodes never move), keyed by their position in the stream.
    n = r.count(kVatDataBytes);
    // Turns a block's position in the stream into its address in the map, which is what the
    // records below need.
    std::vector<const OpaLoader::VatData*> blocks;
    blocks.reserve(n);
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        OpaLoader::VatData d;
        d.width = r.i32();
        d.height = r.i32();
        d.positions = r.vec<float>();
        if (d.width < 0 || d.height < 0 ||
            !holds(d.positions.size(), d.width, d.height, kTexelFloats))
            return nullptr;
        // The stream has no names for blocks. Each `i` is a new key, so no earlier block is
        // overwritten and the addresses already collected keep their contents.
        OpaLoader::VatData& slot = L->vatData[std::to_string(i)];
        slot = std::move(d);
        blocks.push_back(&slot);
    }

    n = r.count(kVatRecBytes);
    L->vatRecs.reserve(n);
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        OpaLoader::VatRec rec;
        rec.mesh = r.u32();
        rec.basePositions = r.vec<float>();
        rec.columns = r.vec<int32_t>();
        r.fa(rec.world, kMatrixFloats);
        const int32_t data = r.i32();
        // An index outside the list does not fail the load; the record just keeps its default
        // `data`.
        if (data >= 0 && size_t(data) < blocks.size()) rec.data = blocks[size_t(data)];
        if (rec.mesh >= meshCount) return nullptr;
        // A record with a block needs a column for each vertex: 30 position floats are 10 vertices
        // and ask for at least 10 columns. Without a block the columns are not checked.
        if (rec.data && rec.columns.size() < rec.basePositions.size() / 3) return nullptr;
        L->vatRecs.push_back(std::move(rec));
    }

    // Catches a failed read that no entry check noticed, such as one in the last section. Bytes
    // after the body are not looked at here; rebuild refuses them.
    if (r.failed) return nullptr;
    return L;
}

}  // namespace animbake
