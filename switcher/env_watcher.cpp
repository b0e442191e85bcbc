/*
 * Finds changes by polling: the state of the folders, the pair list and the current key is
 * flattened into one string and compared with the one the caller kept from its previous call.
 */
#include "switcher/env_watcher.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "core/homeos.h"
#include "switcher/bundles.h"
#include "switcher/current_env.h"
#include "switcher/env_library.h"

namespace fs = std::filesystem;

namespace {

void appendFolder(const fs::path& dir, std::string& sig) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code tec;
        const auto t = it->last_write_time(tec);
        sig += it->path().filename().string();
        // A time that cannot be read changes only the signature.
        sig += tec ? std::string("?") : std::to_string(t.time_since_epoch().count());
    }
}

}  // namespace

std::string environmentsSignature() {
    std::string sig;
    appendFolder(homeos::envs(), sig);
    appendFolder(homeos::thumbs(), sig);
    sig += readText(homeos::root() / "pairs.txt");
    sig += '|';
    sig += currentKey();
    return sig;
}

bool watchEnvironments(Panel& p, std::string& signature) {
    std::string now = environmentsSignature();
    if (now == signature) return false;
    // Stored before the rescan, so a change that lands while scanEnvs is running still differs
    // from the stored signature and is picked up by the next call.
    signature = std::move(now);
    prepareEnvironments();
    p.envs = scanEnvs();
    p.showingKey = currentKey();
    return true;
}
