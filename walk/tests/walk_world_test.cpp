// The walk world and its cache: baked then taken from the cache, what changes the key, saved
// and damaged texts, no geometry, pruning, geometry colliders for gravity worlds, and (in
// child processes, since OH_NO_WALK_CACHE is read once a process) the switch, a write that
// fails and a link planted at the working file's name.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/env_guard.h"
#include "testing/test_files.h"
#include "walk/tests/scene_fixture.h"
#include "walk/walk_grid.h"
#include "walk/walk_world.h"

// These tests run walkWorld on small scenes and read its stderr line to tell a fresh bake from a
// cache hit, with XDG_CACHE_HOME pointed at a temporary folder. Cases that need the environment
// set before the process starts, or a process that has not yet written a grid, go through
// runChild, which starts this same binary again with a filter for one WalkWorldChild test. An exit
// status of 0 doesn't prove that such a test ran, since a skipped test gives 0 too, so the child
// leaves a file through childRan and the parent checks for it.
extern char** environ;

namespace {

using scenetest::quadMesh;
namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::TempDir;
using walkworld_detail::walkCacheKey;
using walkworld_detail::walkCacheName;

// Without this variable the WalkWorldChild tests skip themselves, so a plain run of the whole
// binary passes over them.
constexpr const char* kChildFlag = "ORVEL_WALK_CHILD";


// A 6 x 6 m floor with its spawn, loaded from `input`.
HslScene homeScene(const fs::path& input) {
    HslScene s;
    s.sources = {input.string()};
    // The corners are at ±3 m and the height is 0, which makes 36 m2 of floor before the edges are
    // taken off.
    s.meshes.push_back(quadMesh(-3, -3, 3, 3, 0));
    WorldPoint spawn;
    s.world.spawns.push_back(spawn);
    return s;
}

// Every directory entry's name under `dir` (none when it does not exist).
std::vector<std::string> entries(const fs::path& dir) {
    // The error_code forms don't throw, so a folder that was never created gives an empty list.
    // The names are sorted because directory order is unspecified and callers index the result.
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Searches the whole name, not just its end, because a process id and a number follow ".part" in a
// working file's name.
bool anyPart(const fs::path& dir) {
    for (const std::string& n : entries(dir))
        if (n.find(".part") != std::string::npos) return true;
    return false;
}

// The finished world together with all that was written to stderr while it was made.
struct Walked {
    HomeWorld world;
    std::string log;
};

Walked walk(const HslScene& scene) {
    // gtest allows one stderr capture at a time, so walk must not be called inside another
    // capture. Comparing the whole log also shows that nothing else was printed.
    testing::internal::CaptureStderr();
    Walked r;
    r.world = walkWorld(scene);
    r.log = testing::internal::GetCapturedStderr();
    return r;
}

// compare clamps the length to what s has, so an s shorter than p is unequal rather than an error.
bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// A test cache folder through XDG_CACHE_HOME for the scope.
struct CacheHome {
    // The member order matters: the guard is built before the constructor body changes the
    // variable, and is destroyed before the folder is.
    TempDir tmp{"walk-cache"};
    EnvGuard guard{"XDG_CACHE_HOME"};
    CacheHome() { setenv("XDG_CACHE_HOME", tmp.path.c_str(), 1); }
    // The folder the walk world is expected to use. It isn't created here, so a test can tell that
    // nothing was written.
    fs::path dir() const { return tmp.path / "orvel-home/walk"; }
};

// Runs this program's test `name` in a child with `env` (NAME=value) added; its exit status.
int runChild(const std::string& name, const std::vector<std::string>& env) {
    std::vector<std::string> vars;
    // Copies this process's environment except for names given in `env`, which would otherwise
    // appear twice. OH_NO_WALK_CACHE is dropped in any case, so a setting in the caller's shell
    // can't change the outcome.
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        bool replaced = startsWith(v, "OH_NO_WALK_CACHE=");
        // The compared part keeps its '=': "XDG_CACHE_HOME=/x" gives "XDG_CACHE_HOME=", so a
        // longer variable name with the same beginning is not dropped.
        for (const std::string& add : env) replaced = replaced || startsWith(v, add.substr(0, add.find('=') + 1));
        if (!replaced) vars.push_back(v);
    }
    vars.insert(vars.end(), env.begin(), env.end());
    vars.push_back(std::string(kChildFlag) + "=1");
    // These pointers go into the strings of vars, so vars must not change from here until the
    // spawn. The list has to end with a null.
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=WalkWorldChild." + name;
    // Just the name shown as argv[0]; the program that runs is the one /proc/self/exe leads to,
    // wherever the build put it.
    std::string exe = "walk_world_test";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit code and gives -1, so a crash can't pass for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A macro because GTEST_SKIP returns from the function it stands in; in a helper function it would
// leave the test body running.
#define CHILD_ONLY() \
    if (!std::getenv(kChildFlag)) GTEST_SKIP() << "runs as a child of another test"

// A child leaves this beside the cache folder when its checks passed, so its parent knows
// it ran.
void childRan() {
    // HasFailure counts EXPECT failures as well, which don't stop the test. A failed ASSERT
    // returns before the call to this function, so the file is missing then too.
    if (!testing::Test::HasFailure())
        testing_support::writeFile(fs::path(std::getenv("XDG_CACHE_HOME")) / "ran", "1");
}

TEST(WalkWorld, BakedThenFromTheCache) {
    CacheHome home;
    TempDir in("walk-input");
    const fs::path input = in / "home.apk";
    ASSERT_TRUE(testing_support::writeFile(input, "home bytes"));
    HslScene scene = homeScene(input);

    Walked first = walk(scene);
    // Checks the leading digit alone: the floor is 36 m2, and the strip lost along its edges is
    // left open here.
    EXPECT_TRUE(startsWith(first.log, "[walk] walkable area baked: 3")) << first.log;
    ASSERT_NE(first.world.grid, nullptr);
    const auto files = entries(home.dir());
    ASSERT_EQ(files.size(), 1u);
    // The file's name comes from the key alone, so the test can work it out without asking the
    // cache.
    EXPECT_EQ(files[0], walkCacheName(walkCacheKey(scene, scene.world)));
    EXPECT_EQ(testing_support::readText(home.dir() / files[0]), encodeWalkGrid(*first.world.grid));

    // The second load takes the cache and touches the file.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Setting the time an hour back makes a later touch visible without waiting for the clock.
    fs::last_write_time(home.dir() / files[0], old);
    Walked second = walk(scene);
    char want[96];
    std::snprintf(want, sizeof want, "[walk] walkable area from the cache: %.1f m2\n", first.world.grid->area);
    // Equality on the whole log shows that a cache hit prints this line and nothing more.
    EXPECT_EQ(second.log, want);
    ASSERT_NE(second.world.grid, nullptr);
    EXPECT_EQ(second.world.grid->area, double(float(first.world.grid->area)));  // stored as f32
    // More than 59 minutes past `old` means touched within about the last minute, which leaves
    // room for coarse file times.
    EXPECT_GT(fs::last_write_time(home.dir() / files[0]), old + std::chrono::minutes(59));
    EXPECT_EQ(entries(home.dir()).size(), 1u);

    // Touching an input (same bytes, new time) and changing the world each bake anew.
    fs::last_write_time(input, old);
    EXPECT_TRUE(startsWith(walk(scene).log, "[walk] walkable area baked: "));
    // The file under the former key stays, so the count goes from 1 to 2 here and to 3 after the
    // hotspot is added.
    EXPECT_EQ(entries(home.dir()).size(), 2u);
    scene.world.hotspots.push_back(WorldPoint{});
    EXPECT_TRUE(startsWith(walk(scene).log, "[walk] walkable area baked: "));
    EXPECT_EQ(entries(home.dir()).size(), 3u);
    // With nothing changed since the last bake the same key comes out, and the file just written
    // is found.
    EXPECT_TRUE(startsWith(walk(scene).log, "[walk] walkable area from the cache: "));
    EXPECT_FALSE(anyPart(home.dir()));
}

TEST(WalkWorld, KeyCoversInputsAndWorld) {
    TempDir in("walk-input");
    const fs::path a = in / "a.apk", side = in / "a.edits.json", pkg = in / "a.oenv";
    for (const fs::path& p : {a, side, pkg}) ASSERT_TRUE(testing_support::writeFile(p, "1234"));
    HslScene scene = homeScene(a);
    const uint64_t base = walkCacheKey(scene, scene.world);
    EXPECT_EQ(walkCacheKey(scene, scene.world), base);
    // The key is written as 16 lower-case hex digits padded with zeros, so all names have one
    // length and sort in the order of their keys.
    EXPECT_EQ(walkCacheName(0x12abULL), "00000000000012ab.owg");

    struct Change {
        // `what` names the row in a failure message; `apply` is a plain function pointer, which
        // the lambdas convert to because they capture nothing.
        const char* what;
        void (*apply)(HslScene&, const fs::path&);
    };
    const Change changes[] = {
        {"a side file", [](HslScene& s, const fs::path& d) { s.sourceFiles = {{(d / "a.edits.json").string()}}; }},
        {"the package", [](HslScene& s, const fs::path& d) { s.packagePath = (d / "a.oenv").string(); }},
        {"a missing input", [](HslScene& s, const fs::path& d) { s.sources.push_back((d / "gone").string()); }},
        {"the size of the input",
         [](HslScene& s, const fs::path&) {
             // The file grows from 4 to 5 bytes and then gets its former time back, so its size is
             // the one thing this row changes.
             const auto t = fs::last_write_time(s.sources[0]);
             testing_support::writeFile(s.sources[0], "12345");
             fs::last_write_time(s.sources[0], t);
         }},
        {"a seat", [](HslScene& s, const fs::path&) { s.world.seats.push_back(WorldPoint{}); }},
    };
    for (const Change& c : changes) {
        // A fresh copy for each row keeps one change from adding to the next.
        HslScene changed = scene;
        c.apply(changed, in.path);
        EXPECT_NE(walkCacheKey(changed, changed.world), base) << c.what;
        ASSERT_TRUE(testing_support::writeFile(a, "1234"));
    }
    // Drawn meshes are not in the key, nor are the collider marks; the colliders are.
    HslScene same = scene;
    same.meshes.push_back(quadMesh(0, 0, 1, 1, 1));
    const uint64_t now = walkCacheKey(scene, scene.world);  // the input was rewritten above
    EXPECT_EQ(walkCacheKey(same, same.world), now);
    same.world.colliders.push_back(WorldCollider{});
    // The key function takes the world apart from the scene, so a marked copy can be compared
    // while the scene stays the same.
    HomeWorld marked = same.world;
    marked.colliders[0].simplified = 1;
    EXPECT_EQ(walkCacheKey(same, marked), walkCacheKey(same, same.world));
    EXPECT_NE(walkCacheKey(same, same.world), now);
}

TEST(WalkWorld, SavedAndDamagedTexts) {
    CacheHome home;
    TempDir in("walk-input");
    const fs::path input = in / "home.apk";
    ASSERT_TRUE(testing_support::writeFile(input, "x"));
    HslScene scene = homeScene(input);
    const Walked baked = walk(scene);
    ASSERT_NE(baked.world.grid, nullptr);
    const std::string text = encodeWalkGrid(*baked.world.grid);
    // Removes what the reference bake cached, so that an empty folder later proves that nothing
    // was written.
    fs::remove_all(home.dir());

    // A grid saved with the home is used as it is; the cache is not looked at or written.
    HslScene saved = scene;
    saved.world.walkGrid = text;
    Walked r = walk(saved);
    char want[96];
    std::snprintf(want, sizeof want, "[walk] walkable area saved with the home: %.1f m2\n", baked.world.grid->area);
    EXPECT_EQ(r.log, want);
    ASSERT_NE(r.world.grid, nullptr);
    EXPECT_TRUE(entries(home.dir()).empty());
    HslScene attached = scene;
    // Here the grid is already decoded and attached. It gives the same log line, and the pointer
    // comparison below shows that the very same object is handed on.
    attached.world.grid = baked.world.grid;
    r = walk(attached);
    EXPECT_EQ(r.log, want);
    EXPECT_EQ(r.world.grid, baked.world.grid);

    // A damaged saved text says so once, then bakes (and caches).
    HslScene damaged = scene;
    damaged.world.walkGrid = "AAAAAAAA not a grid";
    r = walk(damaged);
    // The message must come first and once, with the bake's line directly after it.
    EXPECT_TRUE(startsWith(r.log, "[walk] the saved walkable area doesn't read: baking one\n"
                                  "[walk] walkable area baked: "))
        << r.log;
    ASSERT_NE(r.world.grid, nullptr);
    const auto files = entries(home.dir());
    ASSERT_EQ(files.size(), 1u);

    // A damaged or empty cache file is baked again without a word and replaced.
    for (const char* junk : {"garbage!", ""}) {
        ASSERT_TRUE(testing_support::writeFile(home.dir() / files[0], junk));
        r = walk(damaged);
        // The scene still has its damaged text, so the log opens with that message. The bake's
        // line starting right after the first newline proves that no line about the cache file
        // came between.
        EXPECT_EQ(r.log.find("[walk] walkable area baked: "), r.log.find('\n') + 1) << r.log;
        // Decoding what is now on disk shows that the junk was replaced, not merely ignored.
        EXPECT_NE(decodeWalkGrid(testing_support::readText(home.dir() / files[0])), nullptr);
    }
}

TEST(WalkWorld, NoGridWithoutGeometry) {
    CacheHome home;
    HslScene scene;
    scene.world.spawns.push_back(WorldPoint{});
    MeshData sky = quadMesh(-3, -3, 3, 3, 0);
    // Sky is the scene's one mesh and doesn't count as ground, hence the 0 triangles in the
    // expected line.
    sky.sky = 1;
    scene.meshes.push_back(sky);
    const Walked r = walk(scene);
    EXPECT_TRUE(startsWith(r.log, "[walk] walkable area baked: 0.0 m2 in 0 area(s) (0 left out, 0.0 m2), 0.0 m2 "
                                  "of seams bridged; 0 triangles, 0x0 cells, 0 spans, "))
        << r.log;
    // A bake did run and was logged, but a result without floor is neither attached nor cached.
    EXPECT_EQ(r.world.grid, nullptr);
    EXPECT_TRUE(entries(home.dir()).empty());
}

TEST(WalkWorld, PruneKeepsTheNewest300) {
    TempDir dir("walk-prune");
    const auto now = fs::file_time_type::clock::now();
    // 301 grids, file k older by 301 - k seconds; the two oldest share a time.
    for (int k = 0; k < 301; ++k) {
        // Consecutive numbers padded to one width, so the order by path is the order of k.
        const fs::path p = dir / walkCacheName(uint64_t(1000 + k));
        ASSERT_TRUE(testing_support::writeFile(p, "g"));
        // Files 0 and 1 are both 400 s old, file 2 is 299 s old and file 300 is 1 s old. With 301
        // files one has to go, and the tie decides which.
        fs::last_write_time(p, now - std::chrono::seconds(k <= 1 ? 400 : 301 - k));
    }
    // None of these ends in exactly ".owg". They are ten hours old, so they would be the first to
    // go if they counted as grids.
    for (const char* other : {"notes.txt", "x.owg.part", "a.OWG", "b.owgx"}) {
        ASSERT_TRUE(testing_support::writeFile(dir / other, "keep"));
        fs::last_write_time(dir / other, now - std::chrono::hours(10));
    }
    walkworld_detail::pruneWalkCache(dir.path.string());
    const auto left = entries(dir.path);
    EXPECT_EQ(left.size(), 300u + 4u);
    EXPECT_FALSE(fs::exists(dir / walkCacheName(1000))) << "the oldest, first by path on equal times";
    EXPECT_TRUE(fs::exists(dir / walkCacheName(1001)));
    // At exactly 300 grids a second pass must remove nothing.
    walkworld_detail::pruneWalkCache(dir.path.string());
    EXPECT_EQ(entries(dir.path).size(), 304u);
    walkworld_detail::pruneWalkCache((dir / "missing").string());  // errors are ignored

    // Through the walk world: 300 old grids and one new write leave 300, the new one kept.
    CacheHome home;
    fs::create_directories(home.dir());
    for (int k = 0; k < 300; ++k) {
        const fs::path p = home.dir() / walkCacheName(uint64_t(k));
        ASSERT_TRUE(testing_support::writeFile(p, "g"));
        // Grid 0 is the oldest at 1000 s and grid 299 the newest at 701 s, all of them older than
        // the file that walk writes next.
        fs::last_write_time(p, now - std::chrono::seconds(1000 - k));
    }
    TempDir in("walk-input");
    ASSERT_TRUE(testing_support::writeFile(in / "h.apk", "h"));
    HslScene scene = homeScene(in / "h.apk");
    walk(scene);
    EXPECT_EQ(entries(home.dir()).size(), 300u);
    EXPECT_TRUE(fs::exists(home.dir() / walkCacheName(walkCacheKey(scene, scene.world))));
    // The new file makes 301, so pruning after the write takes grid 0 and leaves grid 1.
    EXPECT_FALSE(fs::exists(home.dir() / walkCacheName(0)));
    EXPECT_TRUE(fs::exists(home.dir() / walkCacheName(1)));
}

TEST(WalkWorld, GeometryCollidersForGravityWorlds) {
    HslScene scene;
    scene.meshes.push_back(quadMesh(-3, -3, 3, 3, 0, "Floor"));
    // Raises the floor by 2 m so the checks below can tell whether the mesh's placement reached
    // the positions.
    scene.meshes[0].translation[1] = 2;
    MeshData glass = quadMesh(0, 0, 1, 1, 0, "Glass");
    glass.blend = 1;
    scene.meshes.push_back(glass);
    MeshData sky = quadMesh(0, 0, 1, 1, 0, "Sky");
    sky.sky = 1;
    scene.meshes.push_back(sky);
    MeshData glow = quadMesh(0, 0, 1, 1, 0, "Glow");
    glow.additive = 1;
    scene.meshes.push_back(glow);
    MeshData overlay = quadMesh(0, 0, 1, 1, 0, "Overlay");
    overlay.overlay = 1;
    scene.meshes.push_back(overlay);
    MeshData empty = quadMesh(0, 0, 1, 1, 0, "Empty");
    empty.indices.clear();
    scene.meshes.push_back(empty);
    // 250 m wide is left out and 200 m is kept, which puts the size limit somewhere from 200 m up
    // to below 250 m.
    scene.meshes.push_back(quadMesh(-125, -1, 125, 1, 0, "Wide250"));
    scene.meshes.push_back(quadMesh(-100, -1, 100, 1, 0, "Wide200"));

    const auto geo = geometryColliders(scene);
    // Of the eight meshes two remain, in scene order; glass, sky, glow, overlay, the mesh without
    // indices and the too wide one are dropped.
    ASSERT_EQ(geo.size(), 2u);
    EXPECT_EQ(geo[0].name, "Floor");
    EXPECT_EQ(geo[1].name, "Wide200");
    for (const WorldCollider& c : geo) {
        EXPECT_EQ(c.kind, WorldCollider::kTriangleMesh);
        EXPECT_EQ(c.role, 0);
        EXPECT_EQ(c.world[0], 1.0f);
        // The mesh's 2 m height is already in the positions, so the collider's own matrix must not
        // hold it as well, or it would be applied twice.
        EXPECT_EQ(c.world[13], 0.0f);
        EXPECT_EQ(c.indices.size(), 6u);
    }
    EXPECT_EQ(geo[0].positions[1], 2.0f) << "positions are in world space";

    HomeWorld world;
    world.gravity.push_back(WorldGravity{});
    WorldCollider trigger;
    trigger.role = WorldCollider::kTrigger;
    trigger.name = "trigger";
    world.colliders.push_back(trigger);
    WorldCollider floorOnly = trigger;
    // Neither a trigger nor a collider of role 5 counts as solid ground here, so the world still
    // gets the drawn geometry.
    floorOnly.role = 5;
    world.colliders.push_back(floorOnly);
    HomeWorld done = finishWalkWorld(scene, world);
    // The world's own two colliders keep their places and the two from the geometry follow.
    ASSERT_EQ(done.colliders.size(), 4u);
    EXPECT_EQ(done.colliders[0].name, "trigger");
    EXPECT_EQ(done.colliders[2].name, "Floor");
    EXPECT_EQ(done.colliders[3].name, "Wide200");

    // One collider with any of these roles is enough to keep the geometry out, leaving the world's
    // two.
    for (int role : {0, 2, 4}) {
        HomeWorld solid = world;
        solid.colliders[1].role = role;
        EXPECT_EQ(finishWalkWorld(scene, solid).colliders.size(), 2u) << role;
    }
    // Without a gravity entry the geometry isn't added, even though the world has no solid
    // collider.
    HomeWorld noGravity = world;
    noGravity.gravity.clear();
    EXPECT_EQ(finishWalkWorld(scene, noGravity).colliders.size(), 2u);
}

TEST(WalkWorld, CacheSwitchedOffEvenWhenEmpty) {
    TempDir tmp("walk-cache");
    // The variable is set but has no value: being present is what switches the cache off.
    ASSERT_EQ(runChild("NoCache", {"XDG_CACHE_HOME=" + tmp.path.string(), "OH_NO_WALK_CACHE="}), 0);
    EXPECT_TRUE(fs::exists(tmp / "ran"));
    EXPECT_FALSE(fs::exists(tmp / "orvel-home"));
}

TEST(WalkWorld, FailedWriteLeavesNothing) {
    TempDir tmp("walk-cache");
    ASSERT_EQ(runChild("WriteFails", {"XDG_CACHE_HOME=" + tmp.path.string()}), 0);
    EXPECT_TRUE(fs::exists(tmp / "ran"));
    // A missing folder would look empty as well; the child itself checks that the folder exists.
    EXPECT_TRUE(entries(tmp / "orvel-home/walk").empty());
}

TEST(WalkWorld, LinkAtThePartNameIsRemoved) {
    TempDir tmp("walk-cache");
    ASSERT_EQ(runChild("PlantedLink", {"XDG_CACHE_HOME=" + tmp.path.string()}), 0);
    EXPECT_TRUE(fs::exists(tmp / "ran"));
}

TEST(WalkWorldChild, NoCache) {
    CHILD_ONLY();
    TempDir in("walk-input");
    ASSERT_TRUE(testing_support::writeFile(in / "h.apk", "h"));
    const HslScene scene = homeScene(in / "h.apk");
    // The second load would report a cache hit if the first had stored anything.
    for (int i = 0; i < 2; ++i) {
        const Walked r = walk(scene);
        EXPECT_TRUE(startsWith(r.log, "[walk] walkable area baked: ")) << r.log;
        EXPECT_NE(r.world.grid, nullptr);
    }
    childRan();
}

TEST(WalkWorldChild, WriteFails) {
    CHILD_ONLY();
    TempDir in("walk-input");
    ASSERT_TRUE(testing_support::writeFile(in / "h.apk", "h"));
    const HslScene scene = homeScene(in / "h.apk");
    // Writing past the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it turns into an ordinary write error that the cache code gets to see.
    signal(SIGXFSZ, SIG_IGN);
    constexpr rlim_t kTiny = 16;  // bytes: below any grid text
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Lowers just the soft limit; with the hard one untouched the process may raise it again
    // later.
    struct rlimit lim = {kTiny, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    // The log isn't checked: gtest captures stderr in a temporary file, which is under the same
    // 16-byte limit.
    const Walked r = walk(scene);
    EXPECT_NE(r.world.grid, nullptr) << "the bake still gives the world its grid";
    const fs::path dir = walkCacheDir();
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(entries(dir).empty());
    // Lifted before the test ends because gtest's own output may be going to a file too.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    childRan();
}

TEST(WalkWorldChild, PlantedLink) {
    CHILD_ONLY();
    TempDir in("walk-input");
    ASSERT_TRUE(testing_support::writeFile(in / "h.apk", "h"));
    ASSERT_TRUE(testing_support::writeFile(in / "target", "precious"));
    const HslScene scene = homeScene(in / "h.apk");
    const fs::path dir = walkCacheDir();
    fs::create_directories(dir);
    const fs::path path = dir / walkCacheName(walkCacheKey(scene, scene.world));
    // This process's first working file.
    const fs::path part = path.string() + ".part." + std::to_string(getpid()) + ".1";
    // The name ends in this process's id and 1, so it matches the first grid the process writes.
    // That is why this test needs a process of its own.
    fs::create_symlink(in / "target", part);
    const Walked r = walk(scene);
    ASSERT_NE(r.world.grid, nullptr);
    // The grid was not written through the link, so the file it pointed to keeps its content.
    EXPECT_EQ(testing_support::readText(in / "target"), "precious");
    // symlink_status looks at the link itself; following it would test the target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(testing_support::readText(path), encodeWalkGrid(*r.world.grid));
    EXPECT_EQ(entries(dir).size(), 1u);
    childRan();
}

}  // namespace
