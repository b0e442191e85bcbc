// The HSL home loader's pipeline: scene archive, asset manifest, shell configuration, HSTF
// hierarchy, one mesh per drawable entity, unclaimed mesh files, spawn markers and the report.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/ascii.h"
#include "import/asmh.h"
#include "import/hsl_rigs.h"
#include "import/hsl_tables.h"
#include "import/hsl_textures.h"
#include "import/hstf_scene.h"
#include "import/matl.h"
#include "import/rendmesh.h"
#include "import/scene_assets.h"
#include "import/scene_loader.h"
#include "import/shell_config.h"
#include "package/scenezip.h"
#include "package/zip_io.h"
#include "package/zipsafety.h"

namespace {

constexpr char kRule[] = "========================================";
constexpr char kManifestPath[] = "assets.manifest";
constexpr char kShellConfigPath[] = "configs/shellconfig.jsonc";
constexpr char kContentPrefix[] = "content/";
// The size less one leaves out the terminating null, so the length is 8, the characters of
// "content/" alone.
constexpr size_t kContentPrefixLength = sizeof kContentPrefix - 1;
constexpr uint64_t kListedMembers = 50;
constexpr size_t kReportedSkips = 50;
constexpr size_t kProbeListed = 30;
constexpr float kProbeMargin = 0.5f;
// The matrix the hierarchy walk starts from, so the top document itself adds no placement.
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Legacy anti-cull vertices: 6 triangles of 3 vertices far outside the scene.
constexpr size_t kAntiCullVertices = 18;
// Both limits sit one value below what the 18 vertices need. 212 bytes are 53 floats and 18
// positions take 54, so a mesh must exceed 212. In the same way 68 bytes are 17 indices, one short
// of 18.
constexpr size_t kAntiCullMinPositionBytes = 212;
constexpr size_t kAntiCullMinIndexBytes = 68;
constexpr float kAntiCullReach = 100000;
// Much smaller than the one-unit steps between a far triangle's corners, yet wider than the
// rounding of a float near 100000, which is below 0.01.
constexpr float kAntiCullTolerance = 0.25f;

// Spawn marker cone: apex ahead of the ring, ring of 6 around the raised spawn point.
constexpr float kMarkerLift = 0.12f;
// The apex lies this far along +Z from the spawn point, while the ring stays in the plane of the
// point's own Z.
constexpr float kMarkerReach = 0.55f;
constexpr float kMarkerRadius = 0.16f;
constexpr int kMarkerRing = 6;
// A full turn in radians, divided among the ring's vertices.
constexpr float kMarkerTurn = 6.28319f;
// These values go into a mesh's overlay field, where 0 stands for an ordinary mesh, so the three
// must stay distinct and non-zero.
constexpr int32_t kMarkerOverlay = 4;
constexpr int32_t kNavmeshOverlay = 1;
constexpr int32_t kCollisionOverlay = 2;

// The match is case-sensitive. Callers that want to ignore case lower the text first with
// asciiLower and pass a lower-case part.
bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// A name without a slash comes back whole, and one that ends in a slash gives an empty string.
std::string lastSegment(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The colour of a mesh drawn without a texture when the home has no materials.
constexpr uint32_t kUntexturedColour = 15 | 15 << 8 | 25 << 16;
// Applied after the colour has been multiplied by its alpha, and clamped to kByteMax afterwards,
// so bright texels saturate instead of wrapping round.
constexpr uint32_t kPremultiplyBoost = 3;
constexpr uint32_t kByteMax = 255;

// The colour is packed with red in the low byte, then green, then blue; bits 24 to 31 are ignored.
// kUntexturedColour therefore unpacks to R=15, G=15, B=25. Earlier pixels are replaced by a single
// opaque texel, and the size is set with them so that the two agree.
void solidColour(MeshData& m, uint32_t c) {
    m.baseColorPixels = {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), 255};
    m.baseColorWidth = m.baseColorHeight = 1;
    m.hasBaseColor = 1;
}

// The colour is derived from the mesh's name, so the name must be set before this call.
void nameColour(MeshData& m) { solidColour(m, fallbackColorFor(m.name)); }

// A dump file name from an entity name (outside input): no separators or control bytes, so the
// file stays in the working directory.
std::string safeFileStem(const std::string& name) {
    std::string out = name;
    // The cast to uint8_t matters where char is signed: bytes of 0x80 and above, as in UTF-8
    // names, would otherwise be negative, compare below 0x20 and be replaced.
    for (char& c : out)
        if (c == '/' || c == '\\' || c == ':' || uint8_t(c) < 0x20 || c == 0x7f) c = '_';
    return out;
}

bool writeWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // The result is kept rather than returned at once, so that the file is closed after a short
    // write too. fclose can itself report a failure, because buffered bytes may reach the disk
    // only then, and so it counts towards success.
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// Drops the 18 trailing anti-cull vertices of an old cooked skinned mesh when they are there.
void stripAntiCull(const SceneLoader& loader, MeshData& m) {
    // The vertices are recognised by position and by index before anything is changed, so each
    // early return leaves the mesh exactly as it was parsed.
    const size_t n = m.positions.size() / 3;
    if (m.positions.size() * sizeof(float) <= kAntiCullMinPositionBytes ||
        m.indices.size() * sizeof(uint32_t) <= kAntiCullMinIndexBytes || n < kAntiCullVertices)
        return;
    static constexpr float kRefs[6][3] = {{kAntiCullReach, 0, 0}, {-kAntiCullReach, 0, 0},
                                          {0, kAntiCullReach, 0}, {0, -kAntiCullReach, 0},
                                          {0, 0, kAntiCullReach}, {0, 0, -kAntiCullReach}};
    // Each far triangle has one corner at its reference point, one a unit along X and one a unit
    // along Y. For the first triangle these are (100000,0,0), (100001,0,0) and (100000,1,0).
    static constexpr float kSteps[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const size_t first = n - kAntiCullVertices;
    for (size_t g = 0; g < 6; ++g)
        for (size_t v = 0; v < 3; ++v)
            for (size_t a = 0; a < 3; ++a) {
                // Group g, corner v and axis a select one float in the tail. With 100 vertices,
                // first is 82, so group 1, corner 2 is vertex 87 and its X is float 261.
                const float p = m.positions[3 * (first + 3 * g + v) + a];
                if (std::fabs(p - (kRefs[g][a] + kSteps[v][a])) > kAntiCullTolerance) return;
            }
    // The last 18 indices must also name the last 18 vertices in plain ascending order, 82 to 99
    // for a mesh of 100. Without this test, cutting both tails could drop triangles that belong to
    // the visible mesh.
    const size_t ni = m.indices.size();
    if (ni < kAntiCullVertices) return;
    for (size_t k = 0; k < kAntiCullVertices; ++k)
        if (m.indices[ni - kAntiCullVertices + k] != first + k) return;
    // An attribute is shortened when it holds exactly one record for each old vertex. One that is
    // absent or has another length is left as it is, since its tail could not be matched to the
    // removed vertices.
    auto cut = [&](auto& v, size_t per) {
        if (v.size() == n * per) v.resize(first * per);
    };
    cut(m.positions, 3);
    cut(m.uv0, 2);
    cut(m.lightmapUv, 2);
    cut(m.uv2, 2);
    cut(m.uv3, 2);
    cut(m.normals, 3);
    cut(m.tangents, 4);
    cut(m.colors, 4);
    // Measured before the joint arrays are cut, because the test compares them with the old vertex
    // count n.
    const bool weighted = m.jointWeights.size() == n * 4 && m.jointIndices.size() == n * 4;
    cut(m.jointIndices, 4);
    cut(m.jointWeights, 4);
    m.indices.resize(ni - kAntiCullVertices);
    // The palette is trimmed to the highest joint that a remaining vertex uses with a non-zero
    // weight. If that joint is 11, used becomes 12 and entries 0 to 11 stay. Trimming only the end
    // keeps the joint indices valid without renumbering.
    if (weighted) {
        uint32_t used = 0;
        for (size_t i = 0; i < m.jointIndices.size(); ++i)
            if (m.jointWeights[i]) used = std::max<uint32_t>(used, uint32_t(m.jointIndices[i]) + 1);
        if (used < m.jointPalette.size()) m.jointPalette.resize(used);
    }
    loader.log("  [RECOOK] stripped 18 legacy +/-100 km anti-cull vertices from '%s'",
               m.name.c_str());
}

// Run after a mesh is parsed. When the archive has no skeleton, or the mesh has no joint indices,
// its influences are dropped and it is drawn as a static mesh. The hasSkinData flag set here also
// decides whether stripAntiCull is tried on an entity's mesh.
void keepJoints(MeshData& m, bool envHasSkeleton) {
    if (!envHasSkeleton || m.jointIndices.empty()) {
        m.jointIndices.clear();
        m.jointWeights.clear();
        m.hasSkinData = 0;
        return;
    }
    m.hasSkinData = 1;
}

// Step 12: the spawn points of the first "home_spawn_points" text, as facing-cone markers.
void addSpawnMarkers(SceneLoader& loader, zipio::Reader& archive) {
    std::vector<uint8_t> bytes;
    const uint64_t count = zipio::entryCount(archive);
    bool found = false;
    // The search ends at the first matching entry that can be read. An entry that matches but
    // fails to read leaves found false, so a later match still gets its turn.
    for (uint64_t i = 0; i < count && !found; ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(archive, i, e) || !contains(e.name, "home_spawn_points")) continue;
        std::string error;
        found = zipio::readToMemory(archive, i, bytes,
                                    hslcook::zipsafety::kSceneReadLimits.maxEntryBytes, error);
    }
    if (!found) return;
    // The view borrows the memory of bytes, which must stay unchanged while the text is searched.
    // Names and tags are copied out into strings.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The key stops inside the value, so it matches "Spawn Point", "Spawn Point 2" and also the
    // group object called "Spawn Points", which is passed over below.
    static constexpr std::string_view kNameKey = "\"name\":\"Spawn Point";
    static constexpr std::string_view kTagsKey = "\"tags\":[\"";
    size_t at = 0;
    while ((at = text.find(kNameKey, at)) != std::string_view::npos) {
        // Steps back over the part of the name that the key already matched, so the stored name is
        // complete. The key has 19 characters and "Spawn Point" has 11, so the name starts 8
        // characters after the match.
        const size_t start = at + kNameKey.size() - std::string_view("Spawn Point").size();
        const size_t close = text.find('"', start);
        if (close == std::string_view::npos) break;
        SceneLoader::SpawnPt sp;
        sp.name = std::string(text.substr(start, close - start));
        // Resuming just past the closing quote guarantees progress even when the object is skipped
        // or has no rotation.
        size_t next = close + 1;
        if (sp.name != "Spawn Points") {
            const size_t tags = text.find(kTagsKey, close);
            if (tags != std::string_view::npos) {
                const size_t t0 = tags + kTagsKey.size();
                const size_t t1 = text.find('"', t0);
                if (t1 != std::string_view::npos) sp.tag = std::string(text.substr(t0, t1 - t0));
            }
            const size_t pos = text.find("\"localPosition\"", close);
            if (pos != std::string_view::npos) {
                sp.position[0] = jsonNumberAfterFrom(text, pos, "x");
                sp.position[1] = jsonNumberAfterFrom(text, pos, "y");
                sp.position[2] = jsonNumberAfterFrom(text, pos, "z");
            }
            const size_t rot = text.find("\"localRotation\"", close);
            if (rot != std::string_view::npos) {
                sp.rotation[0] = jsonNumberAfterFrom(text, rot, "x");
                sp.rotation[1] = jsonNumberAfterFrom(text, rot, "y");
                sp.rotation[2] = jsonNumberAfterFrom(text, rot, "z");
                // Moves the resume point on to the end of the rotation key when that lies further
                // ahead, so the text already consumed for this point is not scanned again.
                next = std::max(next, rot + std::string_view("localRotation").size() - 1);
            }
            loader.spawnPoints.push_back(std::move(sp));
        }
        at = next;
    }
    for (SceneLoader::SpawnPt& sp : loader.spawnPoints) {
        MeshData m;
        m.name = sp.name;
        const float x = sp.position[0], y = sp.position[1], z = sp.position[2];
        // Vertex 0 is the apex. The spawn position is written straight into the vertices rather
        // than into the mesh's translation.
        m.positions = {x, y + kMarkerLift, z + kMarkerReach};
        for (int i = 0; i < kMarkerRing; ++i) {
            // The ring's vertices are 60 degrees apart. Vertex 2 has i = 1 and t of about 1.047,
            // which puts it about 0.08 along X and 0.139 above the ring's centre.
            const float t = float(i) * kMarkerTurn / kMarkerRing;
            m.positions.insert(m.positions.end(),
                               {x + kMarkerRadius * std::cos(t),
                                y + kMarkerLift + kMarkerRadius * std::sin(t), z});
        }
        // One coordinate pair for each of the 7 vertices. They all point at the middle of the
        // texture, which suffices because it is a single white texel.
        m.uv0.assign(2 * (kMarkerRing + 1), 0.5f);
        // The first six triangles join the apex to neighbouring ring vertices, the last of them
        // closing the ring from 6 back to 1. The other four fan out from vertex 1 to close the
        // base. Together they make 10 triangles, or 30 indices.
        m.indices = {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5, 0, 5, 6,
                     0, 6, 1, 1, 2, 3, 1, 3, 4, 1, 4, 5, 1, 5, 6};
        m.vertexCount = kMarkerRing + 1;
        m.indexCount = uint32_t(m.indices.size());
        m.baseColorPixels = {255, 255, 255, 255};
        m.baseColorWidth = m.baseColorHeight = 1;
        m.blend = 1;
        m.overlay = kMarkerOverlay;
        m.doubleSided = 1;
        // Taken before the push, when the list's size is the index the marker is about to get. An
        // index stays right when the vector moves its storage, but inserting or removing a mesh
        // ahead of it would break the link.
        sp.marker = int32_t(loader.meshes.size());
        loader.meshes.push_back(std::move(m));
    }
    loader.log("  Spawn points: %zu facing-cone markers", loader.spawnPoints.size());
}

// QMB_PROBE: the meshes whose placed XZ bounds hold the point, lowest first.
void probeListing(const SceneLoader& loader, const char* value) {
    // The value is two numbers such as "1.5,-2". A coordinate that does not parse keeps its 0, so
    // a malformed value probes on an axis or at the origin.
    float px = 0, pz = 0;
    std::sscanf(value, "%f,%f", &px, &pz);
    struct Hit {
        float minY;
        const MeshData* mesh;
    };
    // The hits point into loader.meshes, which is constant here, so the pointers hold until the
    // listing ends.
    std::vector<Hit> hits;
    for (const MeshData& m : loader.meshes) {
        if (m.positions.size() < 3) continue;
        float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        for (size_t i = 0; i + 2 < m.positions.size(); i += 3) {
            // Each vertex is scaled, then rotated, then translated. The bounds come from the
            // placed vertices and not from a rotated box, which would be looser.
            const float s[3] = {m.positions[i] * m.scale[0], m.positions[i + 1] * m.scale[1],
                                m.positions[i + 2] * m.scale[2]};
            float r[3];
            rotateByQuaternion(m.rotation, s, r);
            for (int a = 0; a < 3; ++a) {
                const float p = r[a] + m.translation[a];
                lo[a] = std::min(lo[a], p);
                hi[a] = std::max(hi[a], p);
            }
        }
        // The margin widens the bounds on each side, so a mesh spanning X from 2 to 3 is still
        // listed for a point at 1.5 or 3.5. Height is not tested, which is why the list is ordered
        // by it.
        if (px >= lo[0] - kProbeMargin && px <= hi[0] + kProbeMargin &&
            pz >= lo[2] - kProbeMargin && pz <= hi[2] + kProbeMargin)
            hits.push_back({lo[1], &m});
    }
    // A stable sort keeps meshes of equal height in load order, so the listing is repeatable.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const Hit& a, const Hit& b) { return a.minY < b.minY; });
    std::fprintf(stderr,
                 "[PROBE] %zu meshes whose world XZ-AABB contains (%.1f,%.1f) [sorted by minY]:\n",
                 hits.size(), px, pz);
    for (size_t i = 0; i < hits.size() && i < kProbeListed; ++i)
        std::fprintf(stderr, "  minY=%6.1f blend=%d ovl=%d  %-44.44s  %s\n", hits[i].minY,
                     hits[i].mesh->blend, hits[i].mesh->overlay, hits[i].mesh->name.c_str(),
                     hits[i].mesh->program.c_str());
}

void loadReport(SceneLoader& loader) {
    // Sorting has to come first, because unique removes only neighbouring equal entries. The list
    // loses its load order and stays in this form in the loader.
    std::sort(loader.skipped.begin(), loader.skipped.end());
    loader.skipped.erase(std::unique(loader.skipped.begin(), loader.skipped.end()),
                         loader.skipped.end());
    const size_t n = loader.skipped.size();
    std::fprintf(stderr,
                 "[LOAD REPORT] %zu meshes loaded; %zu distinct skipped/undecoded element(s)%s\n",
                 loader.meshes.size(), n, n ? ":" : "  (all decoded)");
    for (size_t i = 0; i < n && i < kReportedSkips; ++i)
        std::fprintf(stderr, "   - %s\n", loader.skipped[i].c_str());
    if (n > kReportedSkips) std::fprintf(stderr, "   ... (%zu more)\n", n - kReportedSkips);
}

// The one pass of a load, holding what every step shares.
struct Pipeline {
    // This and the path are references, so the loader and the caller's string must outlive the
    // pipeline.
    SceneLoader& loader;
    const std::string& apkPath;
    zipio::Reader archive;
    AssetManifest manifest;
    StreamedTextures streamed;
    // Members are initialised in declaration order, so this must stay below the archive, manifest
    // and streamed textures it is built from. All three are still empty at that point and are
    // filled by later steps.
    SceneAssets assets{loader, archive, manifest, streamed};
    // Set by indexArchive for the whole home and read by keepJoints for each mesh, so the index
    // must be complete before the first mesh is parsed.
    bool envHasSkeleton = false;
    bool allEntitiesNoMat = false;
    // Mesh paths as the manifest gives them, recorded by buildEntityMesh and consulted by
    // addUnclaimedMeshes. A path is entered even when its mesh is then skipped.
    std::set<std::string> claimed;
    int loaded = 0;
    int failed = 0;
    std::vector<DrawableEntity> entities;
    AssetKey sceneReflection;
    HslTextures textures{assets};
    std::vector<MatEntry> fallbackMats;
    std::vector<UnrefTex> unrefTextures;
    // The two cursors carry over from one mesh to the next, so successive untextured meshes move
    // through the fallback lists instead of all starting at the same entry.
    size_t fallbackCursor = 0;
    size_t unrefCursor = 0;

