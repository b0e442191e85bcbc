// The synthetic scene of the variant-bake tests, and the variant key computed from block
// bytes that the test lays out itself.
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/hash_mat.h"
#include "shadertex/builtin_programs.h"
#include "shadertex/material_blocks.h"
#include "shadertex/shader_bake.h"
#include "shadertex/spv_reflect.h"
#include "shadertex/tests/spv_test_util.h"

namespace baketest {

const std::string kMain = "test/bake.surface/0/shader";
const std::string kNoFold = "test/nofold.surface/0/shader";
const std::string kClay = "builtin/clay.surface/0/shader";

inline std::map<std::string, ShaderProgramSrc> programs() {
    HslScene scene;
    addClayPrograms(scene);
    auto& main = scene.programs[kMain];
    main.name = kMain;
    main.vertex = spvtest::testModule("bake.vert");
    main.fragment = spvtest::testModule("bake.frag");
    auto& nofold = scene.programs[kNoFold];
    nofold.name = kNoFold;
    nofold.vertex = spvtest::testModule("bake.vert");
    nofold.fragment = spvtest::testModule("bake_nofold.frag");
    return scene.programs;
}

inline void addParam(MeshData& m, const std::string& key, const void* data, uint32_t size) {
    ParamRef r;
    r.hash = murmur3_x86_32(key.data(), key.size(), 0);
    r.offset = uint32_t(m.paramBytes.size());
    r.size = size;
    m.paramBytes.insert(m.paramBytes.end(), static_cast<const uint8_t*>(data),
                        static_cast<const uint8_t*>(data) + size);
    m.paramIndex.push_back(r);
}

// A mesh of the main program: baseColor and useFog through the parameter index,
// roughness 0.25 as a named parameter.
inline MeshData material(int32_t useFog) {
    MeshData m;
    m.program = kMain;
    const float base[4] = {1, 0, 0, 1};
    addParam(m, "matParams.baseColor", base, 16);
    addParam(m, "matParams.useFog", &useFog, 4);
    m.namedParams.push_back({"matParams.roughness", {0.25f, 0, 0, 0}});
    return m;
}

inline MeshData nofoldMesh() {
    MeshData m;
    m.program = kNoFold;
    m.namedParams.push_back({"matParams.roughness", {0.5f, 0, 0, 0}});
    return m;
}

inline std::vector<MeshData> meshes() {
    std::vector<MeshData> list = {material(1), material(1), material(2), nofoldMesh(), nofoldMesh()};
    MeshData clay;
    clay.program = kClay;
    list.push_back(clay);
    MeshData missing;
    missing.program = "nowhere/none.surface/0/shader";
    list.push_back(missing);
    return list;
}

inline std::string programOf(const MeshData& m) { return m.program; }

// The set-2 block bytes of `material(useFog)` as the main program lays them out, with the
// light-probe block filled from `probeAmbient`.
inline shaderbake::BlockMap mainBlocks(int32_t useFog, const float* probeAmbient) {
    shaderbake::BlockMap b;
    std::vector<uint8_t> mat(24, 0);
    const float base[4] = {1, 0, 0, 1};
    const float roughness = 0.25f;
    std::memcpy(mat.data(), base, 16);
    std::memcpy(mat.data() + 16, &roughness, 4);
    std::memcpy(mat.data() + 20, &useFog, 4);
    b[0] = mat;
    std::vector<uint8_t> probe(16);
    const float v[4] = {probeAmbient[0] * 3.5449f, probeAmbient[1] * 3.5449f, probeAmbient[2] * 3.5449f, 1.0f};
    std::memcpy(probe.data(), v, 16);
    b[1] = probe;
    return b;  // the skinning block (binding 3) has no entry
}

// The variant key for `blocks` under `mode`, with scene constants of 1024 and 2048 bytes.
inline uint64_t keyFor(const std::map<std::string, ShaderProgramSrc>& progs, const std::string& name,
                       const shaderbake::BlockMap& blocks, int32_t mode) {
    const auto constants = shaderbake::sceneConstants(progs, 1024, 2048);
    const ShaderProgramSrc& p = progs.at(name);
    spv::Module v, f;
    if (!spv::reflect(p.vertex, v) || !spv::reflect(p.fragment, f)) return 0;
    std::vector<spv::Resource> sets[3];
    shaderbake::mergedSets(v, f, sets);
    spvspec::detail::Module m;
    spvspec::detail::scan(p.fragment, m);
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (const auto& [id, ptr] : m.pointers)
        if (seen.insert({ptr.set, ptr.binding}).second) pairs.push_back({ptr.set, ptr.binding});
    return shaderbake::variantKey(mode, pairs, shaderbake::fetchFor(constants, sets, blocks));
}

}  // namespace baketest
