// The scene side of HSTF documents: drawable entities with their meshes, materials, overrides
// and skybox references, the scene fog, and the walk of a home's template hierarchy that
// places every drawable entity in world space.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "import/hstf.h"
#include "import/scene_assets.h"

// Appends one record per drawable entity of the HSTF text (outside input) to `out`, entities
// in id order, after patching the document with `deltas` (may be null). Fog components write
// g_sceneFog under its mutex. The first skybox component without a skybox mesh fills
// `skyReflection` (may be null) while its ingestion id is 0. A malformed text or id ends the
// parse quietly, keeping the records appended before; `verbose` writes "[HSTF] " lines.
void parseHstf(std::string_view text, std::vector<DrawableEntity>& out, bool verbose,
               const HstfDeltas* deltas, AssetKey* skyReflection);
// The same over a document already parsed and patched for this placement, with the view's
// index when the caller has made it.
void parseHstf(const HstfView& view, std::vector<DrawableEntity>& out, bool verbose,
               AssetKey* skyReflection);
void parseHstf(const HstfView& view, const HstfIndex& index, std::vector<DrawableEntity>& out,
               bool verbose, AssetKey* skyReflection);

// Most drawable records one load collects, and most template expansions it starts.
inline constexpr size_t kHstfEntityCap = 200000;
inline constexpr uint64_t kHstfInstanceCap = 100000;
// Nesting budget of the top document (the top document included).
inline constexpr int kHstfTopDepth = 6;
// Most bytes of HSTF text one load parses: each document is parsed once, however often it
// is placed, and the documents together stay within this.
inline constexpr size_t kHstfParsedBytesCap = size_t(256) << 20;

// The expansion of one home's HSTF hierarchy: documents read through the archive, drawable
// records placed in world space, world components collected per document. One load, one thread.
struct HstfWalk {
    const SceneAssets& assets;
    std::vector<DrawableEntity> entities;  // in walk order
    std::set<std::string> active;          // documents on the current chain
    std::set<std::string> expanded;        // documents expanded at least once
    uint64_t instances = 0;
    bool capLogged = false;
    AssetKey skyReflection;
    // Each document, read at its first placement and shared by every later one (null: missing,
    // over the byte cap or malformed). Documents stay unpatched: deltas patch a view. Texts
    // above `residentBytes` are kept streamed (HstfDoc).
    std::map<std::string, std::unique_ptr<HstfDoc>> docs;
    size_t residentBytes = kHstfResidentBytes;
    // A document placed again without deltas reads the same every time: its index, and its
    // drawable records unless it writes scene-wide state (fog, the scene's reflection), are
    // made at its second placement and copied at the later ones.
    struct Reuse {
        HstfIndex index;
        bool records = false;  // `drawn` holds the records
        std::vector<DrawableEntity> drawn;
    };
    std::map<std::string, std::unique_ptr<Reuse>> reused;
    size_t parses = 0;       // documents parsed (each at most once)
    size_t bytesParsed = 0;  // their bytes, within kHstfParsedBytesCap
    std::string problem;     // the first reason a document or placement was left out

    explicit HstfWalk(const SceneAssets& s) : assets(s) {}
    // Expands the document at archive path `path` (depth budget, placement of its parent as a
    // transform and as a matrix, deltas from its placement, instance-name prefix).
    void walk(const std::string& path, int depth, const Transform& parent,
              const float parentMatrix[16], const HstfDeltas& deltas, const std::string& prefix);
    // The document at `path`, read and parsed on first use; null when it cannot be read or
    // parsed, or when it would take the parsed bytes past the cap.
    const HstfDoc* document(const std::string& path);
    // Keeps `why` as `problem` when none was kept yet.
    void note(const std::string& why);
};

// `v` turned by the unit quaternion `q` (x, y, z, w).
void rotateByQuaternion(const float q[4], const float v[3], float out[3]);
// parent ∘ child: the child's transform placed under its parent's.
Transform composeTransform(const Transform& parent, const Transform& child);
