/*
 * Dispatches on the first argument and turns the chosen command's outcome into the exit status.
 * The installer commands keep SteamVR's registration and the manifest file in the data root in
 * step, over a utility connection that they close before returning. The library commands make a
 * fresh scan on each run, so the numbers printed by the listing are the ones the next command
 * accepts as long as the library is unchanged. The one-shot commands print and exit, while the
 * fallthrough hands the process to the panel loop.
 */
#include "switcher/switcher_main.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/homeos.h"
#include "core/replace_file.h"
#include "package/oenv_manifest.h"
#include "platform/vr.h"
#include "switcher/bundles.h"
#include "switcher/current_env.h"
#include "switcher/env_delete.h"
#include "switcher/env_library.h"
#include "switcher/panel_loop.h"
#include "switcher/render_command.h"
#include "switcher/test_delete.h"
#include "switcher/thumbs.h"

namespace fs = std::filesystem;

namespace {

// Must equal the app_key written out in switcherManifest: SteamVR knows the application by that
// key once the manifest is registered, and auto-launch and launch name it by this constant.
constexpr const char* kAppKey = "orvelhome.switcher";
constexpr const char* kProgram = "orvel-switcher";
constexpr const char* kManifestName = "orvel-switcher.vrmanifest";

// Exit statuses of the installer commands.
constexpr int kDone = 0;
// Also returned when the program's own path is unknown or the applications table is missing.
constexpr int kRefused = 1;
// SteamVR isn't running or the connection failed. install() has tried to write the manifest by
// then, so the caller can still register it through the config files.
constexpr int kNoSteamVr = 3;
// Exit status of --set and --delete without a name.
constexpr int kUsage = 2;

// SteamVR is another process with its own working directory, so it needs an absolute path. If that
// can't be worked out, the path is used as it stands. install and uninstall both come here, so
// they name the same file.
fs::path manifestPath() {
    std::error_code ec;
    const fs::path p = homeos::root() / kManifestName;
    const fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}

// Writes the manifest, registers it, turns on auto-launch and restarts the panel, in that order,
// since each step relies on the one before.
int install() {
    std::string program = homeos::selfPath().string();
    if (program.empty()) return kRefused;
    std::error_code ec;
    // A copy in the data root's bin folder is preferred to the running one: started from a build
    // folder, the manifest still names bin/orvel-switcher if that exists, and otherwise the
    // running program.
    const fs::path installed = homeos::root() / "bin" / kProgram;
    if (fs::exists(installed, ec)) program = installed.string();

    const fs::path manifest = manifestPath();
    const std::string text = switcherManifest(program);
    std::string error;
    fs::create_directories(manifest.parent_path(), ec);
    if (!replacefile::replaceWith(manifest.string(), text.data(), text.size(),
                                  replacefile::PartName::Shared, error))
        std::fprintf(stderr, "[orvel-switcher] %s\n", error.c_str());

    // Tested only after the manifest step, because the config-file route named in this message
    // needs that file too.
    if (!homeos::steamVrRunning()) {
        std::fprintf(stderr,
                     "[orvel-switcher] SteamVR isn't running: the installer registers the "
                     "panel in its config files\n");
        return kNoSteamVr;
    }
    vr::InitError initError = 0;
    if (!vr::init(vr::AppType::Utility, &initError)) {
        std::fprintf(stderr, "[orvel-switcher] VR_Init: %s (SteamVR not running)\n",
                     vr::initErrorText(initError).c_str());
        return kNoSteamVr;
    }
    const vr::Applications* apps = vr::applications();
    int status = kRefused;
    if (apps) {
        // Registration comes first because the two calls below find the application by its key.
        const vr::AppError added = apps->addManifest(manifest.c_str(), false);
        std::fprintf(stderr, "[orvel-switcher] AddApplicationManifest: %s\n",
                     apps->errorName(added));
        const vr::AppError auto_ = apps->setAutoLaunch(kAppKey, true);
        std::fprintf(stderr, "[orvel-switcher] auto-launch with SteamVR: %s\n",
                     apps->errorName(auto_));
        // Copies already running are stopped before the launch, so that the panel that comes up is
        // the one the manifest names.
        homeos::stopCopies(kProgram);
        const vr::AppError started = apps->launch(kAppKey);
        std::fprintf(stderr, "[orvel-switcher] start: %s\n", apps->errorName(started));
        // Registration alone decides the status; a failed auto-launch or start is only logged.
        status = added == vr::AppNone ? kDone : kRefused;
    }
    vr::shutdown();
    return status;
}

// Returns 3 before changing anything when SteamVR can't be reached, so the manifest and a running
// panel stay as they were.
int uninstall() {
    if (!homeos::steamVrRunning()) return kNoSteamVr;
    vr::InitError initError = 0;
    if (!vr::init(vr::AppType::Utility, &initError)) {
        std::fprintf(stderr, "[orvel-switcher] VR_Init: %s (SteamVR not running)\n",
                     vr::initErrorText(initError).c_str());
        return kNoSteamVr;
    }
    const fs::path manifest = manifestPath();
    if (const vr::Applications* apps = vr::applications()) {
        // Auto-launch is turned off while the key is still registered. The manifest is then
        // unregistered by its path, and its file is deleted only after that.
        apps->setAutoLaunch(kAppKey, false);
        std::error_code ec;
        if (fs::exists(manifest, ec)) apps->removeManifest(manifest.c_str());
    }
    std::error_code ec;
    fs::remove(manifest, ec);
    homeos::stopCopies(kProgram);
    vr::shutdown();
    std::fprintf(stderr, "[orvel-switcher] the Environments panel is off SteamVR\n");
    return kDone;
}

// Puts the separator before each item but the first: {"a.apk", "b.apk"} with "+" gives
// "a.apk+b.apk", one item stands alone and an empty list gives "".
std::string joined(const std::vector<std::string>& v, const char* sep) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
    return s;
}