    Pipeline(SceneLoader& l, const std::string& apk) : loader(l), apkPath(apk) {}
    // The functions that return bool end the load when they give false. The later ones depend on
    // the earlier: lookups need the manifest, the walk needs the top document's path, and meshes
    // need the entities.
    bool openArchive();
    void indexArchive();
    bool readManifest();
    bool findTopDocument(std::string& path);
    bool walkHierarchy(const std::string& path);
    void buildEntityMesh(size_t i, DrawableEntity& e);
    void addUnclaimedMeshes();
    void fallbackTexture(MeshData& m);
};

bool Pipeline::openArchive() {
    loader.log("%s", kRule);
    loader.log("QMB Scene Loader — libshell.so pipeline");
    loader.log("APK: %s", apkPath.c_str());
    loader.log("%s", kRule);
    scenezip::Bytes bytes = scenezip::get(apkPath);
    if (!bytes) {
        loader.log("FATAL: no readable assets/scene.zip in %s", apkPath.c_str());
        return false;
    }
    loader.log("scene.zip: %zu bytes", bytes->size());
    std::string error;
    if (!zipio::openShared(archive, bytes, error)) {
        loader.log("FATAL: Cannot open scene.zip in memory");
        loader.log("  szip error: %s", error.c_str());
        return loader.fail("assets/scene.zip does not open: %s", error.c_str());
    }
    // The archive's limits are checked as a whole before the first entry is read, so an archive
    // beyond them is refused early and no later step starts on it.
    if (!zipread::validateArchive(archive, hslcook::zipsafety::kSceneReadLimits, &error)) {
        loader.log("FATAL: Unsafe or oversized scene.zip: %s", error.c_str());
        return loader.fail("unsafe or oversized assets/scene.zip: %s", error.c_str());
    }
    return true;
}

void Pipeline::indexArchive() {
    const uint64_t count = zipio::entryCount(archive);
    if (loader.verbose) loader.log("Scene.zip contents (%u files):", unsigned(count));
    // The loop visits the whole archive whatever the listing cap, because a skeleton may lie
    // beyond the entries that are logged.
    for (uint64_t i = 0; i < count; ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(archive, i, e)) continue;
        if (loader.verbose && i < kListedMembers) loader.log("  [%3d] %s", int(i), e.name.c_str());
        // One matching entry name anywhere turns skinning on for the entire home. The names are
        // only compared, and no skeleton is read here.
        if (contains(e.name, "hzanim_skel") || contains(e.name, "__skel") ||
            contains(e.name, ".skel/skeleton"))
            envHasSkeleton = true;
    }
    if (loader.verbose && count > kListedMembers)
        loader.log("  ... (%u more files)", unsigned(count - kListedMembers));
    loader.log("envHasSkeleton=%d (skinning %s)", envHasSkeleton ? 1 : 0,
               envHasSkeleton ? "ENABLED" : "disabled — all meshes static");
    // Must be in place before the first texture is loaded, since the asset helpers receive this
    // collection through assets.
    streamed = collectStreamedTextures(archive);
    if (!streamed.empty())
        loader.log("  %zu streamed textures: loading their full-resolution levels",
                   streamed.size());
}

