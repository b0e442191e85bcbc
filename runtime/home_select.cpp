/*
 * Finds the home to show, notices when its files change and loads it off the calling thread.
 * watchHome compares the path list and the files' time stamps with those last shown: a changed
 * list, home file or world layer starts loadHome on one thread, while a change to the edits alone
 * is applied to the meshes on screen, with the sounds decoded again on a second thread if needed.
 * Both threads put their results into HomeState and set loadState or soundsReady last, so a reader
 * must see the flag before it touches the results.
 */
#include "runtime/home_select.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/hash_mat.h"
#include "core/homeos.h"
#include "core/world_json.h"
#include "import/hsl_scene.h"
#include "render/renderer.h"
#include "runtime/edits_apply.h"
#include "runtime/vr_session.h"
#include "walk/walk_world.h"

namespace fs = std::filesystem;

namespace {

constexpr double kNsPerSecond = 1e9;
constexpr auto kHoldPoll = std::chrono::milliseconds(10);
constexpr auto kMaxHold = std::chrono::seconds(600);  // a test that died cannot hold it longer

// The whole file as it is (no trimming); empty when it cannot be read.
std::string wholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The link itself is examined, not its target, so a dangling link still counts as existing.
bool entryExists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Test seam: while the file `OH_TEST_LOAD_HOLD` names exists, a finished load waits before
// it hands its home over, so a test can watch the frames that go on during a load.
void holdWhileTestAsks() {
    const char* path = std::getenv("OH_TEST_LOAD_HOLD");
    if (!path || !*path) return;
    const auto until = std::chrono::steady_clock::now() + kMaxHold;
    while (entryExists(path) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(kHoldPoll);
}

// Case matters, and a name that is nothing but the extension doesn't match.
bool hasExactExtension(const std::string& name, const char* ext) {
    const size_t n = std::char_traits<char>::length(ext);
    return name.size() > n && name.compare(name.size() - n, n, ext) == 0;
}

}  // namespace

// Each line of `current` is a path below envs, and lines whose entry is gone are skipped. If none
// is left, the first .apk or .oenv in envs stands in, sorted by path because directory order isn't
// fixed.
std::vector<std::string> currentHome() {
    const fs::path envs = homeos::envs();
    const std::string text = readText((homeos::root() / "current").string());
    std::vector<std::string> list;
    size_t start = 0;
    // The `<=` lets a last line without a newline through; after it, start is one past the size
    // and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (!line.empty()) {
            const fs::path joined = envs / line;
            if (entryExists(joined)) list.push_back(joined.string());
        }
        start = end + 1;
    }
    if (!list.empty()) return list;
    std::vector<std::string> kept;
    std::error_code ec;
    for (fs::directory_iterator it(envs, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (hasExactExtension(name, ".apk") || hasExactExtension(name, ".oenv"))
            kept.push_back(it->path().string());
    }
    if (kept.empty()) return list;
    std::sort(kept.begin(), kept.end());
    list.push_back(kept.front());
    return list;
}

// Modification time in nanoseconds, or "-" if the file can't be examined, so a file that appears
// or vanishes changes the stamp too.
std::string stamp(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return "-";
    const long long ns =
        (long long)st.st_mtim.tv_sec * (long long)kNsPerSecond + (long long)st.st_mtim.tv_nsec;
    return std::to_string(ns);
}

std::string homeKey(const std::vector<std::string>& paths) {
    std::string key;
    for (const std::string& p : paths) key += p + "|" + stamp(p) + "\n";
    return key;
}

void meshPlacement(const MeshData& m, float out[16]) {
    if (m.usePlacement) {
        std::copy(m.placement, m.placement + 16, out);
        return;
    }
    trsMatrix(m.translation, m.rotation, m.scale, out);
}

void HomeState::join() {
    if (loader.joinable()) loader.join();
    if (soundThread.joinable()) soundThread.join();
}

