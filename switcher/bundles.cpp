/*
 * Turns bundles in the environments folder into packages and extracts the packages into the cache
 * before they are needed. A request sets g_again and starts a worker only when g_busy was clear;
 * the worker runs passes until no request is left, so requests made during a pass merge into one
 * more. Each pass unpacks bundles before it lists packages, so new packages are extracted in the
 * same pass. The two flags are atomic, while g_failed has no lock and relies on unpackBundles
 * running on one thread at a time.
 */
#include "switcher/bundles.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <vector>

#include "core/homeos.h"
#include "package/oenv_bundle.h"
#include "package/oenv_extract.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWorkerNice = 15;
constexpr size_t kShortestBundlePath = 8;
constexpr double kLogSlowerThan = 0.5;  // seconds: quicker cache hits are not logged

// Signatures of bundles that failed, kept for the life of the process; a changed size or time
// gives a new signature and so another try.
std::set<std::string> g_failed;
std::atomic<bool> g_again{false};
std::atomic<bool> g_busy{false};
std::atomic<int> g_passes{0};
std::mutex g_hookLock;
std::function<void()> g_hook;

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool isBundle(const std::string& path) {
    // Keeps the subtraction below from wrapping round on a short path.
    if (path.size() <= kShortestBundlePath) return false;
    const std::string tail = path.substr(path.size() - 8);
    return tail == ".obundle" || tail == ".OBUNDLE";
}

// name|size|time, or empty when the file cannot be looked at.
std::string signatureOf(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec) return "";
    const auto t = fs::last_write_time(p, ec);
    if (ec) return "";
    return p.filename().string() + "|" + std::to_string(size) + "|" +
           std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              t.time_since_epoch())
                              .count());
}

void pass() {
    {
        // The hook runs under the lock, so setPassHook waits for a running hook, and a hook must
        // not call setPassHook itself.
        std::lock_guard<std::mutex> g(g_hookLock);
        if (g_hook) g_hook();
    }
    ++g_passes;
    unpackBundles();
    const std::string cache = oenvCacheRoot();
    const fs::path envs = homeos::envs();
    std::vector<fs::path> packages;
    // Throws when the folder can't be read, which ends this pass; worker logs it and goes on.
    for (fs::directory_iterator it(envs); it != fs::directory_iterator(); ++it)
        if (it->path().extension() == ".oenv") packages.push_back(it->path());
    for (const fs::path& p : packages) {
        OenvManifest manifest;
        std::vector<std::string> homes, models;
        std::string edits, error;
        const auto t0 = std::chrono::steady_clock::now();
        if (cache.empty()) error = "no package cache folder";
        if (!cache.empty() && oenvExtract(p.string(), cache, manifest, homes, models, edits, error)) {
            const double s = secondsSince(t0);
            if (s > kLogSlowerThan)
                std::fprintf(stderr, "[orvel-switcher] unpacked %s ahead of time (%.1f s)\n",
                             p.filename().c_str(), s);
        } else {
            std::fprintf(stderr, "[orvel-switcher] can't unpack %s: %s\n", p.filename().c_str(),
                         error.c_str());
        }
    }
}

void worker() {
    setpriority(PRIO_PROCESS, 0, kWorkerNice);  // this thread only, on Linux
    for (;;) {
        // Clears the request before the pass starts, so one that arrives during the pass is seen
        // on the next turn.
        if (g_again.exchange(false)) {
            // An exception that left the thread function would end the whole process.
            try {
                pass();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[orvel-switcher] unpacking ahead of time stopped: %s\n",
                             e.what());
            }
            continue;
        }
        // A request can land after the exchange above but before this store, and its caller starts
        // no thread because g_busy is still set. The second look at g_again catches it, and
        // whoever sets g_busy first then serves it.
        g_busy.store(false);
        if (!g_again.load()) return;
        if (g_busy.exchange(true)) return;  // another worker took over
    }
}

}  // namespace

void unpackBundles() {
    const fs::path envs = homeos::envs();
    std::vector<fs::path> bundles;
    std::error_code ec;
    for (fs::directory_iterator it(envs, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        if (isBundle(it->path().string()) && fs::is_regular_file(it->path(), fe))
            bundles.push_back(it->path());
    }
    for (const fs::path& b : bundles) {
        const std::string sig = signatureOf(b);
        if (sig.empty() || g_failed.count(sig)) continue;
        std::vector<std::string> written;
        std::string error;
        const auto t0 = std::chrono::steady_clock::now();
        if (oenvBundleExtract(b.string(), envs.string(), written, error, "", {})) {
            std::error_code rm;
            fs::remove(b, rm);
            std::fprintf(stderr,
                         "[orvel-switcher] unpacked the bundle %s into %zu environments (%.1f s)\n",
                         b.filename().c_str(), written.size(), secondsSince(t0));
        } else {
            std::fprintf(stderr, "[orvel-switcher] can't unpack the bundle %s: %s\n",
                         b.filename().c_str(), error.c_str());
            g_failed.insert(sig);
        }
    }
}

void prepareEnvironments() {
    // The request is stored before g_busy is tested; in the other order a worker could finish in
    // between and leave the request unserved until the next call.
    g_again.store(true);
    if (!g_busy.exchange(true)) std::thread(worker).detach();
}

namespace bundles_detail {

void setPassHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(g_hookLock);
    g_hook = std::move(hook);
}

int passCount() { return g_passes.load(); }

bool workerBusy() { return g_busy.load(); }

}  // namespace bundles_detail
