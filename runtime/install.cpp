/*
 * Registers the program with SteamVR as its environment application, or takes that registration
 * back, and switches SteamVR's home app setting to match. Both directions check that SteamVR runs,
 * then connect, and only then touch the registration, the setting and running copies. Installing
 * writes the manifest before that check, so the file is in place even when the run ends with
 * status 3. Once connected, a run must end through finish, which closes the connection and turns
 * the results into the exit status.
 */
#include "runtime/install.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "core/homeos.h"
#include "core/replace_file.h"
#include "package/oenv_manifest.h"
#include "platform/vr.h"

namespace fs = std::filesystem;

namespace {

// Must equal the app_key that homeManifest writes, since the installed check and the launch look
// the application up by this key.
constexpr const char* kAppKey = "openvr.tool.steamvr_environments";
constexpr const char* kProgram = "orvel-home";
constexpr const char* kManifestName = "orvel-home.vrmanifest";
constexpr const char* kSection = "steamvr";
constexpr const char* kHomeApp = "enableHomeApp";
constexpr uint32_t kPathBuffer = 4096;
// SteamVR takes a moment to act on the setting before the relaunch check.
constexpr auto kSettleTime = std::chrono::milliseconds(1500);

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kNoSteamVr = 3;

void noSteamVr() {
    std::fprintf(stderr,
                 "[orvel-home] SteamVR isn't running: the installer registers Orvel Home in its "
                 "config files\n");
}

// On false there is no connection to close, so callers return directly instead of going through
// finish.
bool connect() {
    vr::InitError err = 0;
    if (vr::init(vr::AppType::Utility, &err)) return true;
    std::fprintf(stderr, "[orvel-home] VR_Init: %s (SteamVR not running)\n",
                 vr::initErrorText(err).c_str());
    return false;
}

// SteamVR is a separate process with its own working directory, so it gets an absolute path.
// Uninstalling must arrive at the same path to remove what installing added; if the path cannot be
// made absolute, both use it as it is.
fs::path manifestPath() {
    std::error_code ec;
    const fs::path p = homeos::root() / kManifestName;
    const fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}

// Without the applications interface the callers use AppRefused as the result, and this gives the
// matching text.
const char* errorName(const vr::Applications* apps, vr::AppError e) {
    return apps ? apps->errorName(e) : "Refused";
}

// A settings error decides the outcome even when otherwiseOk is true. Call it once, last, and only
// after connect succeeded, because it shuts the connection down.
int finish(vr::SettingsError settingsError, bool otherwiseOk, const char* okText) {
    const char* text = "failed";
    int status = kFailed;
    if (settingsError != vr::SettingsNone)
        std::fprintf(stderr, "[orvel-home] settings error %d\n", int(settingsError));
    else if (otherwiseOk) {
        text = okText;
        status = kOk;
    }
    std::fprintf(stderr, "[orvel-home] %s\n", text);
    vr::shutdown();
    return status;
}

int install() {
    std::string program = homeos::selfPath().string();
    if (program.empty()) {
        std::fprintf(stderr, "[orvel-home] cannot find my own path\n");
        return kFailed;
    }
    std::error_code ec;
    const fs::path kept = homeos::root() / "bin" / kProgram;
    // When a copy exists in the root's bin folder, that one is registered rather than the file
    // this run was started from.
    if (fs::exists(kept, ec)) program = kept.string();
    fs::create_directories(homeos::envs(), ec);

    // A manifest that cannot be written is refused by SteamVR below.
    const fs::path manifest = manifestPath();
    const std::string text = homeManifest(program);
    std::string error;
    replacefile::replaceWith(manifest.string(), text.data(), text.size(),
                             replacefile::PartName::Shared, error);

    if (!homeos::steamVrRunning()) {
        noSteamVr();
        return kNoSteamVr;
    }
    if (!connect()) return kNoSteamVr;
    const vr::Applications* apps = vr::applications();
    const vr::Settings* settings = vr::settings();

    if (apps && apps->isInstalled(kAppKey)) {
        // Zero-filled, so a property that cannot be read compares and prints as an empty string.
        // This block only reports the old program; the replacing is done by addManifest.
        char old[kPathBuffer] = {};
        vr::AppError e = vr::AppNone;
        apps->propertyString(kAppKey, vr::AppProperty::BinaryPath, old, kPathBuffer, &e);
        if (program != old)
            std::fprintf(stderr, "[orvel-home] replacing the existing environment app (%s)\n",
                         old);
    }
    const vr::AppError added = apps ? apps->addManifest(manifest.c_str(), false) : vr::AppRefused;
    std::fprintf(stderr, "[orvel-home] AddApplicationManifest(%s): %s\n", manifest.c_str(),
                 errorName(apps, added));

    // Has to be read before stopCopies, or the relaunch test below could not tell that a copy had
    // been running.
    const bool copiesRan = !homeos::runningCopies(kProgram).empty();
    homeos::stopCopies(kProgram);

    // Starts as refused, so a missing settings interface makes finish report failure.
    vr::SettingsError settingsError = vr::SettingsRefused;
    bool wasOn = false;
    if (settings) {
        // The old value must be read before the write, otherwise it would come back as on whatever
        // it was before.
        wasOn = settings->getBool(kSection, kHomeApp, nullptr);
        settingsError = settings->setBool(kSection, kHomeApp, true);
    }
    std::this_thread::sleep_for(kSettleTime);

    // Starts the program by hand only if it ran before or the setting was already on, no copy has
    // come up during the wait, and no scene application is active. A failed launch is logged but
    // does not change the exit status.
    if ((copiesRan || wasOn) && apps && homeos::runningCopies(kProgram).empty() &&
        apps->sceneApplicationState() == 0) {
        const vr::AppError started = apps->launch(kAppKey);
        std::fprintf(stderr, "[orvel-home] start: %s\n", apps->errorName(started));
    }
    return finish(settingsError, added == vr::AppNone, "Orvel Home is now the environment");
}

int uninstall() {
    if (!homeos::steamVrRunning()) {
        noSteamVr();
        return kNoSteamVr;
    }
    if (!connect()) return kNoSteamVr;
    const vr::Applications* apps = vr::applications();
    const vr::Settings* settings = vr::settings();
    const vr::SettingsError settingsError =
        settings ? settings->setBool(kSection, kHomeApp, false) : vr::SettingsRefused;

    const fs::path manifest = manifestPath();
    std::error_code ec;
    // The registration is removed by manifest path before the file is deleted. Failures here are
    // only logged: the exit status of uninstalling depends on the setting alone.
    if (fs::exists(manifest, ec)) {
        const vr::AppError removed =
            apps ? apps->removeManifest(manifest.c_str()) : vr::AppRefused;
        std::fprintf(stderr, "[orvel-home] RemoveApplicationManifest: %s\n",
                     errorName(apps, removed));
        fs::remove(manifest, ec);
    }
    homeos::stopCopies(kProgram);
    return finish(settingsError, true, "SteamVR's environment restored");
}

}  // namespace

// The path is quoted once and used for all three platform keys; quote supplies the surrounding
// quotation marks, so none are added here.
std::string homeManifest(const std::string& program) {
    const std::string p = oenv_detail::quote(program);
    std::string m = "{\n";
    m += "  \"source\": \"builtin\",\n";
    m += "  \"applications\": [ {\n";
    m += "    \"app_key\": \"openvr.tool.steamvr_environments\",\n";
    m += "    \"launch_type\": \"binary\",\n";
    m += "    \"binary_path_linux\": " + p + ",\n";
    m += "    \"binary_path_linux_arm\": " + p + ",\n";
    m += "    \"binary_path_windows\": " + p + ",\n";
    m += "    \"arguments\": \"\",\n";
    m += "    \"is_dashboard_overlay\": false,\n";
    m += "    \"is_hidden\": true,\n";
    m += "    \"is_internal\": true,\n";
    m += "    \"strings\": { \"en_us\": { \"name\": \"Orvel Home\",\n";
    m += "      \"description\": \"Meta homes as SteamVR's environment\" } }\n";
    m += "  } ]\n";
    m += "}\n";
    return m;
}

int runInstall(bool install_) { return install_ ? install() : uninstall(); }