bool Pipeline::readManifest() {
    loader.log("Step 1: Parsing ASMH manifest...");
    const std::vector<uint8_t> bytes = readSceneAsset(assets, kManifestPath);
    if (bytes.empty()) {
        loader.log("FATAL: ASMH manifest not found");
        return loader.fail("no asset manifest (%s)", kManifestPath);
    }
    // A manifest shorter than four bytes shows spaces in the log for the missing characters
    // instead of reading past its end.
    auto at = [&](size_t i) { return i < bytes.size() ? char(bytes[i]) : ' '; };
    loader.log("  ASMH size: %zu bytes, magic: '%c%c%c%c'", bytes.size(), at(0), at(1), at(2),
               at(3));
    if (!parseAsmh(bytes.data(), bytes.size(), manifest)) {
        loader.log("FATAL: ASMH parse returned no entries");
        return loader.fail("malformed asset manifest: no entries read");
    }
    loader.log("  Registered %zu asset map entries (includes pkg=0 fallbacks)", manifest.size());
    // The listing leaves out keys whose package is 0, although the count logged above includes
    // them, so it can be shorter than that count.
    if (loader.verbose)
        for (const auto& [key, path] : manifest)
            if (key.packageOrRemoteId != 0)
                loader.log("    ing=%016" PRIX64 " tgt=%08X -> %s", key.ingestionId, key.targetId,
                           path.c_str());
    return true;
}

