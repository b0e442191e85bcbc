/*
 * Builds one scene from a list of inputs, which may be HSL, Clay or glTF homes and plain models,
 * or from a single saved package. loadHslScene gives each input a Slot and a thread, which tries
 * the loaders in turn and notes which one succeeded. After all threads have joined, the rest runs
 * on the calling thread in input order: source infos, lightmap overrides, then the merge of each
 * slot by its kind, which moves meshes out of the loaders. Work that needs a loader's own mesh
 * list must therefore come before the merge. Ambient sound, loop length and world simplification
 * follow once everything is merged.
 */
#include "import/hsl_scene.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <thread>

#include "anim/stream/animbake.h"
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
#include "shadertex/astc_decode.h"
#include "shadertex/builtin_programs.h"
#include "walk/simplify.h"

namespace {

constexpr size_t kPackageSuffixLength = 5;  // ".oenv"
// mergeClayLike picks among these four by skinning and cutout. Model parts use only the two
// unskinned ones.
constexpr char kClayProgram[] = "builtin/clay.surface/0/shader";
constexpr char kClayCutoutProgram[] = "builtin/clay_cutout.surface/0/shader";
constexpr char kClaySkinnedProgram[] = "builtin/clay_skinned.surface/0/shader";
constexpr char kClaySkinnedCutoutProgram[] = "builtin/clay_skinned_cutout.surface/0/shader";
constexpr size_t kSampledBytes = 16384;  // the debug average samples about this many bytes

// A slot starts as kNotLoaded and gets another kind only after a loader reported success, so the
// kind also tells which of the slot's members hold data.
enum : uint8_t { kNotLoaded = 0, kHsl = 1, kClay = 2, kGltfHome = 3, kModel = 4 };

bool isPackagePath(const std::vector<std::string>& paths) {
    if (paths.size() != 1) return false;
    const std::string& p = paths[0];
    // The name must be longer than the suffix, so a bare ".oenv" is no package. Only all-lower or
    // all-upper suffixes count; a mixed-case one goes to the loaders.
    if (p.size() <= kPackageSuffixLength) return false;
    const std::string tail = p.substr(p.size() - kPackageSuffixLength);
    return tail == ".oenv" || tail == ".OENV";
}

std::string fileName(const std::string& path) {
    // Both separators are accepted, whatever the platform. Without one the whole path is the name.
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string upper(std::string s) {
    // Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 characters pass
    // through untouched.
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// The role of an HSL input from its package name, else its file name.
std::string hslRole(const std::string& package, const std::string& file) {
    const bool named = !package.empty();
    const std::string s = asciiLower(named ? package : file);
    // In a package name the word must be an inner segment between dots, so a name ending in
    // ".vista" is a Home. In a file name it may stand anywhere. Footprint wins when both words
    // occur.
    if (s.find(named ? ".footprint." : "footprint") != std::string::npos) return "Footprint";
    if (s.find(named ? ".vista." : "vista") != std::string::npos) return "Vista";
    return "Home";
}

// One input's working state; every slot exists before any thread starts.
struct Slot {
    uint8_t kind = kNotLoaded;
    // Created for every input, whatever its kind turns out to be, because the lightmap pass in
    // loadHslScene calls each slot's loader and hands it to the others.
    std::unique_ptr<SceneLoader> sceneLoader;
    std::unique_ptr<OpaLoader> opaLoader;
    std::unique_ptr<GltfLoader> gltfLoader;
    std::vector<MeshData> modelMeshes;
    std::string error;
    std::string reason;  // a home loader's first fatal fault, when one knew the input
};

void tryLoaders(const std::string& path, Slot& slot, std::vector<std::string>& sideFiles) {
    // A model path is settled here: if the import fails, no home loader is tried, and the
    // importer's error is the one reported.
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
    // The failed loader is released before the next one starts, so a large input isn't held by two
    // loaders at once. The slot then has an opaLoader only if its kind is kClay.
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
    // Released only after its failure text has been copied into the slot.
    slot.gltfLoader.reset();
}

// The body of one input's thread. An exception (memory exhausted on a huge input) would end
// the process from a thread: the input counts as not loaded instead.
void loadInput(const std::string& path, Slot& slot, std::vector<std::string>& sideFiles) {
    try {
        tryLoaders(path, slot, sideFiles);
    } catch (const std::exception&) {
        // With the kind reset, loadHslScene fails the whole load. If no loader had set an error
        // yet, the message is the general one with the path.
        slot.kind = kNotLoaded;
        slot.opaLoader.reset();
        slot.gltfLoader.reset();
    }
}

void appendMesh(HslScene& scene, MeshData&& m, size_t k) {
    // Meshes and meshSource stay parallel: entry i of the second is the input that mesh i came
    // from.
    scene.meshes.push_back(std::move(m));
    scene.meshSource.push_back(int32_t(k));
}

// The OH_CLAYDBG line of a mesh without lightmap: the average colour of its pixels (every
// s-th one), and for an all-black image a second decode of its blocks.
void logUnlit(const MeshData& m) {
    const std::vector<uint8_t>& px = m.baseColorPixels;
    // The step comes from the byte count but is applied to pixels. A 1024x1024 RGBA image has
    // 4194304 bytes, so the step is 256 and 4096 pixels, or 16384 bytes, are read. Images under
    // 16384 bytes are read whole, since the division would give a step of zero.
    const size_t step = px.size() > kSampledBytes - 1 ? px.size() / kSampledBytes : 1;
    const size_t pixels = px.size() / 4;
    double sum[3] = {0, 0, 0};
    for (size_t p = 0; p < pixels; p += step)
        for (int c = 0; c < 3; ++c) sum[c] += px[4 * p + c];
    // At least 1, so an image without pixels logs zeros instead of dividing by zero.
    const double d = double(std::max<size_t>(1, pixels / step));
    std::fprintf(stderr,
                 "[clay] no lightmap: '%s' tex %ux%u avg %.0f,%.0f,%.0f blend %d iblLit %d\n",
                 m.name.c_str(), m.baseColorWidth, m.baseColorHeight, sum[0] / d, sum[1] / d,
                 sum[2] / d, m.blend, m.iblLit);
    if (sum[0] != 0 || sum[1] != 0 || sum[2] != 0) return;
    // This counts every byte, alpha included, so an opaque black image still shows a quarter of
    // its bytes as non-zero, while a buffer that was never filled shows none.
    const size_t nonZero = size_t(std::count_if(px.begin(), px.end(), [](uint8_t b) { return b; }));
    std::vector<uint8_t> again;
    const std::vector<uint8_t>& src = m.baseColorAstc;
    // The size is tested before it is narrowed to 32 bits; a larger buffer would otherwise be
    // decoded with a truncated length.
    const bool decoded =
        !src.empty() && src.size() <= UINT32_MAX &&
        astc::decodeASTC(src.data(), uint32_t(src.size()), m.baseColorWidth, m.baseColorHeight,
                         m.baseColorBlockWidth, m.baseColorBlockHeight, again, false, 0);
    const size_t againNonZero =
        decoded ? size_t(std::count_if(again.begin(), again.end(), [](uint8_t b) { return b; }))
                : 0;
    std::fprintf(stderr,
                 "[clay]   texRGBA %zu bytes, %zu non-zero; src %zu bytes (%ux%u blocks) "
                 "re-decode %s, %zu non-zero\n",
                 px.size(), nonZero, src.size(), m.baseColorBlockWidth, m.baseColorBlockHeight,
                 decoded ? "ok" : "failed", againNonZero);
}

// Hands a Clay or glTF home's meshes to the scene with their base colour blocks as shared
// texture sources.
void mergeClayLike(HslScene& scene, std::vector<MeshData>& meshes, size_t k, bool clay,
                   const std::string& path) {
    addClayPrograms(scene);
    // All sources are built before any mesh is linked, because a mesh may name an owner that comes
    // later in the list.
    std::vector<std::shared_ptr<const TexSource>> shared(meshes.size());
    for (size_t i = 0; i < meshes.size(); ++i) {
        MeshData& m = meshes[i];
        // Without blocks, with a zero block size or at a width of one pixel there is nothing worth
        // sharing; such a mesh keeps its decoded pixels.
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
        // An owner index out of range, such as -1, means that the mesh owns its texture itself.
        const size_t o = owner >= 0 && size_t(owner) < meshes.size() ? size_t(owner) : i;
        if (shared[o]) {
            m.baseColorSource = shared[o];
        } else if (o != i) {
            // The owner has no blocks of its own to share. A source it already holds is passed on;
            // otherwise its pixels are copied, but only into a mesh that has none.
            if (!m.baseColorSource && meshes[o].baseColorSource)
                m.baseColorSource = meshes[o].baseColorSource;
            else if (m.baseColorPixels.empty())
                m.baseColorPixels = meshes[o].baseColorPixels;
        }
        // Swapping with an empty vector gives the memory back, which clear() would not. The pixels
        // stay when the debug output needs them.
        if (m.baseColorSource && !keepPixels) std::vector<uint8_t>().swap(m.baseColorPixels);
    }
    const size_t count = meshes.size();
    for (MeshData& m : meshes) {
        // The product is taken in 64 bits so that large sizes can't wrap round to a small number.
        // A picture of at most one pixel counts as a plain colour.
        if (!m.baseColorSource && uint64_t(m.baseColorWidth) * m.baseColorHeight <= 1) {
            const auto& px = m.baseColorPixels;
            const bool four = px.size() >= 4;
            std::fprintf(stderr,
                         "[clay] untextured '%s' (%u verts) colour %u,%u,%u,%u lightmap %d\n",
                         m.name.c_str(), m.vertexCount, four ? px[0] : 0u, four ? px[1] : 0u,
                         four ? px[2] : 0u, four ? px[3] : 0u, m.hasLightmap);
        }
        // Bind positions mark a skinned mesh. For a Clay home, loadHslScene therefore calls
        // prepareGpuSkin before this merge.
        const bool skinned = !m.bindPositions.empty();
        m.program = skinned ? (m.cutout ? kClaySkinnedCutoutProgram : kClaySkinnedProgram)
                            : (m.cutout ? kClayCutoutProgram : kClayProgram);
        // The Clay programs draw `color`: the material's factor, the lightmap's tint multiplied
        // into its red, green and blue.
        std::copy(std::begin(m.colorFactor), std::end(m.colorFactor), m.color);
        if (m.hasLightmap)
            for (int c = 0; c < 3; ++c) m.color[c] = m.lightmapTint[c] * m.colorFactor[c];
        // Has to come before appendMesh, which moves the mesh away.
        if (!m.hasLightmap && keepPixels) logUnlit(m);
        appendMesh(scene, std::move(m), k);
    }
    std::fprintf(stderr, "[scene] %s home %s: %zu meshes\n", clay ? "Clay" : "glTF .ovrscene",
                 path.c_str(), count);
}

// Appends an HSL loader's usable rig groups, world and meshes; returns the lightmapped count.
size_t mergeHsl(HslScene& scene, SceneLoader& s, size_t k) {
    // Read before any mesh is added. Rig groups count meshes within their own loader, so with 120
    // meshes already in the scene, mesh 7 of this home becomes 127.
    const int32_t base = int32_t(scene.meshes.size());
    for (SceneLoader::AnimGroup& g : s.animGroups) {
        const RendClip& c = g.clip;
        // A clip is playable either in compressed form or as plain tracks with at least one frame
        // and one joint. Groups without a playable clip are dropped, but their meshes are still
        // appended below.
        const bool usable = c.acl || (c.frames > 0 && c.joints > 0 && !c.tracks.empty());
        if (g.skeleton.joints.empty() || !usable || g.skins.empty()) continue;
        HslAnimGroup out;
        out.skeleton = g.skeleton;
        out.clip = g.clip;
        for (const SceneLoader::SkinRec& r : g.skins) out.meshes.push_back(base + r.mesh);
        scene.animGroups.push_back(std::move(out));
    }
    HomeWorld& w = scene.world;
    // Appends by moving, so entries from earlier inputs stay in front, and empties the source
    // list.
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
    for (MeshData& m : s.meshes) {
        // Foliage whose normals are all zero, or missing, has its triangles turned round. A single
        // non-zero component is enough to leave the mesh alone.
        if (m.program.find("palmtreefoliage") != std::string::npos) {
            bool flat = true;
            for (float n : m.normals)
                if (n != 0) {
                    flat = false;
                    break;
                }
            // Swapping the last two corners reverses the winding: 0, 1, 2 becomes 0, 2, 1.
            // Starting at 2 leaves an incomplete last triangle untouched.
            if (flat)
                for (size_t i = 2; i < m.indices.size(); i += 3)
                    std::swap(m.indices[i - 1], m.indices[i]);
        }
        if (m.hasLightmap) ++lit;
    }
    // The first home's list becomes the scene's whole; a later one is moved in after room for
    // it is made (growing by moves would hold two lists of records at once).
    scene.meshSource.insert(scene.meshSource.end(), s.meshes.size(), int32_t(k));
    if (scene.meshes.empty()) {
        scene.meshes = std::move(s.meshes);
    } else {
        scene.meshes.reserve(scene.meshes.size() + s.meshes.size());
        std::move(s.meshes.begin(), s.meshes.end(), std::back_inserter(scene.meshes));
    }
    s.meshes.clear();
    return lit;
}

}  // namespace

// Returns false with `error` set when an input can't be loaded or no mesh results; the scene may
// then be partly filled and should not be used. A single package path skips the threads and the
// merge.
bool loadHslScene(const std::vector<std::string>& paths, HslScene& scene, std::string& error) {
    if (isPackagePath(paths)) {
        const bool ok = loadOenv(paths[0], scene, error);
        if (ok) simplifyWorldMeshes(scene.world);
        return ok;
    }
    scene = HslScene();
    scene.sources = paths;
    // Lives until the function returns, so it spans the loader threads as well as the later
    // manifest, scan and ambient sound calls on the same paths.
    scenezip::Keep pin(paths);
    g_deferTextures.store(1);
    {
        // The fog is global state shared between loads; without the reset, a home that sets none
        // would show the fog of the previous one.
        std::lock_guard<std::mutex> lock(g_sceneFogMutex);
        g_sceneFog = SceneFog();
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0 = Clock::now();

    const size_t n = paths.size();
    // Sized once and never resized: the threads hold references to these slots and to the entries
    // of sourceFiles, which growing either vector would leave dangling.
    std::vector<Slot> slots(n);
    scene.sourceFiles.resize(n);
    std::vector<std::thread> threads;
    threads.reserve(n);
    const bool verbose = std::getenv("OH_VERBOSE") != nullptr;
    for (size_t k = 0; k < n; ++k) {
        slots[k].sceneLoader = std::make_unique<SceneLoader>();
        slots[k].sceneLoader->verbose = verbose ? 1 : 0;
        // std::thread copies its arguments, so the reference wrappers are needed for the results
        // to land in this slot.
        threads.emplace_back(loadInput, std::cref(paths[k]), std::ref(slots[k]),
                             std::ref(scene.sourceFiles[k]));
    }
    for (std::thread& t : threads) t.join();

    // One failed input fails the whole load, and the first one in input order supplies the
    // message, regardless of which thread ended first.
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
            // "chair.glb" gives "Model (GLB)"; a name without a dot is shown whole in capitals.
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

    // Each loader's meshes are first treated on their own, then against every other input's
    // loader. This must run before the merge, which empties the loaders' mesh lists.
    for (size_t j = 0; j < n; ++j) {
        SceneLoader& own = *slots[j].sceneLoader;
        own.applyLightmapOverrides(own.meshes, nullptr);
        for (size_t k = 0; k < n; ++k)
            if (k != j) own.applyLightmapOverrides(own.meshes, slots[k].sceneLoader.get());
    }

    size_t lightmapped = 0;
    size_t models = 0;
    // With a home first and two models, 2 + 1 equals 3 inputs and the home may animate. With two
    // homes and a model, 1 + 1 is not 3, so neither does.
    for (const Slot& slot : slots) models += slot.kind == kModel;
    for (size_t k = 0; k < n; ++k) {
        Slot& slot = slots[k];
        // The loader animation of a Clay or glTF home: input 0, every other input a model.
        const bool sole = k == 0 && models + 1 == n;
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
        case kClay: {
            // Only a home that nothing but models joins keeps its animation: GPU skinning, the
            // player and the loop length.
            OpaLoader& o = *slot.opaLoader;
            const bool animates = sole && o.hasAnimation();
            if (animates) o.prepareGpuSkin();
            mergeClayLike(scene, o.meshes, k, true, paths[k]);
            if (animates) {
                o.meshes.clear();  // handed over to the scene
                // 90 frames at 30 per second make a loop of 3 seconds; fewer than two frames make
                // no loop.
                scene.loopSeconds = o.animMaxFrames < 2 ? 0 : float(o.animMaxFrames) / o.frameRate;
                // Ownership passes from the slot to the shared pointer, so everything needed from
                // the loader through the slot is read before this line.
                animbake::adopt(scene, std::shared_ptr<OpaLoader>(std::move(slot.opaLoader)));
            }
            break;
        }
        case kGltfHome: {
            GltfLoader& g = *slot.gltfLoader;
            const bool animates =
                sole && g.duration > 0 && (!g.skinned.empty() || !g.nodeAnims.empty());
            mergeClayLike(scene, g.meshes, k, false, paths[k]);
            if (animates) {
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
        // Only input 0 can be sole, so at this point the scene holds just that home's meshes and
        // the models that follow are not searched.
        if (sole && scene.player) {
            scene.animatedMeshes =
                animbake::findAnimatedMeshes(scene.player, scene.meshes, scene.loopSeconds);
            std::fprintf(stderr, "[scene] animation: %.1f s loop, %zu animated meshes\n",
                         double(scene.loopSeconds), scene.animatedMeshes.size());
        }
    }

    // Searches from the last input to the first and stops at the first sound found, so a later
    // input's ambience takes precedence over an earlier one's.
    for (size_t k = n; k-- > 0 && scene.ambientOgg.empty();)
        scene.ambientOgg = findAmbientOgg(paths[k], scene.ambientKind, scene.ambientName);

    // Rig clips set the loop only if no loader animation did. The longest clip wins: 120 and 90
    // frames at 30 per second give 4 seconds. Testing the rate also avoids a division by zero.
    if (scene.loopSeconds <= 0)
        for (const HslAnimGroup& g : scene.animGroups)
            if (g.clip.frames > 1 && g.clip.rate > 0)
                scene.loopSeconds = std::max(scene.loopSeconds, float(g.clip.frames) / g.clip.rate);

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
    // Runs once, after the worlds of all inputs have been joined, and not on the failure paths.
    simplifyWorldMeshes(scene.world);
    return true;
}
