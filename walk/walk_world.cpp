// The walk world and the walk cache: a directory of encoded grids named by a key over the
// build, the inputs' sizes and times and the world's text, written through a working file and
// one rename, touched on a hit and pruned least recently used first.
#include "walk/walk_world.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>

#include "core/build_stamp.h"
#include "core/cache_base.h"
#include "core/file_io.h"
#include "core/hash_mat.h"
#include "core/replace_file.h"
#include "core/world_json.h"
#include "walk/simplify.h"
#include "walk/walk_grid.h"
#include "walk/walk_sources.h"

namespace fs = std::filesystem;

namespace {

// Ends each hashed text, so that where one stops is part of the key: "ab" then "c" gives other
// bytes than "a" then "bc". The byte 0xFF occurs in no valid UTF-8 text.
constexpr uint8_t kSeparator = 0xFF;
constexpr float kGeometryTolerance = 0.025f;  // metres
constexpr float kMaxGeometryExtent = 200;     // metres: larger meshes are domes and skirts
// Largest cache file read: the longest text a grid of the reader's largest raw form gives.
constexpr uint64_t kMaxCacheFile = uint64_t(3) << 30;

// Looked up once, at the first call; later changes to the environment go unnoticed. The variable
// only has to exist: even an empty value turns off both reading and writing of the cache.
bool noWalkCache() {
    static const bool off = std::getenv("OH_NO_WALK_CACHE") != nullptr;
    return off;
}

// A grid can exist and still hold no cells; walkWorld treats such a grid, cached or baked, like a
// null one.
bool hasCells(const std::shared_ptr<const WalkGrid>& g) { return g && g->width > 0 && g->height > 0; }

void hashText(uint64_t& h, const std::string& s) {
    h = fnv1a64(s.data(), s.size(), h);
    h = fnv1a64(&kSeparator, 1, h);
}

// Mixes in path, size and modification time without reading the contents. A size or time that
// can't be read is hashed as an extreme value instead, so a missing input still gives a repeatable
// key, which changes once the file appears.
void hashInput(uint64_t& h, const std::string& path) {
    hashText(h, path);
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    hashText(h, std::to_string(ec ? std::numeric_limits<uint64_t>::max() : uint64_t(size)));
    const fs::file_time_type t = fs::last_write_time(path, ec);
    const int64_t ns = ec ? std::numeric_limits<int64_t>::min()
                          : int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    hashText(h, std::to_string(ns));
}

// The whole file, or "" when it is missing, unreadable or larger than any grid text.
std::string readCacheFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    struct stat st;
    // Checked on the open descriptor, so size and type belong to the very file read below, even
    // when another process renames a new one over the path meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        uint64_t(st.st_size) <= kMaxCacheFile) {
        text.resize(size_t(st.st_size));
        if (!fileio::readAt(fd, text.data(), text.size(), 0)) text.clear();
    }
    ::close(fd);
    return text;
}

}  // namespace

namespace walkworld_detail {

// Each step feeds its hash into the next, so the order counts: changing it changes the keys, and
// grids already stored are no longer found. `world` has to be in the state the bake will get,
// since its text stands for it here.
uint64_t walkCacheKey(const HslScene& scene, const HomeWorld& world) {
    uint64_t h = kFnvStart;
    hashText(h, kBuildStamp);
    for (const std::string& p : scene.sources) hashInput(h, p);
    for (const auto& list : scene.sourceFiles)
        for (const std::string& p : list) hashInput(h, p);
    if (!scene.packagePath.empty()) hashInput(h, scene.packagePath);
    const std::string json = worldToJson(world);
    h = fnv1a64(json.data(), json.size(), h);
    return fnv1a64(&kSeparator, 1, h);
}

// Sixteen hex digits padded with zeros: key 0x1f gives "000000000000001f.owg", 20 characters and
// the end byte. pruneWalkCache finds the files by this extension.
std::string walkCacheName(uint64_t key) {
    char name[32];
    std::snprintf(name, sizeof name, "%016" PRIx64 ".owg", key);
    return name;
}

void pruneWalkCache(const std::string& dir, size_t keep) {
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".owg") continue;
        // Kept apart from `ec`, which ends the loop: a file that vanishes between listing and
        // query is skipped and the rest are still seen.
        std::error_code tec;
        const fs::file_time_type t = fs::last_write_time(p, tec);
        if (!tec) files.emplace_back(t, p);
    }
    if (files.size() <= keep) return;
    std::sort(files.begin(), files.end());
    // Oldest first. With 10 files and `keep` 8, i runs over 0 and 1. Adding `keep` to i avoids an
    // unsigned subtraction that could wrap.
    for (size_t i = 0; i + keep < files.size(); ++i) {
        std::error_code rec;
        fs::remove(files[i].second, rec);
    }
}

bool writeWalkCache(const std::string& path, const std::string& text) {
    std::string part, error;
    const int fd = replacefile::createPart(path, replacefile::PartName::PerWriter, part, error);
    if (fd < 0) return false;
    const bool written = fileio::writeAt(fd, text.data(), text.size(), 0);
    // Closed before publishing, and a failed close counts as a failed write, since some file
    // systems report write errors only then.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(part.c_str());
        return false;
    }
    return replacefile::publishPart(part, path, error);
}

}  // namespace walkworld_detail

std::string walkCacheDir() {
    const std::string base = homeos::cacheBase();
    return base.empty() ? std::string() : base + "/orvel-home/walk";
}