// Reads the shell configuration for the key of the first world and turns the key into an archive
// path through the manifest. The path is written only on success, so a caller must not use it
// after false.
bool Pipeline::findTopDocument(std::string& path) {
    loader.log("Step 2: Reading shellconfig...");
    const std::vector<uint8_t> bytes = readSceneAsset(assets, kShellConfigPath);
    if (bytes.empty()) {
        loader.log("FATAL: shellconfig.jsonc not found");
        return loader.fail("no shell configuration (%s)", kShellConfigPath);
    }
    loader.log("  shellconfig: %zu bytes", bytes.size());
    AssetKey key;
    switch (readFirstWorldAssetId(bytes.data(), bytes.size(), key)) {
    case ShellConfigResult::kMissingKey:
        loader.log("FATAL: shellconfig missing firstWorldAssetId");
        return loader.fail("the shell configuration names no firstWorldAssetId");
    case ShellConfigResult::kBadIds:
        loader.log("FATAL: Failed to parse firstWorldAssetId values");
        return loader.fail(
            "the shell configuration's firstWorldAssetId ids are not decimal strings");
    case ShellConfigResult::kOk: break;
    }
    loader.log("  firstWorldAssetId: pkg=%016" PRIX64 " ing=%016" PRIX64 " tgt=%08X",
               key.packageOrRemoteId, key.ingestionId, key.targetId);
    const std::optional<std::string> found = assetPathFor(assets, key);
    if (!found) {
        loader.log("FATAL: firstWorldAssetId not in manifest: pkg=%016" PRIX64 " ing=%016" PRIX64
                   " tgt=%08X",
                   key.packageOrRemoteId, key.ingestionId, key.targetId);
        return loader.fail("the first world (ing=%016" PRIX64
                           " tgt=%08X) is not in the asset manifest",
                           key.ingestionId, key.targetId);
    }
    path = *found;
    loader.log("  space.hstf path: %s", path.c_str());
    loader.log("Step 3: Loading HSTF hierarchy recursively from: %s", path.c_str());
    return true;
}

