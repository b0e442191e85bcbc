/*
 * Keeps SteamVR's background in step with the chosen environment through a small state machine
 * that the panel loop advances one step at a time. A step first collects a finished render, then
 * compares the choice's signature with the one last started and, if they differ, starts a thread
 * that runs the render command. That thread touches the shared state only through two atomic
 * flags; the calling thread does the rest, from the settings to deleting files. The picture path
 * and the signature change only while no render runs.
 */
#include "switcher/background.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/homeos.h"
#include "core/tinyjson.h"
#include "platform/vr.h"
#include "switcher/current_env.h"
#include "switcher/env_library.h"
#include "switcher/process.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kRenderNice = 15;
constexpr const char* kPanoramaSize = "4096";
constexpr double kDefaultEyeHeight = 1.6;
constexpr const char* kSection = "steamvr";

// Numbers this panel process gave its pictures.
int32_t g_pictures = 0;

double numberOf(const tinyjson::Value& v) {
    return v.type == tinyjson::kInt || v.type == tinyjson::kReal ? v.asNumber() : 0.0;
}

// Points SteamVR at the finished picture, then deletes every other file of its folder.
void apply(const BackgroundPicture& b) {
    // The default height holds only when the side file does not parse; once it does, both values
    // come from it and anything but a number counts as 0.
    double eye = kDefaultEyeHeight, dome = 0;
    tinyjson::Value side;
    if (tinyjson::tryParse(readText(b.picture + ".json"), side)) {
        eye = numberOf(side["eyeHeight"]);
        dome = numberOf(side["domeRadius"]);
    }
    bool refused = false;
    if (const vr::Settings* st = vr::settings()) {
        refused |= st->setString(kSection, "background", b.picture.c_str()) != vr::SettingsNone;
        refused |= st->setBool(kSection, "backgroundUseDomeProjection", true) != vr::SettingsNone;
        refused |= st->setFloat(kSection, "backgroundCameraHeight", float(eye)) != vr::SettingsNone;
        refused |= st->setFloat(kSection, "backgroundDomeRadius", float(dome)) != vr::SettingsNone;
    }
    const fs::path pic(b.picture);
    std::fprintf(stderr, "[orvel-switcher] SteamVR's background: %s (eyes %.2f m, dome %.1f m)%s\n",
                 pic.filename().c_str(), eye, dome, refused ? " (a setting was refused)" : "");
    const std::string keepSide = b.picture + ".json";
    std::error_code ec;
    for (fs::directory_iterator it(pic.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        // Comparing strings works because the iterator builds its paths from the picture's own
        // folder. The separate error code keeps a file that cannot be removed from ending the
        // loop.
        const std::string p = it->path().string();
        if (p == b.picture || p == keepSide) continue;
        std::error_code rm;
        fs::remove_all(it->path(), rm);
    }
}

// The chosen entry's key and its files' last-write times, without separators.
std::string signatureOf(const Env& e) {
    std::string sig = e.key;
    const fs::path envs = homeos::envs();
    for (const std::string& f : e.files) {
        std::error_code ec;
        const auto t = fs::last_write_time(envs / f, ec);
        // A file whose time cannot be read adds nothing, so its loss or return also changes the
        // signature.
        if (!ec) sig += std::to_string(t.time_since_epoch().count());
    }
    return sig;
}

}  // namespace

namespace background_detail {

// The number keeps two pictures of one second apart; the seconds separate panel runs, whose
// counters start again. 1000 and 2 give home-1000-2.png.
std::string pictureName(int64_t seconds, int32_t n) {
    return "home-" + std::to_string(seconds) + "-" + std::to_string(n) + ".png";
}

std::vector<std::string> panoramaCommand(const std::string& picture,
                                         const std::vector<std::string>& files) {
    std::vector<std::string> cmd{(homeos::root() / "bin" / "orvel-home").string(),
                                 "--panorama", picture, "--size", kPanoramaSize, "--spawn"};
    const fs::path envs = homeos::envs();
    for (const std::string& f : files) cmd.push_back((envs / f).string());
    return cmd;
}

}  // namespace background_detail

// The thread holds a reference to this object, and destroying a joinable std::thread would end the
// process.
BackgroundPicture::~BackgroundPicture() { joinBackgroundPicture(*this); }

void joinBackgroundPicture(BackgroundPicture& b) {
    if (b.thread.joinable()) b.thread.join();
}

void updateBackgroundPicture(BackgroundPicture& b, bool homeAppMode) {
    if (!homeAppMode) return;
    // The exchange clears the flag as it reads it, so one picture is applied once. Setting the
    // flag is the thread's last act, so the join hardly waits.
    if (b.done.exchange(false, std::memory_order_acquire)) {
        joinBackgroundPicture(b);
        apply(b);
    } else if (b.failed.exchange(false, std::memory_order_acquire)) {
        // Joined so the next change of the choice renders again; the signature stays, so the
        // same choice is not rendered over and over.
        joinBackgroundPicture(b);
    }
    // A choice changed during a render is picked up by the first step after it ends.
    if (b.thread.joinable()) return;
    const std::vector<Env> envs = scanEnvs();
    if (envs.empty()) return;
    const std::string key = currentKey();
    const Env* chosen = &envs.front();
    for (const Env& e : envs)
        if (e.key == key) {
            chosen = &e;
            break;
        }
    const std::string sig = signatureOf(*chosen);
    if (sig == b.signature) return;
    b.signature = sig;
    const fs::path folder = homeos::root() / "background";
    std::error_code ec;
    fs::create_directories(folder, ec);
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    b.picture = (folder / background_detail::pictureName(seconds, ++g_pictures)).string();
    std::vector<std::string> cmd = background_detail::panoramaCommand(b.picture, chosen->files);
    std::fprintf(stderr, "[orvel-switcher] making SteamVR's background from %s\n",
                 chosen->name.c_str());
    // The state is captured by reference, so it must outlive the thread; the command is moved in
    // and belongs to the thread.
    b.thread = std::thread([&b, cmd = std::move(cmd)] {
        const int32_t r = homeos::run(cmd, kRenderNice, true);
        if (r != 0) {
            std::fprintf(stderr, "[orvel-switcher] the background picture failed (%d)\n", r);
            b.failed.store(true, std::memory_order_release);
        } else {
            b.done.store(true, std::memory_order_release);
        }
    });
}
