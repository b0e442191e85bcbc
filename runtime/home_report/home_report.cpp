/*
 * Measures a loaded scene and turns the counts into a HomeReport that can be written as JSON or
 * text. makeHomeReport walks the meshes once, adding up totals, gathering textures in a table
 * keyed by object address and checking each mesh's geometry; it then judges the textures, the
 * whole-home totals and finally the spawns and walkable floor. Findings are appended as they turn
 * up and sorted by level at the end. json() and text() only read the finished report, and find
 * mesh names through indices into meshNames, so that list has to keep the scene's mesh order.
 */
#include "runtime/home_report/home_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "core/world_json.h"
#include "walk/walk_grid.h"

namespace {

constexpr double kMiB = 1048576.0;
constexpr size_t kTopEntries = 8;
// The three caps limit how many findings of one kind are listed, so a home with hundreds of
// damaged meshes doesn't bury the other findings.
constexpr int kBadPositionCap = 5;
constexpr int kPastVerticesCap = 5;
constexpr int kNoAreaCap = 3;
constexpr uint64_t kNoAreaMinTris = 1000;
// The cross product's length is twice the area. Two perpendicular edges of 1e-5 give 1e-10,
// squared 1e-20, which counts as flat; edges of 1e-3 give 1e-12, which doesn't.
constexpr double kNoAreaCross2 = 1e-18;  // squared cross length below which a triangle is flat
constexpr uint64_t kHeavyMeshTris = 500000;
constexpr uint64_t kHeavySeeThroughTris = 60000;
constexpr uint32_t kOversizedSide = 4096;
constexpr uint32_t kNeedsMipsSide = 256;
constexpr uint64_t kHeavyHomeTris = 1500000;
constexpr uint64_t kManyMeshes = 2500;
constexpr uint64_t kHeavyHomeSeeThrough = 300000;
constexpr double kHeavyTextureMB = 1500;
constexpr double kTinyWalkArea = 2;
// floorAt's band for every report check: floor from 1 m below to 0.5 m above counts.
constexpr float kFloorUp = 0.5f;
constexpr float kFloorDown = 1.0f;
constexpr size_t kLineBuffer = 512;
constexpr const char* kMiddleDot = "  \xC2\xB7  ";
// Shared by two findings of different level: a note when there is no grid to test the floor with,
// a warning when the grid shows no floor there.
constexpr const char* kNoSpawn =
    "No spawn point: you start at the home's centre, which isn't on walkable floor";

// Both slash kinds are cut at, whatever the platform, so "homes\\a.apk" and "homes/a.apk" both
// give "a.apk".
std::string baseName(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The first use of a key stores the entry and adds its size to the total; later uses only raise
// the mesh count. A 4 MiB texture in three slots therefore adds 4 to the total, not 12, and keeps
// the first mesh as its owner for display.
void addTexture(std::map<const void*, TexUse>& table, const void* key, uint32_t width,
                uint32_t height, uint32_t mips, size_t bytes, int32_t mesh, double& total) {
    auto [it, added] = table.try_emplace(key);
    if (!added) {
        ++it->second.meshes;
        return;
    }
    it->second = TexUse{width, height, mips, double(bytes) / kMiB, 1, mesh};
    total += it->second.mb;
}

void addSource(std::map<const void*, TexUse>& table, const TexSource* source, int32_t mesh,
               double& total) {
    // Unused texture slots are null and take no entry.
    if (!source) return;
    addTexture(table, source, source->width, source->height, source->levels, source->data.size(),
               mesh, total);
}

void addImage(std::map<const void*, TexUse>& table, const std::vector<uint8_t>& pixels,
              uint32_t width, uint32_t height, int32_t mesh, double& total) {
    // The key is the address of the pixel vector inside the scene, so the scene's meshes must stay
    // where they are while the table is in use.
    if (pixels.empty()) return;
    addTexture(table, &pixels, width, height, 1, pixels.size(), mesh, total);
}

// Appends `fmt` formatted into the fixed line buffer: a longer line is cut after 511 bytes.
template <class... Args>
void line(std::string& out, const char* fmt, Args... args) {
    char buf[kLineBuffer];
    // snprintf returns the length the whole text would have had, not what was written: for a
    // 700-byte line n is 700, and the min keeps the append inside the buffer. A negative n is a
    // formatting error and appends nothing.
    const int n = std::snprintf(buf, sizeof buf, fmt, args...);
    if (n > 0) out.append(buf, std::min(size_t(n), sizeof buf - 1));
}

// A JSON number: whole values without decimals, others with two.
std::string jsonNum(double x) {
    // Infinity equals its own floor, hence the finite test. 12 prints as "12" and 2.5 as "2.50".
    const bool whole = std::isfinite(x) && x == std::floor(x);
    return HomeReport::num(x, whole ? 0 : 2);
}

}  // namespace

std::string HomeReport::q(const std::string& text) { return world_detail::q(text); }

std::string HomeReport::num(double x, int decimals) {
    if (!std::isfinite(x)) x = 0;
    // The first call only measures, so even a value with hundreds of digits fits. The extra byte
    // takes the terminator and is removed again before returning.
    const int n = std::snprintf(nullptr, 0, "%.*f", decimals, x);
    std::string out(size_t(n > 0 ? n : 0) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.*f", decimals, x);
    out.pop_back();
    return out;
}

const std::string& HomeReport::meshName(int64_t index) const {
    // A reference is returned, so the empty name has to outlive the call.
    static const std::string kNone;
    // The sign is tested before the cast, since -1, used by findings about the whole home, would
    // turn into a huge unsigned index.
    if (index < 0 || uint64_t(index) >= meshNames.size()) return kNone;
    return meshNames[size_t(index)];
}

int32_t HomeReport::highestLevel() const {
    // Starting at 0 means a report with only notes and one with no findings give the same result.
    int32_t level = 0;
    for (const HomeProblem& p : problems) level = std::max(level, p.level);
    return level;
}

std::string sizeText(const TexUse& texture) {
    return std::to_string(texture.width) + "x" + std::to_string(texture.height);
}

HomeReport makeHomeReport(const HslScene& scene, const HomeWorld* world) {
    HomeReport r;
    if (!scene.sources.empty())
        r.name = baseName(!scene.packagePath.empty() ? scene.packagePath : scene.sources[0]);
    // Only the first source describes the format; its role, when there is one, follows after a
    // space.
    if (!scene.sourceInfos.empty()) {
        const HslSourceInfo& info = scene.sourceInfos[0];
        r.format = info.format;
        if (!info.role.empty()) r.format += " " + info.role;
    }
    r.meshes = scene.meshes.size();
    r.animated = scene.animatedMeshes.size();
    r.programs = scene.programs.size();

    std::map<const void*, TexUse> table;  // keyed by object identity, in address order
    int badPositionMeshes = 0, pastVertexMeshes = 0, noAreaMeshes = 0;
    r.meshNames.reserve(scene.meshes.size());
    r.biggestMeshes.reserve(scene.meshes.size());
    for (size_t mi = 0; mi < scene.meshes.size(); ++mi) {
        const MeshData& m = scene.meshes[mi];
        const int32_t i = int32_t(mi);
        const uint64_t tris = m.indices.size() / 3;
        const uint64_t verts = m.positions.size() / 3;
        // Each mesh gets exactly one name here, in scene order, which keeps mesh indices valid as
        // indices into meshNames. Unnamed meshes show their index so that findings can still point
        // at them.
        r.meshNames.push_back(m.name.empty() ? "(unnamed " + std::to_string(mi) + ")" : m.name);
        const std::string& name = r.meshNames.back();
        r.triangles += tris;
        r.vertices += verts;
        // One or two stray indices make no triangle, so such a mesh counts as empty too.
        if (m.indices.size() < 3) ++r.emptyMeshes;
        // Coordinates and indices count four bytes an element, colours one.
        r.geometryMB += (4.0 * double(m.positions.size() + m.uv0.size() + m.uv2.size() +
                                      m.uv3.size() + m.indices.size()) +
                         double(m.colors.size())) /
                        kMiB;
        // A mesh that is both blended and additive counts once.
        const bool seeThrough = m.blend || m.additive;
        if (seeThrough) {
            ++r.seeThrough;
            r.seeThroughTris += tris;
        }
        if (m.cutout) ++r.cutout;
        if (!m.jointIndices.empty()) ++r.skinned;
        if (m.sky) ++r.sky;
        if (m.lightmapHalf || m.lightmapSource || m.lightmapLdrSource || m.hasLightmap)
            ++r.lightmapped;
        // Holds every mesh for now; it's sorted and cut to the top entries after the loop.
        r.biggestMeshes.push_back({tris, i});

        for (const TexSource* s :
             {m.baseColorSource.get(), m.normalSource.get(), m.ormSource.get(),
              m.emissiveSource.get(), m.lightmapSource.get(), m.lightmapLdrSource.get(),
              m.reflectionSource.get()})
            addSource(table, s, i, r.textureMB);
        for (const auto& named : m.namedTextures) addSource(table, named.second.get(), i, r.textureMB);
        for (const auto& hdr : m.namedHdrTextures)
            addSource(table, hdr.second.source.get(), i, r.textureMB);

        // Decoded images are keyed by their vector's address, so the table can't recognise a
        // shared image held under another mesh. Meshes that name an owner are left out for that
        // reason, with all five images. A base colour that has a compressed source is already in
        // textureMB and isn't added again as decoded pixels.
        if (m.baseColorOwner < 0) {
            if (!m.baseColorSource)
                addImage(table, m.baseColorPixels, m.baseColorWidth, m.baseColorHeight, i,
                         r.decodedMB);
            addImage(table, m.normalPixels, m.normalWidth, m.normalHeight, i, r.decodedMB);
            addImage(table, m.ormPixels, m.ormWidth, m.ormHeight, i, r.decodedMB);
            addImage(table, m.emissivePixels, m.emissiveWidth, m.emissiveHeight, i, r.decodedMB);
            addImage(table, m.lightmapPixels, m.lightmapWidth, m.lightmapHeight, i, r.decodedMB);
        }

        // Geometry checks.
        const float* p = m.positions.data();
        bool badPositions = false;
        for (float v : m.positions)
            if (!std::isfinite(v)) {
                badPositions = true;
                break;
            }
        bool pastVertices = false;
        uint64_t noArea = 0;
        const uint32_t* ix = m.indices.data();
        // The step of three with k + 2 in range ignores an incomplete last triangle.
        for (size_t k = 0; k + 2 < m.indices.size(); k += 3) {
            const uint32_t a = ix[k], b = ix[k + 1], c = ix[k + 2];
            // The scan has to stop before the positions are read: with 10 vertices, index 10 would
            // read past the array. The flat count then covers only the triangles seen so far.
            if (std::max({a, b, c}) >= verts) {
                pastVertices = true;
                break;
            }
            // A repeated corner makes the triangle flat whatever the positions are, so the
            // arithmetic is skipped.
            if (a == b || b == c || a == c) {
                ++noArea;
                continue;
            }
            // Widening before the multiplication keeps 3 * a from wrapping in 32 bits.
            const float* p0 = p + 3 * size_t(a);
            const float* p1 = p + 3 * size_t(b);
            const float* p2 = p + 3 * size_t(c);
            // The subtraction is done in double so that small edges far from the origin lose no
            // further precision.
            const double ux = double(p1[0]) - p0[0], uy = double(p1[1]) - p0[1],
                         uz = double(p1[2]) - p0[2];
            const double vx = double(p2[0]) - p0[0], vy = double(p2[1]) - p0[1],
                         vz = double(p2[2]) - p0[2];
            const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
            // Comparisons with NaN are false, so triangles with non-finite corners aren't counted
            // as flat; badPositions covers them.
            if (cx * cx + cy * cy + cz * cz < kNoAreaCross2) ++noArea;
        }
        // The counter sits behind the flag, so only affected meshes use up the cap: the first five
        // in scene order are listed and later ones pass silently.
        if (badPositions && badPositionMeshes++ < kBadPositionCap)
            r.problems.push_back({2, "Positions that aren't numbers in " + name +
                                         ": it may not draw, or draw as spikes", i});
        if (pastVertices && pastVertexMeshes++ < kPastVerticesCap)
            r.problems.push_back(
                {2, "Triangles pointing past the vertices in " + name + ": it can't be drawn safely",
                 i});
        // The test is for more than a fifth, in whole numbers: of 1000 triangles, 200 flat ones
        // give 1000 > 1000 and pass, while 201 give 1005 and are reported as 20%. The minimum also
        // keeps tris from being 0 in the division.
        if (tris >= kNoAreaMinTris && noArea * 5 > tris && noAreaMeshes++ < kNoAreaCap)
            r.problems.push_back({0, name + ": " + std::to_string(noArea * 100 / tris) +
                                         "% of its triangles have no area (wasted work)", i});
        if (tris > kHeavyMeshTris)
            r.problems.push_back(
                {1, name + " alone has " + HomeReport::num(double(tris) / 1e6, 2) + " M triangles",
                 i});
        // Dividing the index count by 3000 gives thousands of triangles, rounded down: 240000
        // indices print as 80 k.
        if (seeThrough && tris > kHeavySeeThroughTris)
            r.problems.push_back({1, "See-through " + name + " has " +
                                         std::to_string(m.indices.size() / 3000) +
                                         " k triangles: blended surfaces are drawn back to front, "
                                         "every layer paid for", i});
    }
    r.textures = table.size();

    // The check for missing mips applies only to compressed base colours. Decoded images are
    // entered with one level, and without this set each large one would be reported.
    std::set<const void*> baseColors;
    for (const MeshData& m : scene.meshes)
        if (m.baseColorSource) baseColors.insert(m.baseColorSource.get());
    uint64_t oversized = 0, noMips = 0;
    // These point at entries inside the map, which stay put because nothing is inserted after this
    // point.
    const TexUse* biggestOversized = nullptr;
    const TexUse* biggestNoMips = nullptr;
    r.biggestTextures.reserve(table.size());
    for (const auto& [key, t] : table) {
        r.biggestTextures.push_back(t);
        // The longer side decides, so 512x128 counts as 512.
        const uint32_t side = std::max(t.width, t.height);
        if (side > kOversizedSide) {
            ++oversized;
            if (!biggestOversized || t.mb > biggestOversized->mb) biggestOversized = &t;
        }
        // Separate from the size test above, so one texture can be counted in both findings.
        if (t.mips <= 1 && side > kNeedsMipsSide && baseColors.count(key)) {
            ++noMips;
            if (!biggestNoMips || t.mb > biggestNoMips->mb) biggestNoMips = &t;
        }
    }
    // A count above zero means the matching pointer was set, so it can be dereferenced. The
    // finding names only the biggest texture and gives the rest as a number.
    if (noMips > 0)
        r.problems.push_back(
            {1, std::to_string(noMips) + (noMips == 1 ? " texture has" : " textures have") +
                    " no smaller versions (the biggest " + sizeText(*biggestNoMips) + ", " +
                    r.meshName(biggestNoMips->mesh) +
                    "): Orvel Home makes them at load, which loads slower",
             biggestNoMips->mesh});
    if (oversized > 0)
        r.problems.push_back(
            {0, std::to_string(oversized) + (oversized == 1 ? " texture is" : " textures are") +
                    " bigger than 4096 (" + sizeText(*biggestOversized) + ", " +
                    r.meshName(biggestOversized->mesh) +
                    "): GPUs that can't read them compressed get them at 2048",
             biggestOversized->mesh});

    // A stable sort keeps meshes with equal counts in scene order, so the list is the same on each
    // run.
    std::stable_sort(r.biggestMeshes.begin(), r.biggestMeshes.end(),
                     [](const HomeReport::Mesh& a, const HomeReport::Mesh& b) {
                         return a.tris > b.tris;
                     });
    // The size test matters: resize on a shorter list would pad it with blank entries.
    if (r.biggestMeshes.size() > kTopEntries) r.biggestMeshes.resize(kTopEntries);
    std::stable_sort(r.biggestTextures.begin(), r.biggestTextures.end(),
                     [](const TexUse& a, const TexUse& b) { return a.mb > b.mb; });
    if (r.biggestTextures.size() > kTopEntries) r.biggestTextures.resize(kTopEntries);

    // From here on the findings concern the whole home and carry mesh -1, which prints as an empty
    // name.
    if (r.triangles > kHeavyHomeTris)
        r.problems.push_back({1, HomeReport::num(double(r.triangles) / 1e6, 1) +
                                     " M triangles in all: the Orvel keeps its frame rate best "
                                     "under about 1 M in view", -1});
    if (r.meshes > kManyMeshes)
        r.problems.push_back({1, std::to_string(r.meshes) +
                                     " separate meshes: each one in view is a draw, and draws "
                                     "cost CPU time every frame", -1});
    if (r.seeThroughTris > kHeavyHomeSeeThrough)
        r.problems.push_back({1, HomeReport::num(double(r.seeThroughTris) / 1e6, 2) +
                                     " M see-through triangles: overdraw is likely what's slow "
                                     "(try Debug view: Overdraw)", -1});
    // Compressed and decoded sizes are judged together, so 900 and 700 MiB exceed the limit
    // although neither does alone.
    if (r.textureMB + r.decodedMB > kHeavyTextureMB)
        r.problems.push_back({1, HomeReport::num(r.textureMB + r.decodedMB, 0) +
                                     " MB of textures: loads slowly and leaves little memory for "
                                     "the apps in the Steam menu", -1});
    if (r.emptyMeshes > 0)
        r.problems.push_back({0, std::to_string(r.emptyMeshes) + " meshes with no triangles", -1});

    // A given world replaces the scene's own for all the counts below. Only a given world supplies
    // a grid; the scene's own is not asked for one.
    const HomeWorld& w = world ? *world : scene.world;
    r.spawns = w.spawns.size();
    r.seats = w.seats.size();
    r.hotspots = w.hotspots.size();
    r.colliders = w.colliders.size();
    r.wallSpots = w.wallSpots.size();
    r.gravityZones = w.gravity.size();
    const WalkGrid* grid = world ? world->grid.get() : nullptr;
    // Homes with gravity zones skip both the spawn checks and the walkable-area check.
    if (w.spawns.empty() && w.gravity.empty()) {
        float floor = 0;
        if (!grid)
            r.problems.push_back({0, kNoSpawn, -1});
        else if (!grid->floorAt(0, 0, 0, kFloorUp, kFloorDown, floor))
            r.problems.push_back({1, kNoSpawn, -1});
    }
    // Without a grid walkArea keeps its -1, which text() takes as the sign to leave the area out.
    if (grid) {
        r.walkArea = grid->area;
        if (w.gravity.empty()) {
            if (r.walkArea < kTinyWalkArea)
                r.problems.push_back({2, "Almost nowhere to walk (" + HomeReport::num(r.walkArea, 1) +
                                             " m\xC2\xB2): the floor wasn't found", -1});
            // Unnamed spawns are shown by their index, counted from 0.
            for (size_t j = 0; j < w.spawns.size(); ++j) {
                const WorldPoint& s = w.spawns[j];
                float floor = 0;
                // floorAt takes the two horizontal coordinates first and the height third, hence
                // pos[2] before pos[1]. For a spawn at height 2, a floor between 1 and 2.5 is
                // accepted.
                if (!grid->floorAt(s.pos[0], s.pos[2], s.pos[1], kFloorUp, kFloorDown, floor))
                    r.problems.push_back(
                        {1, "Spawn " + (s.name.empty() ? std::to_string(j) : s.name) +
                                " isn't on walkable floor: you may start stuck or falling", -1});
            }
        }
    }

    // Stability keeps findings of one level in the order they were found: single meshes, then
    // textures, totals and floor.
    std::stable_sort(r.problems.begin(), r.problems.end(),
                     [](const HomeProblem& a, const HomeProblem& b) { return a.level > b.level; });
    return r;
}

// Sky, hotspot and gravity-zone counts and the biggest textures aren't written here; text() shows
// them.
std::string HomeReport::json() const {
    std::string out = "{\"name\":" + q(name) + ",\"format\":" + q(format);
    // Each field starts with its comma, so it can only follow the name and format that open the
    // object.
    const auto field = [&](const char* key, double x) {
        out += ",\"";
        out += key;
        out += "\":";
        out += jsonNum(x);
    };
    field("meshes", double(meshes));
    field("triangles", double(triangles));
    field("vertices", double(vertices));
    field("seeThrough", double(seeThrough));
    field("seeThroughTris", double(seeThroughTris));
    field("cutout", double(cutout));
    field("skinned", double(skinned));
    field("animated", double(animated));
    field("lightmapped", double(lightmapped));
    field("programs", double(programs));
    field("textures", double(textures));
    // Rounded first, so jsonNum sees a whole value and prints no decimals.
    field("textureMB", std::round(textureMB));
    field("decodedMB", std::round(decodedMB));
    field("geometryMB", std::round(geometryMB));
    field("spawns", double(spawns));
    field("seats", double(seats));
    field("colliders", double(colliders));
    field("wallSpots", double(wallSpots));
    field("walkArea", std::round(walkArea));
    // Kept to a tenth of a second: 12.34 becomes 12.3 and prints as "12.30", while 12.01 becomes
    // 12 and prints as "12".
    field("loadSec", std::round(loadSec * 10) / 10);
    out += ",\"biggestMeshes\":[";
    for (size_t k = 0; k < biggestMeshes.size(); ++k) {
        if (k) out += ",";
        out += "{\"name\":" + q(meshName(biggestMeshes[k].mesh)) +
               ",\"tris\":" + num(double(biggestMeshes[k].tris), 0) + "}";
    }
    out += "],\"problems\":[";
    for (size_t k = 0; k < problems.size(); ++k) {
        if (k) out += ",";
        out += "{\"level\":" + num(problems[k].level, 0) + ",\"what\":" + q(problems[k].what) +
               ",\"mesh\":" + q(meshName(problems[k].mesh)) + "}";
    }
    out += "]}\n";
    return out;
}

std::string HomeReport::text() const {
    std::string out;
    line(out, "%s%s%s\n", name.c_str(), format.empty() ? "" : kMiddleDot, format.c_str());
    // A load time of 0 means it hasn't been filled in, and the phrase is left out.
    const std::string loaded = loadSec > 0 ? "; loaded in " + num(loadSec, 1) + " s" : "";
    // The casts are needed because %zu expects size_t, and uint64_t can be a different type;
    // arguments go through line() to snprintf unconverted.
    line(out, "%zu meshes, %.2f M triangles, %.2f M vertices%s\n", size_t(meshes),
         double(triangles) / 1e6, double(vertices) / 1e6, loaded.c_str());
    line(out,
         "see-through %zu (%.2f M triangles), cut-out %zu, skinned %zu, animated %zu, "
         "lightmapped %zu, sky %zu, %zu shaders\n",
         size_t(seeThrough), double(seeThroughTris) / 1e6, size_t(cutout), size_t(skinned),
         size_t(animated), size_t(lightmapped), size_t(sky), size_t(programs));
    line(out, "%zu textures: %.0f MB compressed, %.0f MB decoded; geometry %.0f MB\n",
         size_t(textures), textureMB, decodedMB, geometryMB);
    line(out,
         "world: %zu spawns, %zu seats, %zu hotspots, %zu surfaces, %zu wall spots, %zu gravity "
         "zones",
         size_t(spawns), size_t(seats), size_t(hotspots), size_t(colliders), size_t(wallSpots),
         size_t(gravityZones));
    // The line above has no line break; both branches here add it.
    out += walkArea >= 0 ? "; walkable " + num(walkArea, 0) + " m\xC2\xB2\n" : "\n";
    if (!biggestMeshes.empty()) {
        out += "most triangles:\n";
        for (const Mesh& m : biggestMeshes)
            line(out, "  %9zu  %s\n", size_t(m.tris), meshName(m.mesh).c_str());
    }
    if (!biggestTextures.empty()) {
        out += "biggest textures:\n";
        for (const Tex& t : biggestTextures)
            line(out, "  %6.1f MB  %ux%u, %u mip%s, %zu mesh%s  %s\n", t.mb, t.width, t.height,
                 t.mips, t.mips == 1 ? "" : "s", size_t(t.meshes), t.meshes == 1 ? "" : "es",
                 meshName(t.mesh).c_str());
    }
    // Level 0 is the lowest, so this lists every finding.
    out += problems.empty() ? "no problems found\n" : findingLines(0);
    return out;
}

std::string HomeReport::findingLines(int32_t level) const {
    std::string out;
    for (const HomeProblem& p : problems) {
        if (p.level < level) continue;
        // The labels are padded to the same nine characters so that the sentences line up.
        out += p.level >= 2 ? "PROBLEM  " : p.level == 1 ? "warning  " : "note     ";
        out += p.what;
        out += "\n";
    }
    return out;
}