bool Pipeline::walkHierarchy(const std::string& path) {
    HstfWalk walk(assets);
    // The walk starts at the top depth with a default transform, the identity matrix, no deltas
    // and an empty parent path.
    walk.walk(path, kHstfTopDepth, Transform(), kIdentity, HstfDeltas(), std::string());
    // Only the entity list is moved out. The walk object must live on, because its problem text is
    // read further down when no entity was found.
    entities = std::move(walk.entities);
    sceneReflection = walk.skyReflection;

    HomeWorld& w = loader.world;
    w.origin = w.empty() ? "" : "meta";
    loader.log("  World: %zu spawns, %zu seats, %zu hotspots, %zu colliders, %zu wall spots",
               w.spawns.size(), w.seats.size(), w.hotspots.size(), w.colliders.size(),
               w.wallSpots.size());

    // Template duplicates: an empty-transform copy of an entity placed for real elsewhere.
    std::unordered_set<std::string> placedNames;
    // The names are gathered in a pass of their own because a placed entity may come after its
    // empty copy in the list. Only entities that have a mesh count.
    for (const DrawableEntity& e : entities)
        if (e.mesh.ingestionId != 0 && !e.emptyTransform) placedNames.insert(e.name);
    const size_t before = entities.size();
    // An entity goes only if its transform is empty, it has a mesh, and a placed entity shares its
    // name. Of two called "Lamp", one placed and one empty, the empty one is dropped; if both are
    // empty, both stay.
    std::erase_if(entities, [&](const DrawableEntity& e) {
        if (!e.emptyTransform || e.mesh.ingestionId == 0 || !placedNames.count(e.name))
            return false;
        // A copy with an animator component is kept even when a placed namesake exists.
        for (const EnvComponent& c : e.components)
            if (contains(c.shortName, "Animator")) return false;
        return true;
    });
    if (entities.size() != before)
        loader.log(
            "  dropped %zu empty-transform template duplicate(s) at origin (real-placed "
            "namesake exists)",
            before - entities.size());
    loader.log("  Total drawable entities from HSTF hierarchy: %zu", entities.size());
    if (entities.empty()) {
        loader.log("FATAL: No drawable entities found in HSTF hierarchy");
        // The walk's first left-out document tells why (a parse fault, a cap).
        return walk.problem.empty() ? loader.fail("no drawable entities in the HSTF hierarchy")
                                    : loader.fail("no drawable entities in the HSTF hierarchy (%s)",
                                                  walk.problem.c_str());
    }
    // A single entity with a material list makes this false for the whole home. It decides which
    // fallback lists are gathered and which branch fallbackTexture takes.
    allEntitiesNoMat = std::none_of(entities.begin(), entities.end(),
                                    [](const DrawableEntity& e) { return !e.materials.empty(); });
    return true;
}