int list() {
    const std::vector<Env> envs = scanEnvs();
    const std::string key = currentKey();
    for (size_t i = 0; i < envs.size(); ++i) {
        const Env& e = envs[i];
        std::printf("%c %2zu  %-40s %-28s %s\n", e.key == key ? '*' : ' ', i + 1, e.name.c_str(),
                    e.kind.c_str(), joined(e.files, " + ").c_str());
    }
    return 0;
}

// The first entry that `x` names: its 1-based number in decimal, its first file, its files
// joined by '+', or its name; null when none.
const Env* findEnv(const std::vector<Env>& envs, const std::string& x) {
    for (size_t i = 0; i < envs.size(); ++i) {
        const Env& e = envs[i];
        // All four forms are tried on one entry before the next is looked at, so an entry at
        // position 1 named "2" wins over the second entry. Numbers compare as text: "02" doesn't
        // name entry 2. The result points into `envs` and lives only as long as that vector.
        if (x == std::to_string(i + 1) || (!e.files.empty() && x == e.files[0]) ||
            x == joined(e.files, "+") || x == e.name)
            return &e;
    }
    return nullptr;
}

int setOrDelete(const char* word, int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: orvel-switcher %s NAME|NUMBER\n", word);
        return kUsage;
    }
    const std::string x = argv[2];
    const std::vector<Env> envs = scanEnvs();
    const Env* env = findEnv(envs, x);
    if (!env) {
        std::fprintf(stderr, "orvel-switcher: no environment \"%s\" (see --list)\n", x.c_str());
        return 1;
    }
    // The caller passes only the two words, so whatever isn't --set is a deletion.
    if (std::strcmp(word, "--set") == 0) return setCurrent(*env) ? 0 : 1;

    // Takes the same list that `env` points into, which is also where a successor for the current
    // choice comes from.
    const DeleteResult r = deleteEnv(*env, envs, false);
    if (!r.ok) {
        std::fprintf(stderr, "orvel-switcher: %s\n", r.error.c_str());
        return 1;
    }
    for (const std::string& line : r.removed) std::printf("removed %s\n", line.c_str());
    // An empty nowShowing after a change means that no environment was left to move to.
    if (r.currentChanged) {
        if (r.nowShowing.empty())
            std::printf("(nothing left)\n");
        else
            std::printf("now showing: %s\n", r.nowShowing.c_str());
    }
    return 0;
}

}  // namespace

std::string switcherManifest(const std::string& program) {
    // The quoted text brings its own quotation marks, which is why the path lines below add none.
    const std::string p = oenv_detail::quote(program);
    std::string m = "{\n";
    m += "  \"source\": \"builtin\",\n";
    m += "  \"applications\": [ {\n";
    m += "    \"app_key\": \"orvelhome.switcher\",\n";
    m += "    \"launch_type\": \"binary\",\n";
    m += "    \"binary_path_linux\": " + p + ",\n";
    m += "    \"binary_path_windows\": " + p + ",\n";
    m += "    \"binary_path_linux_arm\": " + p + ",\n";
    m += "    \"arguments\": \"\",\n";
    m += "    \"is_dashboard_overlay\": true,\n";
    m += "    \"strings\": { \"en_us\": { \"name\": \"Environments\",\n";
    m += "      \"description\": \"Switch SteamVR's environment (Orvel Home)\" } }\n";
    m += "  } ]\n";
    m += "}\n";
    return m;
}

int orvelSwitcherMain(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "--install") return install();
    if (cmd == "--uninstall") return uninstall();
    if (cmd == "--list") return list();
    // Passed on even without a name, so that setOrDelete can print the usage and return 2.
    if (cmd == "--set" || cmd == "--delete") return setOrDelete(cmd.c_str(), argc, argv);
    if (cmd == "--test-delete" && argc > 2) return runTestDelete(argv[2]);
    if (cmd == "--render" && argc > 2) return renderCommand(argc, argv);
    if (cmd == "--thumbs") return thumbsCommand();
    if (cmd == "--unpack-bundles") {
        unpackBundles();
        return 0;
    }
    return runPanel();
}
