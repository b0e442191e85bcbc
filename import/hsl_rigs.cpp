/*
 * Turns the skeletons found in a scene archive into animation groups, each made of a skeleton, a
 * clip and the meshes they move. pairRigs walks the archive members and parses each skeleton. It
 * tries the animator references first, and matches by path and palette only when no mesh names
 * both this skeleton and a clip. Both ways look up a clip, rewrite joint index bytes in place and
 * then add the mesh to the group, in that order. Groups refer to the loader's meshes by index, so
 * that list must keep its order; the last step strips skinning from meshes in no group.
 */
#include "import/hsl_rigs.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "anim/hzanim_acl.h"
#include "anim/rend_rig.h"
#include "core/hash_mat.h"
#include "package/zipsafety.h"

namespace {

constexpr std::string_view kSubTargets = "/__hzanim_skel_sub_targets__";
constexpr std::string_view kSkelLayout = ".skel/skeleton";
constexpr std::string_view kClipSubTargets = "__hzanim_anim_sub_targets__";
constexpr std::string_view kClipLayout = ".anim/anim";
constexpr std::string_view kContentPrefix = "content/";
constexpr size_t kJointsPerVertex = 4;
constexpr float kStaticDelta = 0.0001f;

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}
// substr clamps to the length of `s`, so a string shorter than the prefix compares unequal instead
// of throwing. An empty prefix matches everything.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
std::string_view withoutContent(std::string_view s) {
    return startsWith(s, kContentPrefix) ? s.substr(kContentPrefix.size()) : s;
}

bool readMember(zipio::Reader& archive, uint64_t index, std::vector<uint8_t>& out) {
    // The entry size is capped because archive sizes are outside input. The error text is dropped:
    // callers just skip a member that can't be read.
    std::string error;
    return zipio::readToMemory(archive, index, out,
                               hslcook::zipsafety::kSceneReadLimits.maxEntryBytes, error);
}

bool rigCandidate(const MeshData& m) {
    // Positions hold three floats and joint indices four bytes per vertex: 300 floats are 100
    // vertices and need at least 400 index bytes. A shorter array would leave some vertices
    // without joints.
    return m.hasSkinData && m.jointIndices.size() >= kJointsPerVertex * (m.positions.size() / 3);
}

struct Rig {
    // For a member "content/props/fan.skel/skeleton" the folder is "content/props/fan", the key
    // "props/fan", the parent "content/props/" and the name "fan".
    std::string folder;  // as stored
    std::string key;     // less "content/"
    std::string parent;  // folder up to and including its last "/"
    std::string name;    // last segment of the key
    bool subTargets = false;
    bool idPairing = false;
    RendSkel skeleton;
    // Runs parallel to skeleton.joints, so a position found here is the joint index itself.
    std::vector<uint32_t> jointHashes;
};

// Maps each joint index byte through the palette's joint names; returns the slots mapped.
int remapByPalette(const Rig& rig, MeshData& m) {
    if (std::getenv("QMB_HZNOREMAP")) return 0;
    std::vector<int> map(m.jointPalette.size(), -1);
    int mapped = 0;
    for (size_t s = 0; s < map.size(); ++s) {
        // The search stops at the first joint with the slot's hash, so of joints with equal names
        // the lowest index wins. A slot without a match stays -1.
        for (size_t j = 0; j < rig.jointHashes.size(); ++j)
            if (rig.jointHashes[j] == m.jointPalette[s]) {
                map[s] = int(j);
                break;
            }
        if (map[s] >= 0) ++mapped;
    }
    // Bytes beyond the palette or in an unmapped slot keep their value. The rewrite is in place:
    // afterwards the bytes are skeleton joints, no longer palette slots, and must not go through
    // the palette again.
    for (uint8_t& v : m.jointIndices)
        if (v < map.size() && map[v] >= 0) v = uint8_t(map[v]);
    return mapped;
}

void addSkin(SceneLoader::AnimGroup& g, std::vector<MeshData>& meshes, size_t i) {
    MeshData& m = meshes[i];
    // The record is built from the joint indices, so callers remap before they call this. The mesh
    // index stored here is what pairRigs later uses to tell which meshes keep their skinning.
    g.skins.push_back({int32_t(i), m.positions, m.jointIndices, m.jointWeights});
    m.skinned = 1;
}