// Turns the drawn meshes into solid triangle colliders in world space, for finishWalkWorld to use
// when a world brings no suitable ones of its own.
std::vector<WorldCollider> geometryColliders(const HslScene& scene) {
    std::vector<WorldCollider> out;
    for (const MeshData& mesh : scene.meshes) {
        if (mesh.sky || mesh.blend || mesh.additive || mesh.overlay != 0 || mesh.indices.empty()) continue;
        WorldCollider c;
        c.name = mesh.name;
        c.kind = WorldCollider::kTriangleMesh;
        c.role = WorldCollider::kSolid;
        float m[16];
        meshMatrix(mesh, m);
        const size_t n = mesh.positions.size() / 3;
        c.positions.resize(n * 3);
        // Starts inside out, so the first vertex sets both ends.
        float lo[3] = {HUGE_VALF, HUGE_VALF, HUGE_VALF}, hi[3] = {-HUGE_VALF, -HUGE_VALF, -HUGE_VALF};
        for (size_t v = 0; v < n; ++v) {
            const float* p = &mesh.positions[3 * v];
            float* w = &c.positions[3 * v];
            for (int a = 0; a < 3; ++a) {
                w[a] = m[a] * p[0] + m[4 + a] * p[1] + m[8 + a] * p[2] + m[12 + a];
                lo[a] = std::min(lo[a], w[a]);
                hi[a] = std::max(hi[a], w[a]);
            }
        }
        // One axis over the limit is enough: a ground skirt of 250 x 1 x 250 m is dropped, a mesh
        // of exactly 200 m stays.
        if (n > 0 && (hi[0] - lo[0] > kMaxGeometryExtent || hi[1] - lo[1] > kMaxGeometryExtent ||
                      hi[2] - lo[2] > kMaxGeometryExtent))
            continue;
        c.indices = mesh.indices;
        // Runs after the placement, so the tolerance is in world metres. On local positions, a
        // mesh scaled by 10 could be off by 25 cm.
        simplifySurfaceMesh(c.positions, c.indices, kGeometryTolerance);
        out.push_back(std::move(c));
    }
    return out;
}

// Adds the drawn meshes only to a world that has gravity and no collider of role 0, 2 or 4; a
// single one of these keeps them all out.
HomeWorld finishWalkWorld(const HslScene& scene, HomeWorld world) {
    if (world.gravity.empty()) return world;
    for (const WorldCollider& c : world.colliders)
        if (c.role == 0 || c.role == 2 || c.role == 4) return world;
    std::vector<WorldCollider> extra = geometryColliders(scene);
    world.colliders.insert(world.colliders.end(), std::make_move_iterator(extra.begin()),
                           std::make_move_iterator(extra.end()));
    return world;
}

// Takes the first grid it finds: the one already in the world, the saved text decoded, the cache
// file, then a fresh bake. The scene's own world is copied and stays as it was. The resulting grid
// may be null.
HomeWorld walkWorld(const HslScene& scene) {
    HomeWorld world = scene.world;
    // Comes before both the key and the bake, so that the key describes the colliders the bake
    // really sees.
    simplifyWorldMeshes(world);
    std::shared_ptr<const WalkGrid> grid = world.grid;
    if (!grid && !world.walkGrid.empty()) {
        grid = decodeWalkGrid(world.walkGrid);
        if (!grid) std::fprintf(stderr, "[walk] the saved walkable area doesn't read: baking one\n");
    }
    const bool cacheOff = noWalkCache();
    std::string cachePath;
    // The key queries every input file and writes out the whole world, so it is made only when no
    // grid came with the home. An empty path means no cache from here on.
    if (!grid && !cacheOff) {
        const std::string dir = walkCacheDir();
        if (!dir.empty())
            cachePath = dir + "/" + walkworld_detail::walkCacheName(walkworld_detail::walkCacheKey(scene, world));
    }
    if (grid) {
        std::fprintf(stderr, "[walk] walkable area saved with the home: %.1f m2\n", grid->area);
    } else {
        if (!cachePath.empty()) {
            const std::string text = readCacheFile(cachePath);
            std::shared_ptr<const WalkGrid> cached = text.empty() ? nullptr : decodeWalkGrid(text);
            if (hasCells(cached)) {
                ::utimensat(AT_FDCWD, cachePath.c_str(), nullptr, 0);  // now; errors ignored
                std::fprintf(stderr, "[walk] walkable area from the cache: %.1f m2\n", cached->area);
                grid = cached;
            }
        }
        if (!grid) {
            WalkReport report;
            grid = bakeWalkGrid(scene, world, WalkParams{}, &report);
            std::fprintf(stderr,
                         "[walk] walkable area baked: %.1f m2 in %d area(s) (%d left out, %.1f m2), %.1f m2 "
                         "of seams bridged; %zu triangles, %dx%d cells, %zu spans, %.0f ms\n",
                         report.keptArea, report.keptRegions, report.leftOutRegions, report.leftOutArea,
                         report.bridgedArea, size_t(report.triangles), report.width, report.height,
                         size_t(report.spans), report.totalMs);
            // Dropped before the write, so an empty result is never stored and the next load bakes
            // again.
            if (!hasCells(grid)) grid = nullptr;
            if (grid && !cachePath.empty()) {
                const std::string text = encodeWalkGrid(*grid);
                if (!text.empty()) {
                    // Failures here and in the write are ignored: the baked grid is used all the
                    // same, and only the next load has to bake again.
                    std::error_code ec;
                    fs::create_directories(fs::path(cachePath).parent_path(), ec);
                    walkworld_detail::writeWalkCache(cachePath, text);
                    walkworld_detail::pruneWalkCache(walkCacheDir());
                }
            }
        }
    }
    world.grid = grid;
    // Drawn meshes join the colliders only now, after key and bake, so neither depends on them as
    // colliders.
    return finishWalkWorld(scene, std::move(world));
}
