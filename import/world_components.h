// The world components of an HSL home's HSTF documents: spawn points, seats, hotspots, wall
// spots and colliders, appended to the loader's world under the document's placement.
#pragma once

#include <string_view>

#include "import/hstf.h"
#include "import/scene_assets.h"

// Reads one HSTF document (outside text; one that does not parse adds nothing, silently),
// patched with the placement's deltas, and appends its world records to `s.loader.world`.
// `placement` is the document's column-major world matrix. Mesh colliders load their geometry
// through the archive; one that does not load, or spans more than 200 m, is dropped.
void collectWorldComponents(const SceneAssets& s, std::string_view text, const HstfDeltas& deltas,
                            const float placement[16]);
// The same over a document already parsed and patched for this placement (`view`, whose
// entities array exists), with the view's index when the caller has made it.
void collectWorldComponents(const SceneAssets& s, const HstfView& view, const float placement[16]);
void collectWorldComponents(const SceneAssets& s, const HstfView& view, const HstfIndex& index,
                            const float placement[16]);

// Whether a component of this class gives a world record (spawn point, seat, hotspot, wall
// spot or collider).
bool hstfWorldClass(std::string_view cls);
