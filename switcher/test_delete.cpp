/*
 * Runs the deletion code against a throwaway library and counts the outcomes. The stages are one
 * sequence: each starts from the files the stage before left behind, so reordering them changes
 * what later checks expect. Refusals come first, while everything is still in place, then a single
 * file, a pair, a file named in a leftover pair line, and last the packages with their cache
 * folders, down to an empty library. A failed check is counted and the run goes on.
 */
#include "switcher/test_delete.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/homeos.h"
#include "switcher/current_env.h"
#include "switcher/env_delete.h"
#include "switcher/env_library.h"

namespace fs = std::filesystem;

namespace {

// Tallies instead of stopping, so that one run reports all failures. The caller builds the final
// line and the exit status from the two counts.
struct Checks {
    int run = 0;
    int failed = 0;
    void check(bool pass, const std::string& text) {
        ++run;
        if (!pass) ++failed;
        std::printf("%s  %s\n", pass ? "ok  " : "FAIL", text.c_str());
    }
};

// Binary mode keeps "\n" as one byte, which matters for files that are compared as exact text. The
// parent folder must exist already.
void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
}

// Builds an entry without a scan, so a test can pass names that no scan would return. The key is
// derived from the files, as deletion compares it with the current choice.
Env makeEnv(const std::vector<std::string>& files, const std::string& name) {
    Env e;
    e.files = files;
    e.name = name;
    e.key = keyOf(files);
    return e;
}

// Looks at the path itself and doesn't follow links, so a dangling link still counts as present. A
// path that can't be examined counts as absent.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool gone(const fs::path& p) { return !present(p); }

}  // namespace

