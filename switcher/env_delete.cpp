/*
 * Deletes a library entry together with what was derived from it: side files, pair lines,
 * thumbnails and extracted cache folders. deleteEnv checks every file before it changes anything,
 * then moves the current choice elsewhere, notes the cache names, and only then removes files.
 * Cache folders go last, either on the calling thread or on a detached one that
 * waitForCacheRemovals can wait for. A failure part-way does not bring back what is already gone;
 * the result lists what was removed until then.
 */
#include "switcher/env_delete.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/homeos.h"
#include "core/replace_file.h"
#include "package/cache_lock.h"
#include "package/oenv_extract.h"
#include "switcher/current_env.h"

namespace fs = std::filesystem;

namespace {

// A prefix is the stem, "-" and 8 hexadecimal digits: one of 9 bytes or fewer has no stem.
constexpr size_t kBarePrefix = 9;

// Guards g_pending, the number of background removals not yet finished.
std::mutex g_pendingMutex;
std::condition_variable g_pendingDone;
unsigned g_pending = 0;
// Read without a lock by whichever thread removes folders, so it is to be set while no removal
// runs.
void (*g_beforeFolderRemoval)(const std::string&) = nullptr;

bool allDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` is a version folder name of the package with this prefix.
bool isVersionOf(std::string_view name, const std::string& prefix) {
    // For the prefix "room-1a2b3c4d", the name "room-1a2b3c4d-52-1700" matches with the digit
    // groups "52" and "1700", while "room-1a2b3c4d.lock" fails for want of the dash.
    if (name.size() <= prefix.size() + 1 || name.substr(0, prefix.size()) != prefix ||
        name[prefix.size()] != '-')
        return false;
    const std::string_view rest = name.substr(prefix.size() + 1);
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !allDigits(rest.substr(0, dash))) return false;
    std::string_view time = rest.substr(dash + 1);
    // The time may be negative, which puts two dashes in a row, as in "52--5".
    if (!time.empty() && time[0] == '-') time.remove_prefix(1);
    return allDigits(time);
}

// The lines of a text as split at line feeds; a final empty piece is no line.
std::vector<std::string_view> linesOf(const std::string& text) {
    // The views point into the text, so it must outlive them; callers keep it in a named variable.
    // Blank lines in the middle are returned as empty views.
    std::vector<std::string_view> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.emplace_back(text.data() + at, end - at);
        at = end + 1;
    }
    return lines;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Returns a copy of the result as it stands, so removals and a changed choice recorded earlier
// still reach the caller.
DeleteResult fail(DeleteResult& r, std::string error) {
    r.ok = false;
    r.error = std::move(error);
    return r;
}

void removeInBackground(std::vector<CacheDoomed> doomed) {
    {
        // Counted before the thread starts, so that a wait called right after this function can't
        // miss the removal.
        std::lock_guard<std::mutex> hold(g_pendingMutex);
        ++g_pending;
    }
    std::thread([list = std::move(doomed)] {
        for (const CacheDoomed& d : list) removeCacheEntries(d);
        std::lock_guard<std::mutex> hold(g_pendingMutex);
        if (--g_pending == 0) g_pendingDone.notify_all();
    }).detach();
}

}  // namespace

CacheDoomed cacheEntriesOf(const std::string& package) {
    CacheDoomed d;
    d.dir = oenvCacheRoot();
    // The name depends on the package's path as well as its stem, so the path must be given in the
    // same form as when it was extracted; otherwise the tag can differ and no folder is found.
    d.prefix = fs::path(package).stem().string() + "-" + oenv_detail::pathTag(package);
    return d;
}

unsigned removeCacheEntries(const CacheDoomed& d) {
    // A prefix without a stem matches no real package, and an empty folder would make the paths
    // below relative to the working directory.
    if (d.prefix.size() <= kBarePrefix || d.dir.empty()) return 0;
    const fs::path dir(d.dir);
    const std::string lockFile = (dir / (d.prefix + ".lock")).string();
    oenv_detail::CacheLock lock;
    oenv_detail::takeCacheLock(lock, lockFile);  // without the lock the removal still goes on

    std::vector<fs::path> doomed;
    std::error_code ec;
    // Folders are listed first and removed afterwards, so the listing is not disturbed by its own
    // deletions.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!isVersionOf(it->path().filename().string(), d.prefix)) continue;
        std::error_code kind;
        // symlink_status does not follow links, so a link with a matching name is left alone and
        // its target is never emptied.
        if (fs::symlink_status(it->path(), kind).type() == fs::file_type::directory)
            doomed.push_back(it->path());
    }
    unsigned count = 0;
    for (const fs::path& p : doomed) {
        std::error_code rm;
        // The marker goes first: a removal cut short must not leave a version that is reused.
        fs::remove(p / ".complete", rm);
        rm.clear();
        if (g_beforeFolderRemoval) g_beforeFolderRemoval(p.string());
        fs::remove_all(p, rm);
        // Only folders removed without an error are counted.
        if (!rm) ++count;
    }
    // The file goes while it is still locked: a waiter that then gets it sees the path no
    // longer names its file and takes a fresh one.
    std::error_code rm;
    fs::remove(lockFile, rm);
    lock.release();
    return count;
}

namespace switcher_detail {
void setBeforeFolderRemoval(void (*hook)(const std::string& folder)) {
    g_beforeFolderRemoval = hook;
}
}  // namespace switcher_detail

void waitForCacheRemovals() {
    std::unique_lock<std::mutex> hold(g_pendingMutex);
    // Returns at once when nothing is pending; removals started during the wait are waited for as
    // well.
    g_pendingDone.wait(hold, [] { return g_pending == 0; });
}

DeleteResult deleteEnv(const Env& env, const std::vector<Env>& all, bool background) {
    DeleteResult r;
    try {
        if (env.files.empty()) return fail(r, "nothing to delete");
        const fs::path envs = homeos::envs();
        const fs::path root = homeos::root();
        for (const std::string& f : env.files) {
            // The parent test rejects names that lead out of the folder or below it: "sub/x.oenv"
            // has the parent envs/sub, not envs.
            if (!safeEnvName(f) || (envs / f).parent_path() != envs)
                return fail(r, "refusing to delete \"" + f + "\"");
            std::error_code ec;
            // The link itself is examined, so an entry whose link points nowhere can still be
            // deleted, while a folder is refused.
            const fs::file_type t = fs::symlink_status(envs / f, ec).type();
            if (t != fs::file_type::regular && t != fs::file_type::symlink)
                return fail(r, f + " is not there");
        }

        // Move `current` off the entry before anything goes.
        bool shown = false;
        const std::string current = readText(root / "current");
        for (std::string_view line : linesOf(current))
            if (!line.empty() && contains(env.files, line)) shown = true;
        if (shown) {
            // Takes the first entry in list order whose files all exist and are not among those
            // being deleted; this also rules out the entry itself. With no such entry the choice
            // is emptied.
            const Env* next = nullptr;
            for (const Env& e : all) {
                bool usable = true;
                for (const std::string& f : e.files) {
                    std::error_code ec;
                    if (contains(env.files, f) || !fs::exists(envs / f, ec)) usable = false;
                }
                if (usable) {
                    next = &e;
                    break;
                }
            }
            const bool moved = next ? setCurrent(*next) : writeCurrent(std::string());
            // Stopping here leaves every file in place.
            if (!moved) return fail(r, "can't change ~/orvel-home/current");
            r.currentChanged = true;
            if (next) r.nowShowing = next->name;
        }

        // The tags come from the paths the packages were extracted from, before they go.
        std::vector<CacheDoomed> caches;
        for (const std::string& f : env.files)
            if (fs::path(f).extension() == ".oenv") {
                CacheDoomed d = cacheEntriesOf((envs / f).string());
                if (!d.dir.empty()) caches.push_back(std::move(d));
            }

        for (const std::string& f : env.files) {
            std::error_code ec;
            // remove returns false without an error when the file has vanished since the check,
            // which also counts as a failure. For a link only the link goes, not its target.
            if (!fs::remove(envs / f, ec) || ec)
                return fail(r, "couldn't delete " + f + (ec ? ": " + ec.message() : std::string()));
            r.removed.push_back("envs/" + f);
            for (const char* side : {".world.json", ".edits.json"}) {
                std::error_code sec;
                // Side files are optional: a missing one is neither an error nor listed.
                if (fs::remove(envs / (f + side), sec) && !sec)
                    r.removed.push_back("envs/" + f + side);
            }
        }

        std::vector<std::string> pairKeys;
        const std::string pairs = readText(root / "pairs.txt");
        std::string kept;
        size_t dropped = 0;
        for (std::string_view line : linesOf(pairs)) {
            std::string a, b;
            // A pair goes when either of its two names is deleted; lines that pairWords does not
            // accept are kept as they are.
            if (pairWords(line, a, b) && (contains(env.files, a) || contains(env.files, b))) {
                ++dropped;
                pairKeys.push_back(a + "\n" + b + "\n");
            } else {
                kept.append(line).push_back('\n');
            }
        }
        // The file is rewritten only when a line was dropped. A failed rewrite is just logged,
        // because the environment's files are already gone.
        if (dropped) {
            std::string error;
            if (replacefile::replaceWith((root / "pairs.txt").string(), kept.data(), kept.size(),
                                         replacefile::PartName::PerWriter, error))
                r.removed.push_back("pairs.txt (" + std::to_string(dropped) +
                                    (dropped == 1 ? " line)" : " lines)"));
            else
                std::fprintf(stderr, "[orvel-switcher] couldn't update pairs.txt\n");
        }

        // Thumbnails are looked up by key: the entry's own, each file alone as "a\n", and each
        // dropped pair as "a\nb\n". A repeated key finds nothing the second time, so no thumbnail
        // is listed twice.
        std::vector<std::string> keys{env.key};
        for (const std::string& f : env.files) keys.push_back(f + "\n");
        keys.insert(keys.end(), pairKeys.begin(), pairKeys.end());
        const fs::path thumbs = homeos::thumbs();
        for (const std::string& k : keys) {
            const fs::path p = thumbPath(k);
            std::error_code ec;
            if (p.parent_path() == thumbs && fs::remove(p, ec) && !ec)
                r.removed.push_back("thumbnail " + p.filename().string());
        }

        if (!caches.empty()) {
            if (background) {
                // The folders removed in the background do not appear in the result, as it is
                // returned before they are known.
                removeInBackground(caches);
            } else {
                for (const CacheDoomed& d : caches) {
                    const unsigned n = removeCacheEntries(d);
                    // One line for each removed version, so two old versions give the same line
                    // twice.
                    for (unsigned i = 0; i < n; ++i)
                        r.removed.push_back("cache/" + d.prefix + "-*");
                }
            }
        }

        std::fprintf(stderr, "[orvel-switcher] deleted %s (%zu files)\n", env.name.c_str(),
                     r.removed.size());
        r.ok = true;
        r.error.clear();
        return r;
    } catch (const std::exception&) {
        // Only allocations throw here (file-system calls report through error codes).
        return fail(r, "couldn't delete " + (env.files.empty() ? std::string() : env.files[0]) +
                           ": not enough memory");
    }
}
