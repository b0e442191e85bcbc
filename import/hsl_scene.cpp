#include "import/hsl_scene.h"

#include <chrono>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "anim/bake/animbake.h"
#include "clay/loader_record.h"
#include "core/ascii.h"
#include "core/scene_fog.h"
#include "core/tex_source.h"
#include "gltf/gltf_home.h"
#include "gltf/model_import.h"
#include "import/ambience.h"
#include "import/apk_manifest.h"
#include "import/scene_loader.h"
#include "import/scene_scan.h"
#include "package/scenezip.h"
#include "shadertex/builtin_programs.h"
#include "walk/simplify.h"

namespace {

constexpr size_t kPackageSuffixLength = 5;  // ".oenv"
constexpr char kClayProgram[] = "builtin/clay.surface/0/shader";
constexpr char kClayCutoutProgram[] = "builtin/clay_cutout.surface/0/shader";
constexpr char kClaySkinnedProgram[] = "builtin/clay_skinned.surface/0/shader";
constexpr char kClaySkinnedCutoutProgram[] = "builtin/clay_skinned_cutout.surface/0/shader";

enum : uint8_t { kNotLoaded = 0, kHsl = 1, kClay = 2, kGltfHome = 3, kModel = 4 };

bool isPackagePath(const std::vector<std::string>& paths) {
    if (paths.size() != 1) return false;
    const std::string& p = paths[0];
    if (p.size() <= kPackageSuffixLength) return false;
    const std::string tail = p.substr(p.size() - kPackageSuffixLength);
    return tail == ".oenv" || tail == ".OENV";
}

std::string fileName(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// The role of an HSL input from its package name, else its file name.
std::string hslRole(const std::string& package, const std::string& file) {
    const bool named = !package.empty();
    const std::string s = asciiLower(named ? package : file);
    if (s.find(named ? ".footprint." : "footprint") != std::string::npos) return "Footprint";
    if (s.find(named ? ".vista." : "vista") != std::string::npos) return "Vista";
    return "Home";
}

// One input's working state; every slot exists before any thread starts.
struct Slot {
    uint8_t kind = kNotLoaded;
    std::unique_ptr<SceneLoader> sceneLoader;
    std::unique_ptr<OpaLoader> opaLoader;
    std::unique_ptr<GltfLoader> gltfLoader;
    std::vector<MeshData> modelMeshes;
    std::string error;
    std::string reason;  // a home loader's first fatal fault, when one knew the input
};

void tryLoaders(const std::string& path, Slot& slot, std::vector<std::string>& sideFiles) {
    if (isModelPath(path)) {
        if (importModel(path, slot.modelMeshes, sideFiles, slot.error)) slot.kind = kModel;
        return;
    }
    if (slot.sceneLoader->load(path)) {
        slot.kind = kHsl;
        return;
    }
    slot.opaLoader = std::make_unique<OpaLoader>();
    if (slot.opaLoader->load(path)) {
        slot.kind = kClay;
        return;
    }
    slot.opaLoader.reset();
    slot.gltfLoader = std::make_unique<GltfLoader>();
    if (slot.gltfLoader->load(path)) {
        slot.kind = kGltfHome;
        return;
    }
    // The glTF loader knows an .ovrscene home better than the HSL loader, which only missed
    // its asset manifest.
    slot.reason =
        !slot.gltfLoader->failure.empty() ? slot.gltfLoader->failure : slot.sceneLoader->failure;
    slot.gltfLoader.reset();
}

// The body of one input's thread. An exception (memory exhausted on a huge input) would end
// the process from a thread: the input counts as not loaded instead.
void loadInput(const std::string& path, Slot& slot, std::vector<std::string>& sideFiles) {
    try {
        tryLoaders(path, slot, sideFiles);
    } catch (const std::exception&) {
        slot.kind = kNotLoaded;
        slot.opaLoader.reset();
        slot.gltfLoader.reset();
    }
}

void appendMesh(HslScene& scene, MeshData&& m, size_t k) {
    scene.meshes.push_back(std::move(m));
    scene.meshSource.push_back(int32_t(k));
}

// Hands a Clay or glTF home's meshes to the scene with their base colour blocks as shared
// texture sources.
void mergeClayLike(HslScene& scene, std::vector<MeshData>& meshes, size_t k, bool clay,
                   const std::string& path) {
    addClayPrograms(scene);
    std::vector<std::shared_ptr<const TexSource>> shared(meshes.size());
    for (size_t i = 0; i < meshes.size(); ++i) {
        MeshData& m = meshes[i];
        if (m.baseColorAstc.empty() || !m.baseColorBlockWidth || !m.baseColorBlockHeight ||
            m.baseColorWidth <= 1)
            continue;
        auto src = std::make_shared<TexSource>();
        src->data = std::move(m.baseColorAstc);
        src->width = m.baseColorWidth;
        src->height = m.baseColorHeight;
        src->blockWidth = m.baseColorBlockWidth;
        src->blockHeight = m.baseColorBlockHeight;
        src->levels = m.baseColorLevels ? m.baseColorLevels : 1;
        src->hdr = 0;
        src->layers = 1;
        shared[i] = std::move(src);
    }
    const bool keepPixels = std::getenv("OH_CLAYDBG") != nullptr;
    for (size_t i = 0; i < meshes.size(); ++i) {
        MeshData& m = meshes[i];
        const int32_t owner = m.baseColorOwner;
        const size_t o = owner >= 0 && size_t(owner) < meshes.size() ? size_t(owner) : i;
        if (shared[o]) {
            m.baseColorSource = shared[o];
        } else if (o != i) {
            if (!m.baseColorSource && meshes[o].baseColorSource)
                m.baseColorSource = meshes[o].baseColorSource;
            else if (m.baseColorPixels.empty())
                m.baseColorPixels = meshes[o].baseColorPixels;
        }
        if (m.baseColorSource && !keepPixels) std::vector<uint8_t>().swap(m.baseColorPixels);
    }
    const size_t count = meshes.size();
    for (MeshData& m : meshes) {
        if (!m.baseColorSource && uint64_t(m.baseColorWidth) * m.baseColorHeight <= 1) {
            const auto& px = m.baseColorPixels;
            const bool four = px.size() >= 4;
            std::fprintf(stderr,
                         "[clay] untextured '%s' (%u verts) colour %u,%u,%u,%u lightmap %d\n",
                         m.name.c_str(), m.vertexCount, four ? px[0] : 0u, four ? px[1] : 0u,
                         four ? px[2] : 0u, four ? px[3] : 0u, m.hasLightmap);
        }
        const bool skinned = !m.bindPositions.empty();
        m.program = skinned ? (m.cutout ? kClaySkinnedCutoutProgram : kClaySkinnedProgram)
                            : (m.cutout ? kClayCutoutProgram : kClayProgram);
        if (m.hasLightmap)
            for (int c = 0; c < 3; ++c) m.colorFactor[c] *= m.lightmapTint[c];
        appendMesh(scene, std::move(m), k);
    }
    std::fprintf(stderr, "[scene] %s home %s: %zu meshes\n", clay ? "Clay" : "glTF .ovrscene",
                 path.c_str(), count);
}

// Appends an HSL loader's usable rig groups, world and meshes; returns the lightmapped count.
size_t mergeHsl(HslScene& scene, SceneLoader& s, size_t k) {
    const int32_t base = int32_t(scene.meshes.size());
    for (SceneLoader::AnimGroup& g : s.animGroups) {
        const RendClip& c = g.clip;
        const bool usable = c.acl || (c.frames > 0 && c.joints > 0 && !c.tracks.empty());
        if (g.skeleton.joints.empty() || !usable || g.skins.empty()) continue;
        HslAnimGroup out;
        out.skeleton = g.skeleton;
        out.clip = g.clip;
        for (const SceneLoader::SkinRec& r : g.skins) out.meshes.push_back(base + r.mesh);
        scene.animGroups.push_back(std::move(out));
    }
    HomeWorld& w = scene.world;
    auto move = [](auto& to, auto& from) {
        to.insert(to.end(), std::make_move_iterator(from.begin()),
                  std::make_move_iterator(from.end()));
        from.clear();
    };
    move(w.spawns, s.world.spawns);
    move(w.seats, s.world.seats);
    move(w.hotspots, s.world.hotspots);
    move(w.colliders, s.world.colliders);
    move(w.wallSpots, s.world.wallSpots);
    if (!w.empty()) w.origin = "meta";
    size_t lit = 0;
    // Room for the whole home first: growing by moves would hold two lists of records at once.
    scene.meshes.reserve(scene.meshes.size() + s.meshes.size());
    scene.meshSource.reserve(scene.meshSource.size() + s.meshes.size());
    for (MeshData& m : s.meshes) {
        if (m.program.find("palmtreefoliage") != std::string::npos) {
            bool flat = true;
            for (float n : m.normals)
                if (n != 0) {
                    flat = false;
                    break;
                }
            if (flat)
                for (size_t i = 2; i < m.indices.size(); i += 3)
                    std::swap(m.indices[i - 1], m.indices[i]);
        }
        if (m.hasLightmap) ++lit;
        appendMesh(scene, std::move(m), k);
    }
    s.meshes.clear();
    return lit;
}

}  // namespace

bool loadHslScene(const std::vector<std::string>& paths, HslScene& scene, std::string& error) {
    if (isPackagePath(paths)) {
        const bool ok = loadOenv(paths[0], scene, error);
        if (ok) simplifyWorldMeshes(scene.world);
        return ok;
    }
    scene = HslScene();
    scene.sources = paths;
    scenezip::Keep pin(paths);
    g_deferTextures.store(1);
    {
        std::lock_guard<std::mutex> lock(g_sceneFogMutex);
        g_sceneFog = SceneFog();
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0 = Clock::now();

    const size_t n = paths.size();
    std::vector<Slot> slots(n);
    scene.sourceFiles.resize(n);
    std::vector<std::thread> threads;
    threads.reserve(n);
    const bool verbose = std::getenv("OH_VERBOSE") != nullptr;
    for (size_t k = 0; k < n; ++k) {
        slots[k].sceneLoader = std::make_unique<SceneLoader>();
        slots[k].sceneLoader->verbose = verbose ? 1 : 0;
        threads.emplace_back(loadInput, std::cref(paths[k]), std::ref(slots[k]),
                             std::ref(scene.sourceFiles[k]));
    }
    for (std::thread& t : threads) t.join();

    for (size_t k = 0; k < n; ++k)
        if (slots[k].kind == kNotLoaded) {
            error = !slots[k].error.empty()
                        ? slots[k].error
                        : "not a loadable home (HSL v203+, Clay .opa, glTF .ovrscene) or model "
                          "(glTF, GLB, FBX, OBJ): " +
                              paths[k];
            // What the loader that knew the input found wrong (the model importer's error
            // already carries its reason).
            if (slots[k].error.empty() && !slots[k].reason.empty()) error += ": " + slots[k].reason;
            return false;
        }

    for (size_t k = 0; k < n; ++k) {
        HslSourceInfo info;
        std::string package, version;
        readManifest(paths[k], package, version);
        const std::string file = fileName(paths[k]);
        info.version = version;
        switch (slots[k].kind) {
        case kModel: {
            const size_t dot = file.rfind('.');
            info.package = file;
            info.format =
                "Model (" + upper(dot == std::string::npos ? file : file.substr(dot + 1)) + ")";
            info.role = "Model";
            break;
        }
        case kHsl:
            info.package = package;
            info.format = "HSL";
            info.role = hslRole(package, file);
            break;
        default:
            info.package = package;
            info.format = slots[k].kind == kClay ? "Clay (.opa)" : "Clay (.ovrscene)";
            info.role = "Home";
            break;
        }
        scene.sourceInfos.push_back(std::move(info));
    }
    const Clock::time_point t1 = Clock::now();

    for (size_t j = 0; j < n; ++j) {
        SceneLoader& own = *slots[j].sceneLoader;
        own.applyLightmapOverrides(own.meshes, nullptr);
        for (size_t k = 0; k < n; ++k)
            if (k != j) own.applyLightmapOverrides(own.meshes, slots[k].sceneLoader.get());
    }

    size_t lightmapped = 0;
    size_t models = 0;
    for (const Slot& slot : slots) models += slot.kind == kModel;
    for (size_t k = 0; k < n; ++k) {
        Slot& slot = slots[k];
        switch (slot.kind) {
        case kModel: {
            addClayPrograms(scene);
            const size_t count = slot.modelMeshes.size();
            for (MeshData& m : slot.modelMeshes) {
                m.program = m.cutout ? kClayCutoutProgram : kClayProgram;
                appendMesh(scene, std::move(m), k);
            }
            slot.modelMeshes.clear();
            std::fprintf(stderr, "[scene] model %s: %zu parts\n", paths[k].c_str(), count);
            break;
        }
        case kClay:
            // GPU skinning only for a home that nothing but models joins.
            if (k == 0 && slot.opaLoader->hasAnimation() && models + 1 == n)
                slot.opaLoader->prepareGpuSkin();
            {
                OpaLoader& o = *slot.opaLoader;
                const uint64_t base = scene.meshes.size();
                mergeClayLike(scene, o.meshes, k, true, paths[k]);
                if (o.hasAnimation()) {
                    // The records count from the loader's first mesh; the scene may hold others
                    // first. The loader's own list is handed over and left empty.
                    o.meshes.clear();
                    for (OpaLoader::AnimRec& r : o.animRecs) r.mesh += base;
                    for (OpaLoader::SkinRec& r : o.skinRecs) r.mesh += base;
                    for (OpaLoader::UVAnimRec& r : o.uvAnimRecs) r.mesh += base;
                    for (OpaLoader::TintRec& r : o.tintRecs) r.mesh += base;
                    for (OpaLoader::VatRec& r : o.vatRecs) r.mesh += base;
                    scene.loopSeconds =
                        o.animMaxFrames < 2 ? 0 : float(o.animMaxFrames) / o.frameRate;
                    animbake::adopt(scene, std::shared_ptr<OpaLoader>(std::move(slot.opaLoader)));
                }
            }
            break;
        case kGltfHome: {
            GltfLoader& g = *slot.gltfLoader;
            const bool animated = g.duration > 0 && (!g.skinned.empty() || !g.nodeAnims.empty());
            const int32_t base = int32_t(scene.meshes.size());
            mergeClayLike(scene, g.meshes, k, false, paths[k]);
            if (animated) {
                // The records count from the loader's first mesh; the scene may hold others first.
                for (GltfLoader::SkinnedRec& r : g.skinned) r.mesh += base;
                for (GltfLoader::NodeAnimRec& r : g.nodeAnims) r.mesh += base;
                scene.loopSeconds = g.duration;
                animbake::adopt(scene, std::shared_ptr<GltfLoader>(std::move(slot.gltfLoader)));
            }
            break;
        }
        case kHsl:
            lightmapped += mergeHsl(scene, *slot.sceneLoader, k);
            scanSceneZip(paths[k], scene);
            break;
        default: break;
        }
    }

    for (size_t k = n; k-- > 0 && scene.ambientOgg.empty();)
        scene.ambientOgg = findAmbientOgg(paths[k], scene.ambientKind, scene.ambientName);

    if (scene.loopSeconds <= 0)
        for (const HslAnimGroup& g : scene.animGroups)
            if (g.clip.frames > 1 && g.clip.rate > 0)
                scene.loopSeconds = std::max(scene.loopSeconds, float(g.clip.frames) / g.clip.rate);

    if (scene.player) {
        scene.animatedMeshes = animbake::findAnimatedMeshes(scene.player, scene.meshes,
                                                            scene.loopSeconds);
        std::fprintf(stderr, "[scene] animation: %.1f s loop, %zu animated meshes\n",
                     double(scene.loopSeconds), scene.animatedMeshes.size());
    }

    const Clock::time_point t2 = Clock::now();
    std::fprintf(
        stderr,
        "[scene] %zu APK(s), %zu meshes (%zu lightmapped), %zu shader programs, ambient %s "
        "(%.3f, %.3f, %.3f); parse %.1fs, lightmaps+shaders %.1fs, %zu animated rigs\n",
        n, scene.meshes.size(), lightmapped, scene.programs.size(),
        scene.ambientFromProbes ? "from env" : "synthesized", scene.ambient[0], scene.ambient[1],
        scene.ambient[2], std::chrono::duration<double>(t1 - t0).count(),
        std::chrono::duration<double>(t2 - t1).count(), scene.animGroups.size());
    if (scene.meshes.empty()) {
        error = "home has no meshes";
        return false;
    }
    simplifyWorldMeshes(scene.world);
    return true;
}
