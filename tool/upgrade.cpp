/*
 * Rewrites .oenv packages in place, so that each holds a baked scene whose textures have their
 * smaller levels and which omits the triangles the optimizer rules out. The command loop hands its
 * paths one by one to the upgrade, which loads the scene, stops early if nothing would change,
 * bakes into memory, gathers the package's other members and writes everything back to the same
 * path. Whether the package was already baked is noted before the manifest is altered, and decides
 * which old members are dropped. One progress line is shared by all the packages.
 */
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bake/optimize.h"
#include "bake/scene_bake.h"
#include "core/gcc_string_warning.h"
#include "core/home_edits.h"
#include "package/oenv_manifest.h"
#include "package/oenv_writer.h"
#include "package/zip_io.h"
#include "shadertex/texmips.h"
#include "tool/commands.h"
#include "tool/output_check.h"
#include "tool/progress_line.h"

namespace fs = std::filesystem;

namespace oenvtool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1048576.0;
// The largest member carried over: every carried member is held in memory while the new
// package is written.
constexpr uint64_t kCarryCap = uint64_t(4) << 30;

// Searching backwards from position 0 can match only at the start, so "apks/a.apk" matches "apks/"
// and "x/apks/a.apk" does not.
bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The textures the scene bake will give smaller levels: each distinct eligible source once.
size_t texturesNeedingLevels(const HslScene& scene) {
    // Sources are told apart by address, not content: one source shared by three meshes counts
    // once, two equal copies count twice.
    std::set<const TexSource*> seen;
    size_t count = 0;
    const auto look = [&](const std::shared_ptr<const TexSource>& t) {
        if (t && seen.insert(t.get()).second && texmips::eligible(*t)) ++count;
    };
    for (const MeshData& m : scene.meshes) {
        look(m.baseColorSource);
        look(m.normalSource);
        look(m.ormSource);
        look(m.emissiveSource);
        look(m.lightmapLdrSource);
        for (const auto& named : m.namedTextures) look(named.second);
    }
    return count;
}

}  // namespace

namespace upgrade_detail {

// Appends to `members` what the old package keeps. The manifest must already name the new scene,
// while `world` is the name from before the manifest was cleared. On false the list may be partly
// filled and must not be written.
bool carriedMembers(const std::string& path, const OenvManifest& manifest, bool wasBaked,
                    const std::string& world, std::vector<OenvMember>& members) {
    zipio::Reader zip;
    zip.methods = zipio::Methods::StoredOrDeflated;
    std::string error;
    if (!zipio::openFile(zip, path, error)) {
        std::fprintf(stderr, "oenv-tool: can't open %s\n", path.c_str());
        return false;
    }
    const uint64_t n = zipio::entryCount(zip);
    for (uint64_t i = 0; i < n; ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(zip, i, e) || e.directory) continue;
        // The manifest goes to the writer separately and the scene is already in the list, so
        // carrying either would put it in twice. This also drops a stray "scene.bin" from a
        // package baked for the first time.
        if (e.name == "oenv.json" || e.name == manifest.scene || e.name == manifest.scene + ".lz")
            continue;
        // On a first bake the scene takes the place of the homes it was loaded from, so their
        // files are left behind. A package that was already baked keeps such members.
        if (!wasBaked &&
            (startsWith(e.name, "apks/") || startsWith(e.name, "models/") || e.name == world))
            continue;
        OenvMember m;
        m.name = e.name;
        m.store = e.method == zipio::kStored;
        // A stored member (a kept APK, a picture: the large ones) is copied as it is, its
        // CRC-32 checked on the way; the others are read whole and deflated again.
        if (m.store && !e.encrypted) {
            // Only the path is noted, so the old package must stay readable until the writer has
            // copied from it.
            m.copyFrom = path;
            members.push_back(std::move(m));
            continue;
        }
        std::string err;
        // A length other than the one the entry declares counts as a failure, which ends the
        // upgrade before anything is written over the package.
        if (!zipio::readToMemory(zip, i, m.data, kCarryCap, err) || m.data.size() != e.size) {
            std::fprintf(stderr, "oenv-tool: can't read %s in %s\n",
                         zipio::printable(e.name).c_str(), path.c_str());
            return false;
        }
        members.push_back(std::move(m));
    }
    return true;
}

}  // namespace upgrade_detail

