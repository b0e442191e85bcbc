// Material parameter blocks and scene constants: the bytes of a mesh's set-2 uniform blocks,
// the constant images of a scene's set-0 (scene) and set-1 (light) blocks, and the fetch
// callback that hands them to the constant folder.
//
// Layout the homes' programs bind: set 0 the scene-constant block, set 1 the light block,
// set 2 each mesh's material blocks and textures.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/hsl_scene.h"
#include "core/mesh_data.h"
#include "shadertex/spv_reflect.h"
#include "shadertex/spv_fold.h"

namespace shaderbake {

// Byte sizes of the set-0 scene block and the set-1 light block, the renderer's shared
// buffers and the constant images that variant keys hash.
inline constexpr uint32_t kSceneBlockBytes = 1024;
inline constexpr uint32_t kLightBlockBytes = 2048;

// A scene's constant images. Owned by the caller; `fetchFor` keeps a pointer to it.
struct SceneConstants {
    std::vector<uint8_t> bytes;       // set-0 scene block image, sceneSize bytes
    std::vector<uint8_t> mask;        // as long as `bytes`: 1 constant, 0 changes per frame
    std::vector<uint8_t> lightBytes;  // set-1 light block image, lightSize bytes
};

// Kind of a set-2 uniform block.
enum class Set2 : uint32_t { matParams = 0, skinning = 1, lightProbe = 2, lightBaker = 3, instance = 4, other = 5 };

// A mesh's set-2 uniform block bytes by binding.
using BlockMap = std::map<uint32_t, std::vector<uint8_t>>;

// The kind of the set-2 uniform block `block`, from its lower-cased name, first rule that
// applies: skinning ("skinning", "sbskin", "bonemat", or unnamed at a binding other than 0
// with size 0 in a `skinnedProgram`), matParams ("matparam", or unnamed at binding 0),
// lightProbe ("lightprobe"), lightBaker ("lightbaker"), instance ("instance"), else other.
Set2 set2Kind(const spv::Resource& block, bool skinnedProgram);

// True when a vertex input's name (lower-cased) contains "boneind", "joint" or "indices".
bool skinnedInput(const std::string& name);

// True when any vertex input of `vertex` is a skinned one.
bool skinnedProgram(const spv::Module& vertex);

// The (set, binding) of the fragment module's Block-decorated uniform variables that
// spvspec::detail::scan finds, in result-id order, each pair once; empty when the scan
// fails. `fragment` may be hostile.
std::vector<std::pair<uint32_t, uint32_t>> blockPairs(const std::vector<uint32_t>& fragment);

// The bytes of a mesh's non-skinning set-2 uniform blocks of non-zero size by binding, each
// filled by fillSet2 and cut to its reflected size. `set2` is a program's merged set 2;
// `ambient` as for fillSet2.
BlockMap set2Blocks(const std::vector<spv::Resource>& set2, bool skinnedProgram, const MeshData& mesh,
                    const std::string& programName, const float* ambient);

// Merges the resources of a program's two stages into `sets[0..2]` (three vectors the caller
// passes empty; must not be null): vertex first, then fragment, sets above 2 dropped; a
// binding already present keeps its entry but takes the larger block's size and members.
// Each list ends sorted by binding.
void mergedSets(const spv::Module& vertex, const spv::Module& fragment, std::vector<spv::Resource>* sets);

// Fills a uniform block from the mesh's material parameters (parameter index first, then
// named parameters, then the incidentReflectivityF0 default). `out` must hold at least
// max(block.size, 16) bytes (no alignment needed); that many bytes are zeroed first. Returns
// one flag per member of `block`: true when written from the mesh. Mesh data may be hostile:
// index entries and values that do not fit are skipped.
std::vector<bool> fillBlock(const spv::Resource& block, const MeshData& mesh, uint8_t* out);

// fillBlock, then the program fix-ups and the `OH_MATSET` overrides (read on every call).
// `out` as for fillBlock.
void fillMatParams(const spv::Resource& block, const MeshData& mesh, const std::string& programName, uint8_t* out);

// Fills one set-2 block of kind `kind`. `ambient` points to three floats (the scene's ambient
// colour as used for lighting). `out` as for fillBlock; skinning and other blocks stay zero.
// Reads `OH_MATSET` and `OH_LBSET` on every call.
void fillSet2(const spv::Resource& block, Set2 kind, const MeshData& mesh, const std::string& programName,
              const float* ambient, uint8_t* out);

// The constant images of a scene's set-0 and set-1 blocks over all of `programs` (whose
// stages may be hostile; programs that do not reflect are passed over), for buffers of
// `sceneSize` and `lightSize` bytes. Reads `OH_REVERSEZ` once per process. Thread-safe.
SceneConstants sceneConstants(const std::map<std::string, ShaderProgramSrc>& programs, uint32_t sceneSize,
                              uint32_t lightSize);

// The fetch callback for spvspec::specialize over a program's merged sets (`sets` points to
// three lists, must not be null) and a mesh's set-2 blocks. Sets above 2, missing bindings,
// non-uniform-buffer resources, set-1 item/grid blocks and set-2 bindings absent from
// `blocks` answer false. The callback refers to all three arguments, which must outlive it
// and stay unchanged while it is used.
spvspec::FetchFn fetchFor(const SceneConstants& constants, const std::vector<spv::Resource>* sets,
                          const BlockMap& blocks);

}  // namespace shaderbake
