// One loaded environment and the records it holds by value.
//
// Plain value records with implicit special members. A loader fills one scene and hands
// it over by move. Copies share texture sources, half-float arrays, the walk grid and the
// compressed clip handles; the animation callables hold shared pointers to the loader
// that animates the meshes, so a copy drives the same loader.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/anim_handle.h"
#include "core/home_world.h"
#include "core/mesh_data.h"

struct ShaderProgramSrc {
    struct Variant {
        uint64_t key = 0;  // hash of the material parameter block bytes
        std::vector<uint32_t> fragment;
        std::vector<uint32_t> alphaOnlyFragment;
    };

    std::string name;
    std::vector<uint32_t> vertex;    // SPIR-V words
    std::vector<uint32_t> fragment;  // SPIR-V words
    uint8_t prepared = 0;            // the two derived stages below may be used as they are
    std::vector<uint32_t> invariantVertex;
    std::vector<uint32_t> alphaOnlyFragment;
    std::vector<Variant> variants;
};

struct HslSourceInfo {
    std::string package;
    std::string version;
    std::string format;  // "HSL", "Clay (.opa)", "Clay (.ovrscene)", "Model (EXT)"
    std::string role;    // "Home", "Vista", "Footprint", "Model"
};

struct RendJoint {
    float translation[3] = {0, 0, 0};
    float rotation[4] = {1, 0, 0, 0};  // quaternion w, x, y, z (the rig's own order)
    float scale = 1;
    int32_t parent = -1;  // -1 for a root
    std::string name;
};

struct RendSkel {
    std::vector<RendJoint> joints;
    std::vector<float> bind;         // 16 a joint
    std::vector<float> inverseBind;  // 16 a joint
};

struct RendClip {
    int32_t joints = 0;   // joints covered by `tracks`
    uint32_t frames = 0;  // frames in `tracks`
    float rate = 24;      // frames per second
    std::vector<float> tracks;       // 4 floats a joint a frame, frame after frame
    std::vector<float> extraTracks;  // same layout; carried, never sampled
    std::shared_ptr<HzAclClip> acl;  // compressed form; copies share it, hzAclDestroy frees it
    uint32_t aclJoints = 0;
};

struct HslAnimGroup {
    RendSkel skeleton;
    RendClip clip;
    std::vector<int32_t> meshes;  // indices into HslScene::meshes
};

struct HslScene {
    std::vector<std::string> sources;  // input paths; the first names the home
    std::vector<MeshData> meshes;
    std::vector<int32_t> meshSource;  // per mesh: index into `sources`
    std::vector<HslAnimGroup> animGroups;
    std::map<std::string, ShaderProgramSrc> programs;
    float ambient[3] = {0.95f, 0.9f, 0.83f};
    uint8_t ambientFromProbes = 0;
    std::function<void(float, std::vector<MeshData>&)> player;
    std::function<void(std::vector<uint8_t>&)> saver;
    std::vector<int32_t> animatedMeshes;  // ascending
    float loopSeconds = 0;
    std::vector<uint8_t> ambientOgg;  // one complete Ogg file
    std::string ambientKind;          // "Ogg loop" or "FMOD bank"
    std::string ambientName;
    std::vector<HslSourceInfo> sourceInfos;
    std::vector<std::vector<std::string>> sourceFiles;  // per input, the side files read
    std::string packagePath;
    std::string packageEdits;
    HomeWorld world;
};