// A mesh none of whose materials bound: the next decoded fallback material when the home has
// no materials, else the next unreferenced texture when asked for, else a plain colour.
void Pipeline::fallbackTexture(MeshData& m) {
    if (allEntitiesNoMat) {
        const size_t n = fallbackMats.size();
        const size_t start = fallbackCursor;
        // The cursor moves one place for each call, however many undecoded entries the loop skips.
        // With three materials and a start of 1, an undecoded entry 1 gives entry 2, and the next
        // call starts at 2. The test also avoids a remainder by zero when the list is empty.
        if (n) fallbackCursor = (fallbackCursor + 1) % n;
        for (size_t k = 0; k < n; ++k) {
            const size_t at = (start + k) % n;
            const MatEntry& f = fallbackMats[at];
            if (!f.decoded) continue;
            m.baseColorPixels = f.pixels;
            m.baseColorWidth = f.width;
            m.baseColorHeight = f.height;
            m.hasBaseColor = 1;
            m.blend = f.blend;
            loader.log("  Fallback mat[%zu] -> tex %ux%u blend=%d", at, f.width, f.height,
                       f.blend);
            return;
        }
    } else if (std::getenv("OH_UNREF_TEX") && !unrefTextures.empty()) {
        const size_t k = unrefCursor % unrefTextures.size();
        unrefCursor = (unrefCursor + 1) % unrefTextures.size();
        const UnrefTex& u = unrefTextures[k];
        m.baseColorPixels = u.pixels;
        m.baseColorWidth = u.width;
        m.baseColorHeight = u.height;
        m.hasBaseColor = 1;
        // The texture is the next in turn and was not chosen for this mesh, so the mesh's name
        // alone decides whether it is drawn as an additive effect.
        const std::string n = asciiLower(m.name);
        const bool vfx = contains(n, "vfx") || contains(n, "sunray") ||
                         contains(n, "surfacewave") || contains(n, "_sun") ||
                         contains(n, "godray") || contains(n, "caustic");
        if (vfx) {
            m.blend = m.additive = 1;
            // Colour is multiplied by alpha, divided by 255 in whole numbers, then boosted and
            // clamped. A channel of 100 with alpha 128 gives 50 and then 150; 200 with alpha 255
            // gives 600 and is held at 255. Alpha itself is unchanged.
            for (size_t i = 0; i + 3 < m.baseColorPixels.size(); i += 4)
                for (size_t c = 0; c < 3; ++c) {
                    const uint32_t v = kPremultiplyBoost *
                                       (uint32_t(m.baseColorPixels[i + c]) *
                                        m.baseColorPixels[i + 3] / kByteMax);
                    m.baseColorPixels[i + c] = uint8_t(std::min(v, kByteMax));
                }
        }
        loader.log("  UnrefTex[%zu] -> %ux%u (%s)", k, u.width, u.height,
                   vfx ? "VFX additive premult x3" : "skybox/env opaque");
        return;
    }
    // Reached when no fallback texture was taken. A home without materials gets a colour derived
    // from the mesh's name; a home with materials on some entity gets the fixed dark colour.
    solidColour(m, allEntitiesNoMat ? fallbackColorFor(m.name) : kUntexturedColour);
    loader.log("  No texture — fallback color R=%u G=%u B=%u", m.baseColorPixels[0],
               m.baseColorPixels[1], m.baseColorPixels[2]);
}