void clipDiagnostics(const SceneLoader& loader, const SceneLoader::AnimGroup& g) {
    if (!loader.verbose || !g.clip.acl) return;
    const float d = hzAclDuration(g.clip.acl.get());
    std::vector<float> a, b;
    sampleRendClip(g.skeleton, g.clip, 0, a);
    sampleRendClip(g.skeleton, g.clip, d * 0.5f, b);
    // The largest difference between the matrices sampled at the start and at half the duration.
    // Below kStaticDelta the log calls the clip static, which also happens when a moving clip is
    // back in its first pose at the halfway point.
    float delta = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        delta = std::max(delta, std::fabs(a[i] - b[i]));
    loader.log("    [ACL] dur=%.3fs aclJoints=%d fps=%.1f  skinDelta(t=0 vs %.2fs)=%.4f %s", d,
               int(g.clip.aclJoints), g.clip.rate, d * 0.5f, delta,
               delta < kStaticDelta ? "<<STATIC!" : "(animates)");
}

struct RigPass {
    const SceneAssets& s;
    const RigReaders& readers;
    SceneLoader& loader;
    uint64_t count;

    // The first clip member, in index order, whose name (`stripped`: less "content/") starts
    // with `prefix` and that parses for the rig and passes `accept`.
    template <class Accept>
    bool findClip(const Rig& rig, std::string_view prefix, bool stripped, RendClip& clip,
                  Accept accept) {
        for (uint64_t i = 0; i < count; ++i) {
            zipio::Entry e;
            if (!zipio::entryAt(s.archive, i, e)) continue;
            const std::string_view n = stripped ? withoutContent(e.name) : std::string_view(e.name);
            if (!startsWith(n, prefix) ||
                (!contains(e.name, kClipSubTargets) && !contains(e.name, kClipLayout)))
                continue;
            std::vector<uint8_t> bytes;
            if (!readMember(s.archive, i, bytes)) continue;
            // Each attempt starts from an empty clip, so nothing that a failed parse left behind
            // can mix with the next member's data.
            clip = RendClip();
            if (!readers.clip(bytes.data(), bytes.size(), int32_t(rig.skeleton.joints.size()),
                              clip))
                continue;
            if (accept(clip)) return true;
            clip = RendClip();  // releases a compressed clip that was not taken
        }
        clip = RendClip();
        return false;
    }

    std::string skeletonPath(const MeshData& m) {
        return animatorAssetPath(s, m, "skeleton.ingestionId", "skeleton.packageOrRemoteId",
                                 "skeleton.targetId");
    }

    bool idPairing(const Rig& rig) {
        std::map<std::string, std::vector<size_t>> byClip;
        size_t found = 0;
        for (size_t i = 0; i < loader.meshes.size(); ++i) {
            const MeshData& m = loader.meshes[i];
            if (!rigCandidate(m)) continue;
            const std::string sp = skeletonPath(m);
            // The ".skel" ending closes the name: key "props/fan" matches "props/fan.skel/..." but
            // not "props/fan2.skel/...".
            if (sp.empty() || !startsWith(sp, rig.key + ".skel")) continue;
            const std::string clip = animatorAssetPath(
                s, m, "animations[0].data.animation.ingestionId",
                "animations[0].data.animation.packageOrRemoteId",
                "animations[0].data.animation.targetId");
            if (clip.empty()) continue;
            // Meshes are gathered by clip path because one skeleton may play several clips; each
            // clip then becomes a group of its own with its own copy of the skeleton.
            byClip[clip].push_back(i);
            ++found;
        }
        for (const auto& [clipPath, list] : byClip) {
            SceneLoader::AnimGroup g;
            g.skeleton = rig.skeleton;
            // Animator references are compared with member names less "content/", hence the
            // stripped search. If no member parses, this clip's meshes get no group here.
            if (!findClip(rig, clipPath, true, g.clip, [](const RendClip&) { return true; }))
                continue;
            for (size_t i : list) {
                remapByPalette(rig, loader.meshes[i]);
                addSkin(g, loader.meshes, i);
            }
            loader.log("  HzAnim rig '%s' + clip '%s': %zu joints, %zu skinned meshes",
                       rig.name.c_str(), clipPath.c_str(), rig.skeleton.joints.size(),
                       g.skins.size());
            clipDiagnostics(loader, g);
            if (!g.skins.empty()) loader.animGroups.push_back(std::move(g));
        }
        // True means that meshes named this skeleton with a clip, even if none of those clips
        // could be read. The caller then leaves out name pairing for the rig.
        return found > 0;
    }

