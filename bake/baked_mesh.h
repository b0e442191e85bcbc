// One mesh of a baked scene: the whole MeshData in a fixed order, its texture sources and
// half-float arrays replaced by positions in the scene's two shared tables.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/bakeio.h"
#include "core/mesh_data.h"

namespace bake {

// Marks "no object" in a texture or half-float reference.
inline constexpr uint32_t kNoRef = 0xFFFFFFFFu;

// Objects a stream refers to by position, each distinct object (by address) once, in the
// order first seen.
template <class T>
struct Table {
    std::unordered_map<const T*, int> positions;
    std::vector<std::shared_ptr<const T>> list;

    // -1 for null; the object's position, appending it when new.
    int ref(const std::shared_ptr<const T>& p) {
        if (!p) return -1;
        auto [it, added] = positions.emplace(p.get(), int(list.size()));
        if (added) list.push_back(p);
        return it->second;
    }
};

using HalfArray = std::vector<uint16_t>;
using TexList = std::vector<std::shared_ptr<const TexSource>>;
using HalfList = std::vector<std::shared_ptr<const HalfArray>>;

// Appends the record of `m` in the newest form. `kept` (may be null) replaces the mesh's own
// index list and index count. Never fails.
void writeMesh(bakeio::Writer& w, const MeshData& m, Table<TexSource>& textures,
               Table<HalfArray>& halves, const std::vector<uint32_t>* kept);

// Reads one record of stream version `version` (2..13) into `m`, which must be
// default-constructed: rows newer than the version keep their defaults. References past a
// table's end give no object. Reports only through the reader's flag; the bytes may be hostile.
void readMesh(bakeio::Reader& r, MeshData& m, const TexList& textures, const HalfList& halves,
              uint32_t version);

}  // namespace bake