// Makes at most one mesh from an entity. A mesh that is not in the manifest, is empty or does not
// parse counts as failed, while a physics duplicate or gizmo counts neither as loaded nor as
// failed. The entity's components are moved out, so the caller must not rely on them afterwards.
void Pipeline::buildEntityMesh(size_t i, DrawableEntity& e) {
    loader.log("%s", kRule);
    loader.log("Entity[%zu] '%s'", i, e.name.c_str());
    const std::optional<std::string> found = assetPathFor(assets, e.mesh);
    if (!found) {
        char text[64];
        std::snprintf(text, sizeof text, "ing=%016" PRIX64 " tgt=%08X", e.mesh.ingestionId,
                      e.mesh.targetId);
        loader.skipped.push_back(std::string("mesh not in manifest: ") + text);
        loader.log("  SKIP: mesh not in manifest (%s)", text);
        ++failed;
        return;
    }
    const std::string& path = *found;
    loader.log("  Mesh: %s", path.c_str());
    // Claimed before any later exit, so a mesh that is deliberately skipped or cannot be read is
    // not picked up again by addUnclaimedMeshes and placed at the origin.
    claimed.insert(path);
    // Lower-cased once for the classification below, whose search words are all in lower case.
    const std::string p = asciiLower(path), n = asciiLower(e.name);
    const bool physics = contains(p, "__phys_");
    const bool navmesh = contains(p, "navmesh") || contains(n, "navmesh");
    const bool collision =
        contains(p, "_col_mesh") || contains(n, "_col") || contains(n, "collision");
    const bool gizmo = contains(n, "placement") || contains(n, "hotspot") || contains(n, "icon");
    // Navmesh is tested before collision, so a mesh matching both gets the navmesh overlay.
    // Overlay meshes are still loaded in full; only the physics and gizmo classes leave early.
    int32_t overlay = 0;
    if (!physics) {
        if (navmesh) {
            overlay = kNavmeshOverlay;
            loader.log("  OVERLAY (navmesh, editable): %s", e.name.c_str());
        } else if (collision) {
            overlay = kCollisionOverlay;
            loader.log("  OVERLAY (collision, editable): %s", e.name.c_str());
        }
    }
    if (physics || gizmo) {
        if (gizmo) loader.skipped.push_back("NOT RENDERED — classified UI/gizmo: " + e.name);
        loader.log("  SKIP: non-visual (phys-duplicate / UI gizmo)");
        return;
    }
    const std::vector<uint8_t> bytes = readSceneAsset(assets, path);
    if (bytes.empty()) {
        loader.log("  SKIP: mesh data empty");
        ++failed;
        return;
    }
    MeshData m;
    m.name = e.name;
    m.sourceId = e.parentPath;
    m.components = std::move(e.components);  // the entity is released after its mesh
    m.assetPath = path;
    // The transform is stored beside the vertices and not applied to them, so positions stay in
    // the mesh's own space. The world matrix is copied as well, with a flag that tells whether the
    // entity had one.
    std::copy(std::begin(e.transform.position), std::end(e.transform.position), m.translation);
    std::copy(std::begin(e.transform.rotation), std::end(e.transform.rotation), m.rotation);
    std::copy(std::begin(e.transform.scale), std::end(e.transform.scale), m.scale);
    std::copy(std::begin(e.worldMatrix), std::end(e.worldMatrix), m.placement);
    m.usePlacement = e.hasWorldMatrix;
    std::copy(std::begin(e.instanceParams), std::end(e.instanceParams), m.instanceParams);
    for (const MatOverride& o : e.overrides) {
        m.namedParams.emplace_back(
            o.name, std::array<float, 4>{o.value[0], o.value[1], o.value[2], o.value[3]});
        // Both spellings are needed because the search is case-sensitive. When several overrides
        // match, the last one sets the colour. An alpha of 0 or less becomes 1, so a tint given
        // without alpha does not turn the mesh transparent.
        if (contains(o.name, "tint") || contains(o.name, "Tint")) {
            for (int c = 0; c < 3; ++c) m.colorFactor[c] = o.value[c];
            m.colorFactor[3] = o.value[3] > 0 ? o.value[3] : 1;
        }
    }
    m.overlay = overlay;
    if (std::getenv("QMB_SKYIBL")) m.iblLit = 1;

    if (std::getenv("QMB_ANIMPAIRDBG"))
        for (const EnvComponent& c : m.components)
            if (c.shortName == "AnimatorPlatformComponent") {
                std::fprintf(stderr, "[ANIMPAIR] mesh '%s' AnimatorPlatformComponent:\n",
                             m.name.c_str());
                for (const auto& [field, value] : c.fields)
                    std::fprintf(stderr, "    %s = %s\n", field.c_str(), value.c_str());
            }
    if (const char* dump = std::getenv("QMB_DUMPMESH"); dump && contains(m.name, dump)) {
        const std::string file = "_" + safeFileStem(m.name) + ".rendmesh";
        if (writeWhole(file, bytes))
            loader.log("  DUMPMESH wrote %zu bytes -> %s", bytes.size(), file.c_str());
    }
    if (!parseRendMesh(bytes.data(), bytes.size(), m.positions, m.uv0, m.indices, &m.jointIndices,
                       &m.jointWeights, m.name.c_str(), &m.lightmapUv, &m.jointPalette, &m.colors,
                       &m.uv2, &m.uv3, &m.normals, &m.tangents)) {
        loader.skipped.push_back("RENDMESH parse failed: " + path);
        loader.log("  SKIP: RENDMESH parse failed");
        ++failed;
        return;
    }
    // The order matters: joints are settled first because stripping is tried on skinned meshes
    // alone, and the vertex and index counts are taken last so that they describe the stripped
    // arrays.
    keepJoints(m, envHasSkeleton);
    if (m.hasSkinData) stripAntiCull(loader, m);
    m.vertexCount = uint32_t(m.positions.size() / 3);
    m.indexCount = uint32_t(m.indices.size());
    loader.log("  RENDMESH: %u verts, %u idx (%u tris)", m.vertexCount, m.indexCount,
               m.indexCount / 3);
    if (m.vertexCount && loader.verbose) {
        float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        for (size_t v = 0; v + 2 < m.positions.size(); v += 3)
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], m.positions[v + a]);
                hi[a] = std::max(hi[a], m.positions[v + a]);
            }
        loader.log(
            "  Bounds: X[%.2f..%.2f] Y[%.2f..%.2f] Z[%.2f..%.2f] | pos=(%.2f,%.2f,%.2f) "
            "rot=(%.2f,%.2f,%.2f,%.2f) scl=(%.2f,%.2f,%.2f) name=%s",
            lo[0], hi[0], lo[1], hi[1], lo[2], hi[2], m.translation[0], m.translation[1],
            m.translation[2], m.rotation[0], m.rotation[1], m.rotation[2], m.rotation[3],
            m.scale[0], m.scale[1], m.scale[2], m.name.c_str());
    }
    m.sky = e.isSkybox;
    // Remembers that the sky already has its texture, so that the fallback at the end does not
    // overwrite it when no material binds.
    bool skyBound = false;
    if (e.isSkybox) {
        if (e.skyColorTexture.ingestionId != 0 && textures.loadBaseTexture(e.skyColorTexture, m)) {
            skyBound = true;
            loader.log("  [skybox] '%s' colorTexture bound (%ux%u)", m.name.c_str(),
                       m.baseColorWidth, m.baseColorHeight);
        } else {
            loader.log("  [skybox] '%s' has skyboxMesh but no colorTexture", m.name.c_str());
        }
        if (e.skyReflectionMap.ingestionId != 0)
            loadSkyboxReflection(assets, e.skyReflectionMap, m);
    }
    bool bound = false;
    // Materials are tried in the entity's order and the first one that applies ends the loop. One
    // that is missing, empty or malformed is passed over, so a later material can still dress the
    // mesh.
    for (const AssetKey& key : e.materials) {
        const std::optional<std::string> mat = assetPathFor(assets, key);
        if (!mat) {
            loader.log("  Material not in manifest: ing=%016" PRIX64 " tgt=%08X", key.ingestionId,
                       key.targetId);
            continue;
        }
        loader.log("  Material: %s", mat->c_str());
        // Rewritten for each material found in the manifest, so in the end it reflects the last
        // one tried, which is the bound one when binding succeeded.
        m.reservedFlag = contains(*mat, "_tiled") ? 1 : 0;
        const std::vector<uint8_t> matBytes = readSceneAsset(assets, *mat);
        if (matBytes.empty()) {
            loader.skipped.push_back("material data empty: " + *mat);
            loader.log("  Material data empty");
            continue;
        }
        MatlmatlInfo info;
        if (!parseMatlmatl(matBytes.data(), matBytes.size(), info)) {
            loader.skipped.push_back("MATLMATL parse failed: " + *mat);
            loader.log("  MATLMATL parse failed");
            continue;
        }
        loader.log("  Shader: ing=%016" PRIX64 "  Tex: ing=%016" PRIX64, info.shaderKey.ingestionId,
                   info.mainTextureKey.ingestionId);
        if (std::getenv("QMB_DUMPMAT2") &&
            (contains(m.name, "BowlA") || contains(m.name, "SculptureA"))) {
            const std::string file = std::string("_mat_") +
                                     (contains(m.name, "BowlA") ? "bowla" : "sculpturea") + ".bin";
            if (writeWhole(file, matBytes))
                loader.log("  MATDUMP %s -> %s (%zu bytes) texIngs=%zu", m.name.c_str(),
                           file.c_str(), matBytes.size(), info.textureIds.size());
        }
        if (applyMaterial(textures, info, m)) {
            bound = true;
            break;
        }
    }
    if (!bound && !skyBound) fallbackTexture(m);
    // The mesh is moved into the list, so anything that needs its fields has to come before this
    // line.
    loader.meshes.push_back(std::move(m));
    ++loaded;
}