    // Joints depth first: roots in index order, each joint before its children.
    static std::vector<int32_t> depthFirst(const RendSkel& sk) {
        const size_t n = sk.joints.size();
        std::vector<std::vector<int32_t>> children(n);
        for (size_t j = 0; j < n; ++j) {
            const int32_t p = sk.joints[j].parent;
            // A joint whose parent index lies past the end is neither a child nor a root, so it
            // and its descendants never enter the order. The result is then shorter than the joint
            // list, which namePairing checks.
            if (p >= 0 && size_t(p) < n) children[size_t(p)].push_back(int32_t(j));
        }
        std::vector<int32_t> order;
        std::vector<uint8_t> seen(n, 0);
        std::vector<int32_t> stack;
        for (size_t r = 0; r < n; ++r) {
            if (sk.joints[r].parent >= 0) continue;
            stack.push_back(int32_t(r));
            while (!stack.empty()) {
                const int32_t j = stack.back();
                stack.pop_back();
                if (seen[size_t(j)]) continue;
                seen[size_t(j)] = 1;
                order.push_back(j);
                const auto& c = children[size_t(j)];
                // Pushed in reverse so that the lowest child index is popped first. Parents -1, 0,
                // 0, 1 give the order 0, 1, 3, 2.
                for (auto it = c.rbegin(); it != c.rend(); ++it) stack.push_back(*it);
            }
        }
        return order;
    }

    void namePairing(const Rig& rig) {
        SceneLoader::AnimGroup g;
        g.skeleton = rig.skeleton;
        const int32_t joints = int32_t(rig.skeleton.joints.size());
        bool found = findClip(rig, rig.folder, false, g.clip, [](const RendClip&) { return true; });
        if (!found && !rig.subTargets)
            found = findClip(rig, rig.parent, false, g.clip, [&](const RendClip& c) {
                // The parent folder may hold clips of sibling rigs, so the joint count has to
                // agree with the skeleton. A clip that reports no count is accepted.
                const int32_t n = c.acl ? int32_t(c.aclJoints) : c.joints;
                return n < 1 || n == joints;
            });
        if (!found) {
            loader.log("  HzAnim '%s': %zu joints but no clip", rig.key.c_str(),
                       rig.skeleton.joints.size());
            return;
        }
        const std::vector<int32_t> order = depthFirst(rig.skeleton);
        // An incomplete order can't serve as an index table, and an identity order would change
        // nothing; the depth-first remap below is skipped in both cases.
        const bool complete = order.size() == rig.skeleton.joints.size();
        bool identity = complete;
        for (size_t k = 0; identity && k < order.size(); ++k) identity = order[k] == int32_t(k);
        const bool noRemap = std::getenv("QMB_HZNOREMAP") != nullptr;
        const std::set<uint32_t> hashes(rig.jointHashes.begin(), rig.jointHashes.end());
        for (size_t i = 0; i < loader.meshes.size(); ++i) {
            MeshData& m = loader.meshes[i];
            if (!rigCandidate(m)) continue;
            auto paletteTest = [&] {
                // One joint name hash in common with the skeleton is enough; an empty palette
                // never passes.
                return std::any_of(m.jointPalette.begin(), m.jointPalette.end(),
                                   [&](uint32_t h) { return hashes.count(h) != 0; });
            };
            bool driven;
            // The mesh's own path decides first. Next comes its skeleton reference, where a
            // reference to another skeleton rules the mesh out even if the palettes overlap.
            // Sub-target rigs accept nothing but a path match.
            if (startsWith(m.assetPath, rig.key)) {
                driven = true;
            } else if (rig.idPairing) {
                const std::string sp = skeletonPath(m);
                driven = sp.empty() ? paletteTest() : startsWith(sp, rig.key + ".skel");
            } else {
                driven = !rig.subTargets && paletteTest();
            }
            if (!driven) continue;
            if (!m.jointPalette.empty()) {
                const int mapped = remapByPalette(rig, m);
                if (loader.verbose && !noRemap)
                    loader.log("  [bonemap] '%s' palette %zu slots -> %d mapped by name-hash "
                               "(faithful)",
                               m.name.c_str(), m.jointPalette.size(), mapped);
            } else if (rig.subTargets && !noRemap && complete && !identity) {
                // Without a palette the bytes count joints in depth-first order. With the order 0,
                // 1, 3, 2 a byte of 2 becomes joint 3.
                for (uint8_t& v : m.jointIndices)
                    if (v < order.size()) v = uint8_t(order[v]);
            }
            addSkin(g, loader.meshes, i);
        }
        loader.log("  HzAnim rig '%s': %zu joints, %d frames, %zu skinned meshes",
                   rig.name.c_str(), rig.skeleton.joints.size(), int(g.clip.frames),
                   g.skins.size());
        clipDiagnostics(loader, g);
        if (!g.skins.empty()) loader.animGroups.push_back(std::move(g));
    }
};

}  // namespace