void watchHome(HomeState& s, HomeView& view) {
    const std::vector<std::string> list = s.noPaths ? currentHome() : s.homePaths;
    if (list.empty()) return;
    // The world layer's stamp is part of the key, so writing that file reloads the whole home. The
    // edits have their own stamp because they can be applied in place.
    const std::string key = homeKey(list) + stamp(list[0] + ".world.json");
    const std::string editsStamp = stamp(list[0] + ".edits.json");
    if (list != s.shownList || key != s.shownKey) {
        // A list whose load failed is tried again only once one of its files changed.
        if (key + editsStamp == s.lastFailedKey) return;
        // Assigning to a std::thread that is still joinable ends the program, so the earlier
        // loader is joined first, and this call waits if it is still running.
        if (s.loader.joinable()) s.loader.join();
        s.loadList = list;
        // Set before the thread starts; afterwards it could overwrite the loader's own loaded or
        // failed state.
        s.loadState.store(kLoadLoading);
        if (view.system && view.fadeTarget) *view.fadeTarget = 0;
        std::fprintf(stderr, "[orvel-home] loading %s%s\n", list[0].c_str(),
                     list.size() > 1 ? " + vista" : "");
        // The list is copied for the thread but the state goes by reference, so HomeState must
        // outlive the loader.
        s.loader = std::thread(loadHome, std::ref(s), list);
        return;
    }
    // With no scene on screen the stamp is not taken, so the change is seen again later.
    if (editsStamp == s.shownEditsStamp || !view.shown || !view.renderer) return;
    HslRenderer& r = *view.renderer;
    // Puts each mesh back to its place in the scene and shows it, so that earlier edits don't
    // carry over into the new ones.
    for (size_t i = 0; i < r.gpuMeshes.size(); ++i) {
        const int32_t src = r.gpuMeshes[i].meshIndex;
        if (src < 0 || size_t(src) >= view.shown->meshes.size()) continue;
        float m[16];
        meshPlacement(view.shown->meshes[size_t(src)], m);
        r.setMeshWorld(i, m);
        r.gpuMeshes[i].shown = 1;
    }
    applyEdits(r, *view.shown, list[0]);
    // This stamp was taken before the edits were read, so a write in between is noticed on the
    // next call.
    s.shownEditsStamp = editsStamp;
    HomeEdits edits;
    std::string editsPath;
    homeEditsFor(*view.shown, list[0], edits, editsPath);
    const std::string soundPath = soundPathFor(editsPath, edits);
    const std::string soundKey = soundPath + "|" + stamp(soundPath);
    s.soundVolumes[0] = edits.homeVolume;
    s.soundVolumes[1] = edits.volume;
    // Going from 0.5 to 0.8 only sets the volume, but moving the home volume to or from zero
    // decodes the sounds again.
    if (soundKey == s.shownSoundKey && (edits.homeVolume > 0) == s.homeAmbienceOn) {
        // Only the volumes changed.
        if (view.ambience) view.ambience->volume.store(edits.homeVolume * view.globalVolume);
        if (view.background) view.background->volume.store(edits.volume * view.globalVolume);
        return;
    }
    if (s.soundThread.joinable()) s.soundThread.join();
    // Cleared only after the join, so the old thread can't set it again and pass its sounds off as
    // the new ones.
    s.soundsReady.store(0);
    s.shownSoundKey = soundKey;
    s.homeAmbienceOn = edits.homeVolume > 0;
    s.soundThread = std::thread(redecodeSounds, std::ref(s), view.shown->ambientOgg, edits,
                                editsPath);
}

void loadHome(HomeState& s, std::vector<std::string> list) {
    const auto start = std::chrono::steady_clock::now();
    auto scene = std::make_unique<HslScene>();
    std::string error;
    if (!loadHslScene(list, *scene, error)) {
        s.loadError = error;
        s.loadState.store(kLoadFailed);
        return;
    }
    const std::string layerPath = list[0] + ".world.json";
    const std::string layer = wholeFile(layerPath);
    HomeWorld world;
    // A layer that doesn't parse leaves the scene's own world in place.
    if (!layer.empty() && worldFromJson(layer, world)) {
        scene->world = std::move(world);
        std::fprintf(stderr, "[orvel-home] world layer from %s\n", layerPath.c_str());
    }
    // Must follow the layer step, so that the walk world and the report describe the world that
    // will be used.
    s.loadedWorld = walkWorld(*scene);
    s.loadedReport = makeHomeReport(*scene, &s.loadedWorld);
    // Covers the scene, the walk world and the report, but not the sounds decoded below.
    s.loadedReport.loadSec =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()) /
        kNsPerSecond;
    HomeEdits edits;
    std::string editsPath;
    homeEditsFor(*scene, list[0], edits, editsPath);
    s.loadedSounds = loadSounds(scene->ambientOgg, edits, editsPath);
    s.loadedScene = std::move(scene);
    holdWhileTestAsks();
    // Comes last, since it announces that the loaded fields above are complete.
    s.loadState.store(kLoadLoaded);
}

void redecodeSounds(HomeState& s, std::vector<uint8_t> ambience, HomeEdits edits,
                    std::string editsPath) {
    HomeSounds sounds = loadSounds(ambience, edits, editsPath);
    s.pendingSounds = std::move(sounds);
    // The release order makes pendingSounds visible to a thread that reads this flag with acquire.
    s.soundsReady.store(1, std::memory_order_release);
}
