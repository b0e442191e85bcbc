/*
 * Finds background sound in an app archive and returns it as Ogg bytes, setting its kind and name
 * through the reference arguments. One pass over the entries extracts a loose .ogg and notes the
 * indexes of sound bank entries; the banks are opened only when that pass yields no Ogg data. A
 * single search object is then carried across the banks, and its result is used unless the search
 * failed. Empty bytes mean there is no ambience, and standard exceptions end the same way.
 */
#include "import/ambience.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "import/apk_manifest.h"
#include "import/fsb5.h"
#include "package/scenezip.h"
#include "package/zip_io.h"
#include "package/zipsafety.h"

namespace {

constexpr size_t kOggSuffix = 4;  // ".ogg"
constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kDefaultBudgetMiB = 64;
constexpr uint64_t kMostBudgetMiB = uint64_t(1) << 20;  // 1 TiB: keeps the product in range

bool contains(std::string_view s, std::string_view w) {
    return s.find(w) != std::string_view::npos;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: passing a negative char to tolower is undefined, and UTF-8 names hold such
    // bytes where char is signed.
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The most a sound bank, or a sample rebuilt from one, may take: OH_AMBIENCE_BUDGET_MB (MiB,
// base 10, at least 1) when set, else the default. Read on each search, which is rare.
uint64_t ambienceBudget() {
    const char* v = std::getenv("OH_AMBIENCE_BUDGET_MB");
    if (!v || !*v) return kDefaultBudgetMiB * kMiB;
    char* end = nullptr;
    const unsigned long long mib = std::strtoull(v, &end, 10);
    // Trailing text such as "64MB", zero, and values past the cap fall back to the default. A
    // number too large for strtoull comes back as its maximum, so the cap catches that too.
    if (*end || mib == 0 || mib > kMostBudgetMiB) return kDefaultBudgetMiB * kMiB;
    return uint64_t(mib) * kMiB;
}

std::vector<uint8_t> findIn(const std::string& apkPath, std::string& kind, std::string& name) {
    const scenezip::Bytes archive = scenezip::get(apkPath);
    if (!archive || archive->empty()) return {};
    zipio::Reader zip;
    std::string error;
    if (!zipio::openShared(zip, archive, error)) return {};
    const uint64_t cap = hslcook::zipsafety::kSceneReadLimits.maxEntryBytes;

    std::vector<int> banks;
    std::vector<uint8_t> pick;
    bool pickPreferred = false;
    const uint64_t count = zipio::entryCount(zip);
    // Indexes are kept as int in banks and passed to extract, so the walk stops at INT32_MAX.
    for (uint64_t i = 0; i < count && i <= uint64_t(INT32_MAX); ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(zip, i, e)) continue;
        const std::string low = lower(e.name);
        if (contains(low, ".bank/") && !contains(low, ".strings.bank/")) banks.push_back(int(i));
        // The length test comes first because a name shorter than the suffix would make the
        // subtraction wrap and compare throw.
        if (low.size() <= 3 || low.compare(low.size() - kOggSuffix, kOggSuffix, ".ogg") != 0)
            continue;
        const bool preferred = contains(low, "background") || contains(low, "loop");
        // Given theme.ogg, loop1.ogg and loop2.ogg in that order, loop1 replaces theme and loop2
        // is passed over without being extracted. An extraction that gave nothing leaves the place
        // open for a later entry.
        if (!(pick.empty() || (preferred && !pickPreferred))) continue;
        pick = extract(zip, int(i), cap);
        pickPreferred = preferred;
        const size_t slash = e.name.rfind('/');
        const std::string base = slash == std::string::npos ? e.name : e.name.substr(slash + 1);
        // Cut from the original spelling, so "assets/Wind_Loop.OGG" gives "Wind_Loop".
        name = base.substr(0, base.size() - kOggSuffix);
    }
    if (!pick.empty()) {
        kind = "Ogg loop";
        return pick;
    }
    if (banks.empty()) return {};

    // One bank at a time: each is read, searched and released before the next, so that only
    // one bank and the chosen sample's rebuilt file are held at once.
    const uint64_t budget = ambienceBudget();
    fsb5::BedSearch search;
    search.budget = budget;
    for (int index : banks) {
        zipio::Entry e;
        if (!zipio::entryAt(zip, uint64_t(index), e)) continue;
        // The size listed for the entry is checked before extraction, so an oversized bank costs
        // no memory and the later banks are still tried.
        if (e.size > budget) {
            std::fprintf(stderr, "[scene] ambience: bank %s skipped (%llu bytes, budget %llu)\n",
                         e.name.c_str(), static_cast<unsigned long long>(e.size),
                         static_cast<unsigned long long>(budget));
            continue;
        }
        const std::vector<uint8_t> bank = extract(zip, index, std::min(cap, budget));
        // overBudget grows across banks; remembering its length here keeps earlier samples from
        // being logged again.
        const size_t skipped = search.overBudget.size();
        fsb5::searchBlob(search, bank);
        for (size_t k = skipped; k < search.overBudget.size(); ++k)
            std::fprintf(stderr,
                         "[scene] ambience: sample \"%s\" skipped (rebuilt %llu bytes, budget "
                         "%llu)\n",
                         search.overBudget[k].name.c_str(),
                         static_cast<unsigned long long>(search.overBudget[k].bytes),
                         static_cast<unsigned long long>(budget));
    }
    zipio::close(zip);
    // Taken before the move below, while the search still holds its Ogg data.
    const std::string description = fsb5::describeBed(search);
    std::vector<uint8_t> ogg;
    if (!search.failed) ogg = std::move(search.ogg);
    std::fprintf(stderr, "[scene] ambience from the FMOD bank: %s (%s)\n",
                 ogg.empty() ? "unsupported" : "Ogg Vorbis rebuilt", description.c_str());
    if (ogg.empty()) return {};
    kind = "FMOD bank";
    // The name is the text between the first two quotes: in x "wind" y they stand at 2 and 7,
    // giving the four characters from 3. Without a pair, the name is empty.
    const size_t open = description.find('"');
    const size_t close = open == std::string::npos ? open : description.find('"', open + 1);
    name =
        close == std::string::npos ? std::string() : description.substr(open + 1, close - open - 1);
    return ogg;
}

}  // namespace

// Judge success by the returned bytes, since name may have been changed even when they are empty.
std::vector<uint8_t> findAmbientOgg(const std::string& apkPath, std::string& kind,
                                    std::string& name) {
    try {
        return findIn(apkPath, kind, name);
    } catch (const std::exception&) {
        return {};  // out of memory: the home goes without its ambience
    }
}