int runTestDelete(const std::string& dir) {
    std::error_code ec;
    if (present(dir)) {
        std::fprintf(stderr, "test-delete: %s exists; give a new folder\n", dir.c_str());
        return 2;
    }
    fs::create_directories(dir, ec);
    // The data root is compared with paths built from D further down, so links and relative parts
    // are resolved first. This also catches a folder that could not be created, since canonical
    // fails on a missing path.
    const fs::path D = fs::canonical(dir, ec);
    if (ec) return 2;
    // Set before the first use of homeos below, and overwriting what was there, so that the
    // lookups land in the scratch folder.
    setenv("HOME", D.c_str(), 1);
    setenv("ORVEL_OENV_CACHE", (D / "cache").c_str(), 1);
    const fs::path root = D / "orvel-home", envs = root / "envs", thumbs = envs / ".thumbs",
                   cache = D / "cache";
    // Deletion works on envs() too: both must lie in the scratch folder.
    if (homeos::root() != root || homeos::envs() != envs) return 2;

    fs::create_directories(thumbs, ec);
    fs::create_directories(cache, ec);
    // alpha has every kind of side file, foot and vista form the pair, and the two packages have
    // names where one begins like the other.
    for (const char* f :
         {"alpha.apk", "foot.apk", "vista.apk", "beta.apk", "gamma.oenv", "gammax.oenv",
          "alpha.apk.world.json", "alpha.apk.edits.json", "foot.apk.world.json"})
        writeFile(envs / f, "x");
    for (const char* f :
         {"alpha.apk+.ppm", "foot.apk+vista.apk+.ppm", "foot.apk+.ppm", "beta.apk+.ppm"})
        writeFile(thumbs / f, "x");
    writeFile(root / "keep.txt", "x");
    writeFile(D / "outside.apk", "x");
    // The second line names a file that doesn't exist, so it makes no pair and beta is listed
    // alone.
    writeFile(root / "pairs.txt", "foot.apk vista.apk\nbeta.apk missing.apk\n");
    writeFile(root / "current", "alpha.apk\n");

    // The prefixes under which the cache entries of the two packages are filed; they are computed,
    // so the test follows the real naming.
    const std::string P = cacheEntriesOf((envs / "gamma.oenv").string()).prefix;
    const std::string Q = cacheEntriesOf((envs / "gammax.oenv").string()).prefix;
    fs::create_directories(cache / (P + "-123-456") / "sub", ec);
    writeFile(cache / (P + "-123-456") / "sub" / "scene.bin", "x");
    // The first name has the form prefix, number, number, with a negative second number, and must
    // go with gamma. The other three must stay: another package's prefix, a tail that isn't
    // numbers, and a similar name with a different prefix.
    for (const std::string& f : {P + "-1--4645286059281504627", Q + "-9-9", P + "-junk",
                                 std::string("gamma-deadbeef-1-2")})
        fs::create_directories(cache / f, ec);
    writeFile(cache / (P + ".lock"), "");

    Checks c;
    // Paths that lead out of the folder, things inside it that aren't environments, a missing file
    // and an empty name: each must be refused.
    for (const char* name : {"../outside.apk", "../keep.txt", "..", "a/b.apk", "/etc/passwd",
                             "keep.txt", ".thumbs", "alpha.apk.world.json", "nope.apk", ""}) {
        const DeleteResult r = deleteEnv(makeEnv({name}, name), {}, false);
        c.check(!r.ok, std::string("refuses \"") + name + "\" (" + r.error + ")");
    }
    c.check(present(D / "outside.apk") && present(root / "keep.txt") &&
                present(envs / "alpha.apk.world.json"),
            "refusals left everything alone");

    const std::vector<Env> L = scanEnvs();
    // The pair foot and vista, then alpha, beta, gamma.oenv and gammax.oenv, make five.
    c.check(L.size() == 5, "scan: 1 pair + 4 APKs (" + std::to_string(L.size()) + ")");
    const Env* alpha = nullptr;
    for (const Env& e : L)
        if (e.key == "alpha.apk\n") alpha = &e;
    c.check(alpha != nullptr, "found alpha");
    if (alpha) {
        const DeleteResult r = deleteEnv(*alpha, L, false);
        c.check(r.ok, "deletes alpha " + r.error);
        std::string key = currentKey();
        // Drops the final newline for printing; on an empty key, size() - 1 would wrap around,
        // hence the test.
        const std::string shown = key.empty() ? key : key.substr(0, key.size() - 1);
        c.check(r.currentChanged && !key.empty() && key.find("alpha") == std::string::npos,
                "current moved off alpha to \"" + r.nowShowing + "\" (" + shown + ")");
        c.check(gone(envs / "alpha.apk") && gone(envs / "alpha.apk.world.json") &&
                    gone(envs / "alpha.apk.edits.json") && gone(thumbs / "alpha.apk+.ppm"),
                "alpha's file, world, edits and thumbnail gone");
        // A leftover here would mean that the replacement of `current` was not completed.
        c.check(gone(root / "current.part"), "no current.part left over");
    }

    // Scanned again because the first list still holds alpha, which could then be picked as the
    // successor.
    const std::vector<Env> L2 = scanEnvs();
    const Env* pair = nullptr;
    for (const Env& e : L2)
        if (e.files.size() == 2) pair = &e;
    c.check(pair != nullptr, "found the pair card");
    if (pair) {
        // The file holds the key itself, so writing the key makes the pair current and its
        // deletion has to move the choice.
        writeFile(root / "current", pair->key);
        const DeleteResult r = deleteEnv(*pair, L2, false);
        c.check(r.ok, "deletes the pair " + r.error);
        c.check(gone(envs / "foot.apk") && gone(envs / "vista.apk") &&
                    gone(envs / "foot.apk.world.json"),
                "both files of the pair (and the world) gone");
        c.check(gone(thumbs / "foot.apk+vista.apk+.ppm") && gone(thumbs / "foot.apk+.ppm"),
                "the pair's thumbnails gone");
        const std::string pairs = readText(root / "pairs.txt");
        // Only the line of the deleted pair goes; the one with the missing file is not tidied
        // away.
        c.check(pairs == "beta.apk missing.apk\n",
                "pairs.txt keeps the other line only: \"" + pairs + "\"");
        const std::string key = currentKey();
        c.check(key != pair->key && !key.empty(), "current moved off the pair");
    }

    {
        const DeleteResult r = deleteEnv(makeEnv({"beta.apk"}, "Beta"), scanEnvs(), false);
        c.check(r.ok && gone(envs / "beta.apk") && gone(thumbs / "beta.apk+.ppm"),
                "deletes beta and its thumbnail");
        // beta was deleted as a single entry, yet the line that names it goes too and leaves the
        // file empty.
        c.check(readText(root / "pairs.txt").empty(), "the pair line naming beta went");
    }

    writeFile(root / "current", "gamma.oenv\n");
    const Env G = makeEnv({"gamma.oenv"}, "Gamma"), X = makeEnv({"gammax.oenv"}, "Gammax");
    {
        const DeleteResult r = deleteEnv(G, {G, X}, false);
        c.check(r.ok && gone(envs / "gamma.oenv"), "deletes gamma.oenv");
        c.check(gone(cache / (P + "-123-456")) && gone(cache / (P + "-1--4645286059281504627")) &&
                    gone(cache / (P + ".lock")),
                "its cache folders and lock gone");
        c.check(present(cache / (Q + "-9-9")) && present(cache / (P + "-junk")) &&
                    present(cache / "gamma-deadbeef-1-2"),
                "other cache folders kept");
        // With gamma gone, gammax is the only candidate in the list given.
        c.check(currentKey() == "gammax.oenv\n", "current moved to gammax");
    }
    {
        // The list holds nothing but the entry being deleted, so there is no successor: `current`
        // stays as a file but becomes empty.
        const DeleteResult r = deleteEnv(X, {X}, false);
        c.check(r.ok && r.currentChanged && r.nowShowing.empty() && currentKey().empty() &&
                    present(root / "current"),
                "the last one: current emptied");
    }
    c.check(present(D / "outside.apk") && present(root / "keep.txt") &&
                present(root / "pairs.txt") && present(envs / ".thumbs"),
            "nothing outside envs/ touched");

    std::printf("%d of %d checks passed\n", c.run - c.failed, c.run);
    return c.failed ? 1 : 0;
}