int upgrade(const std::string& path, bool optimize, const std::string& prefix,
            const ToolHooks& hooks) {
    OenvManifest manifest;
    if (!oenvReadManifest(path, manifest)) {
        std::fprintf(stderr, "oenv-tool: not a .oenv: %s\n", path.c_str());
        return kToolFailed;
    }
    std::string writeError;
    if (!outputsReady(path, {}, writeError)) {  // before minutes of loading and baking
        std::fprintf(stderr, "oenv-tool: %s\n", writeError.c_str());
        return kToolFailed;
    }
    const Clock::time_point t0 = Clock::now();
    // Must be read before the manifest is given its scene name further down, or every package
    // would look baked.
    const bool wasBaked = !manifest.scene.empty();
    ProgressLine& line = toolProgressLine();
    line.setPrefix(prefix + fs::path(path).filename().string() + ": ");

    HslScene scene;
    std::string error;
    line.show("loading", true);
    const bool loaded = hooks.load({path}, scene, error);
    line.wipe();
    if (!loaded) {
        std::fprintf(stderr, "oenv-tool: %s: %s\n", path.c_str(), error.c_str());
        return kToolFailed;
    }
    // Counted while the scene is still loaded; the number decides whether there is work and
    // appears again in the final report.
    const size_t needLevels = texturesNeedingLevels(scene);

    VisibilityResult vis;
    BakeOptions options;
    bool withVis = false;
    if (optimize) {
        HomeEdits edits;
        const bool haveEdits =
            !scene.packageEdits.empty() && loadHomeEdits(scene.packageEdits, edits);
        withVis = hooks.optimizeForBake(scene, haveEdits ? &edits.objects : nullptr, vis, options);
    }
    // Optimizing counts as a change only if it drops a triangle: 1000 kept of 1000 gives false and
    // the bake gets no options, 990 kept gives true.
    const bool leavesOut = withVis && vis.totalTris > vis.keptTris;
    // A package without a baked scene goes on even when no texture needs levels, since the bake
    // itself is the change.
    if (!leavesOut && needLevels == 0 && wasBaked) {
        std::printf("%s: already up to date\n", path.c_str());
        std::fflush(stdout);
        return kToolOk;
    }

    std::vector<uint8_t> bytes;
    const BakeProgress bakeProgress = [&line](const char* phase, uint64_t done, uint64_t total) {
        const std::string p = phase;
        if (p.empty())
            line.wipe();
        else if (total > 1)
            line.show(p + " " + std::to_string(done) + " of " + std::to_string(total),
                      done == total);
        else
            line.show(p, true);
    };
    // An empty function is passed when the line is disabled, so no progress text is built for
    // nothing.
    const bool baked = bakeScene(scene, bytes, error, leavesOut ? &options : nullptr,
                                 line.enabled() ? bakeProgress : BakeProgress());
    line.wipe();
    if (!baked) {
        std::fprintf(stderr, "oenv-tool: %s: %s\n", path.c_str(), error.c_str());
        return kToolFailed;
    }
    // The loaded scene is not needed past the bake; the carried members may be large.
    scene = HslScene();

    // Copied because the manifest's own field is cleared just below, while the carrying step still
    // needs the name to leave that member out.
    const std::string world = manifest.world;
    if (!wasBaked) {
        manifest.scene = "scene.bin";
        manifest.world.clear();
        manifest.models.clear();
    }
    std::vector<OenvMember> members(1);
    members[0].name = manifest.scene;
    members[0].data = std::move(bytes);
    members[0].lzma = 1;
    members[0].packing = OenvPacking::Default;
    if (!upgrade_detail::carriedMembers(path, manifest, wasBaked, world, members))
        return kToolFailed;

    const OenvProgress compress = compressingProgress(line, "");
    const bool written = oenvWrite(path, manifest, members, error, compress);
    line.wipe();
    if (!written) {
        std::fprintf(stderr, "oenv-tool: %s\n", error.c_str());
        return kToolFailed;
    }
    std::error_code ec;
    // The overload with an error code does not throw, so a failed size query after a successful
    // write merely reports 0 MB.
    const uintmax_t size = fs::file_size(path, ec);
    std::printf("%s: %s%zu textures given their smaller levels, %.0f MB, %.1f s\n", path.c_str(),
                wasBaked ? "" : "baked from its homes, ", needLevels,
                ec ? 0.0 : double(size) / kMiB,
                std::chrono::duration<double>(Clock::now() - t0).count());
    std::fflush(stdout);
    return kToolOk;
}

int upgradeCommand(int argc, char** argv, const ToolHooks& hooks) {
    bool optimize = true;
    size_t total = 0;
    // A first pass counts the paths, so that prefixes such as "[1/3]" know their total. It also
    // lets --no-optimize apply to every package wherever it stands among the arguments.
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--no-optimize")
            optimize = false;
        else
            ++total;
    }
    ProgressLine& line = toolProgressLine();
    // One failed package does not stop the ones after it, but it makes the whole command return
    // failure.
    bool failed = false;
    size_t k = 0;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--no-optimize") continue;
        ++k;
        ORVEL_STRING_COPY_BEGIN
        const std::string prefix = "[" + std::to_string(k) + "/" + std::to_string(total) + "] ";
        ORVEL_STRING_COPY_END
        if (upgrade(argv[i], optimize, prefix, hooks) != kToolOk) failed = true;
    }
    // The line outlives this command's loop and would otherwise keep the last package's prefix.
    line.setPrefix("");
    return failed ? kToolFailed : kToolOk;
}

}  // namespace oenvtool