RigReaders defaultRigReaders() { return {parseRendSkel, parseRendClip}; }
RigReaders g_rigReaders = defaultRigReaders();

void pairRigs(const SceneAssets& s, const RigReaders& readers) {
    SceneLoader& loader = s.loader;
    RigPass pass{s, readers, loader, zipio::entryCount(s.archive)};
    for (uint64_t i = 0; i < pass.count; ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(s.archive, i, e)) continue;
        Rig rig;
        size_t at = e.name.find(kSubTargets);
        if (at != std::string::npos) {
            rig.subTargets = true;
        } else if ((at = e.name.find(kSkelLayout)) == std::string::npos) {
            continue;
        }
        rig.folder = e.name.substr(0, at);
        rig.key = std::string(withoutContent(rig.folder));
        // Cut from the folder as stored, "content/" included, because namePairing searches the
        // unstripped member names with it. A folder without a slash gives an empty parent, which
        // lets the clip search cover the whole archive.
        const size_t slash = rig.folder.rfind('/');
        rig.parent = slash == std::string::npos ? std::string() : rig.folder.substr(0, slash + 1);
        const size_t keySlash = rig.key.rfind('/');
        rig.name = keySlash == std::string::npos ? rig.key : rig.key.substr(keySlash + 1);
        rig.idPairing = !rig.subTargets && !std::getenv("QMB_HZNOIDPAIR");
        std::vector<uint8_t> bytes;
        if (!readMember(s.archive, i, bytes) ||
            !readers.skeleton(bytes.data(), bytes.size(), rig.skeleton))
            continue;
        // Palettes store joint names as hashes, so the skeleton's names are hashed with the same
        // function and seed 0 to be comparable.
        for (const RendJoint& j : rig.skeleton.joints)
            rig.jointHashes.push_back(murmur3_x86_32(j.name.data(), j.name.size(), 0));
        if (rig.idPairing && pass.idPairing(rig)) continue;
        pass.namePairing(rig);
    }
    loader.log("  HzAnim: %zu animation groups (multi-rig)", loader.animGroups.size());
    // Marks are collected from all groups first, since a mesh may be claimed by any rig; clearing
    // inside the rig loop would strip meshes that a later skeleton drives.
    std::vector<uint8_t> kept(loader.meshes.size(), 0);
    for (const SceneLoader::AnimGroup& g : loader.animGroups)
        for (const SceneLoader::SkinRec& r : g.skins)
            if (r.mesh >= 0 && size_t(r.mesh) < kept.size()) kept[size_t(r.mesh)] = 1;
    int cleared = 0;
    for (size_t i = 0; i < loader.meshes.size(); ++i) {
        if (kept[i]) continue;
        MeshData& m = loader.meshes[i];
        // Only meshes that carried a skinning flag are counted, but the joint arrays are emptied
        // on every unclaimed mesh.
        if (m.hasSkinData || m.skinned) ++cleared;
        m.hasSkinData = m.skinned = 0;
        m.jointIndices.clear();
        m.jointWeights.clear();
    }
    loader.log("  HzAnim: cleared stray skinned flag on %d non-rig meshes (now static)", cleared);
}