// Runs once the entity meshes are done, because it relies on the complete set of claimed paths.
// What it adds has no entity, and so no transform, components or materials.
void Pipeline::addUnclaimedMeshes() {
    loader.log("%s", kRule);
    loader.log("Step 6: Scanning for unclaimed mesh sub-targets...");
    const uint64_t count = zipio::entryCount(archive);
    for (uint64_t i = 0; i < count; ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(archive, i, e)) continue;
        if (!contains(e.name, "__mesh_sub_targets__/") || contains(e.name, "__phys_mesh")) continue;
        if (claimed.count(e.name)) continue;
        // Archive names may carry a "content/" prefix that the claimed path lacks, so
        // "content/a/b" also counts as claimed when "a/b" is. The size test makes sure something
        // remains after the prefix.
        if (e.name.size() > kContentPrefixLength &&
            e.name.compare(0, kContentPrefixLength, kContentPrefix) == 0 &&
            claimed.count(e.name.substr(kContentPrefixLength)))
            continue;
        const std::string name = lastSegment(e.name);
        loader.log("  Unclaimed: %s", e.name.c_str());
        loader.skipped.push_back(
            "UNCLAIMED mesh — loaded at ORIGIN (no entity transform → gap at real spot): " + name);
        std::vector<uint8_t> bytes;
        std::string error;
        if (!zipio::readToMemory(archive, i, bytes,
                                 hslcook::zipsafety::kSceneReadLimits.maxEntryBytes, error)) {
            loader.log("  Extract failed");
            continue;
        }
        MeshData m;
        m.name = name;
        // With no entity to name a parent, the entry's folder serves as the source id; an entry
        // without a folder gets an empty one.
        const size_t slash = e.name.rfind('/');
        m.sourceId = slash == std::string::npos ? std::string() : e.name.substr(0, slash);
        // The three null arguments leave out the name, the lightmap coordinates and the joint
        // palette. Normals and tangents are left to the function's default arguments.
        if (!parseRendMesh(bytes.data(), bytes.size(), m.positions, m.uv0, m.indices,
                           &m.jointIndices, &m.jointWeights, nullptr, nullptr, nullptr, &m.colors,
                           &m.uv2, &m.uv3)) {
            loader.log("  RENDMESH parse failed — skip");
            ++failed;
            continue;
        }
        keepJoints(m, envHasSkeleton);
        m.vertexCount = uint32_t(m.positions.size() / 3);
        m.indexCount = uint32_t(m.indices.size());
        loader.log("  Loaded: %u verts, %u idx", m.vertexCount, m.indexCount);
        nameColour(m);
        loader.meshes.push_back(std::move(m));
        ++loaded;
    }
    // The scene's own reflection is a last resort, put on the first mesh when no mesh has brought
    // one. It waits until here so that skyboxes from the entity pass take precedence.
    if (sceneReflection.ingestionId != 0 && !loader.meshes.empty() &&
        std::none_of(loader.meshes.begin(), loader.meshes.end(),
                     [](const MeshData& m) { return m.skyReflectionSize != 0; }))
        loadSkyboxReflection(assets, sceneReflection, loader.meshes.front());
    loader.log("%s", kRule);
    loader.log("LOAD COMPLETE: %d meshes loaded, %d failed", loaded, failed);
    loader.log("%s", kRule);
}

}  // namespace

bool SceneLoader::load(const std::string& apkPath) {
    // Cleared first so that a loader used again does not report the reason of an earlier load.
    failure.clear();
    Pipeline p(*this, apkPath);
    if (!p.openArchive()) return false;
    p.indexArchive();
    if (!p.readManifest()) return false;
    std::string top;
    if (!p.findTopDocument(top)) return false;
    if (!p.walkHierarchy(top)) return false;
    // Needs the material flag from the walk, and must precede the mesh loop, where fallbackTexture
    // reads both lists.
    gatherFallbacks(p.assets, p.allEntitiesNoMat, p.fallbackMats, p.unrefTextures);
    gatherLightmapTables(p.assets);
    gatherOverrideDeltas(p.assets, p.textures);
    // Each entity is released once its mesh is built, and the list's room shrinks by half as
    // it empties: the meshes made never sit beside the records of every entity. One mesh an
    // entity at most, so the mesh list never grows by copying its records.
    const size_t drawable = p.entities.size();
    // The existing size is added because the list may already hold meshes before this load.
    meshes.reserve(meshes.size() + drawable);
    size_t first = 0;  // the entity number of p.entities[0]
    for (size_t i = 0; i < drawable; ++i) {
        // The counter i numbers entities over the whole load, while first is how many have already
        // left the vector, so the difference is the position in what remains. The reference is
        // valid only until the vector is rebuilt below.
        DrawableEntity& e = p.entities[i - first];
        p.buildEntityMesh(i, e);
        // Assigning an empty record frees this entity's strings and lists at once, without waiting
        // for the next shrink.
        e = DrawableEntity();
        const size_t left = drawable - i - 1;
        // With 8 entities the list is rebuilt after the fourth, leaving 4, then after the sixth,
        // the seventh and the eighth. Halving keeps the total number of moves below the number of
        // entities.
        if (2 * left <= p.entities.size()) {
            const auto next = p.entities.begin() + std::ptrdiff_t(i + 1 - first);
            // A new vector is built because erasing from the old one would keep its full capacity.
            // The records are moved, so their strings and lists are not copied.
            p.entities = std::vector<DrawableEntity>(std::make_move_iterator(next),
                                                     std::make_move_iterator(p.entities.end()));
            first = i + 1;
        }
    }
    p.addUnclaimedMeshes();
    pairRigs(p.assets, g_rigReaders);
    // Added after the unclaimed scan, so markers are not in the loaded count that decides success,
    // though the load report includes them in its number of meshes.
    addSpawnMarkers(*this, p.archive);
    if (const char* probe = std::getenv("QMB_PROBE")) probeListing(*this, probe);
    loadReport(*this);
    // The count includes unclaimed meshes, so a home whose entities all failed still loads if one
    // of those was read. Spawn markers alone are not enough.
    if (p.loaded < 1) return fail("none of the %zu drawable entities gave a mesh", drawable);
    return true;
}

