#include "import/ambience.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <string_view>

#include "import/apk_manifest.h"
#include "import/fsb5.h"
#include "package/scenezip.h"
#include "package/zip_io.h"
#include "package/zipsafety.h"

namespace {

constexpr size_t kOggSuffix = 4;  // ".ogg"

bool contains(std::string_view s, std::string_view w) {
    return s.find(w) != std::string_view::npos;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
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
    for (uint64_t i = 0; i < count && i <= uint64_t(INT32_MAX); ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(zip, i, e)) continue;
        const std::string low = lower(e.name);
        if (contains(low, ".bank/") && !contains(low, ".strings.bank/")) banks.push_back(int(i));
        if (low.size() <= 3 || low.compare(low.size() - kOggSuffix, kOggSuffix, ".ogg") != 0)
            continue;
        const bool preferred = contains(low, "background") || contains(low, "loop");
        if (!(pick.empty() || (preferred && !pickPreferred))) continue;
        pick = extract(zip, int(i), cap);
        pickPreferred = preferred;
        const size_t slash = e.name.rfind('/');
        const std::string base = slash == std::string::npos ? e.name : e.name.substr(slash + 1);
        name = base.substr(0, base.size() - kOggSuffix);
    }
    if (!pick.empty()) {
        kind = "Ogg loop";
        return pick;
    }
    if (banks.empty()) return {};

    std::vector<std::vector<uint8_t>> blobs;
    std::vector<const std::vector<uint8_t>*> pointers;
    blobs.reserve(banks.size());
    for (int index : banks) blobs.push_back(extract(zip, index, cap));
    for (const auto& b : blobs) pointers.push_back(&b);
    zipio::close(zip);
    std::string description;
    std::vector<uint8_t> ogg = fsb5::ambienceOgg(pointers, &description);
    std::fprintf(stderr, "[scene] ambience from the FMOD bank: %s (%s)\n",
                 ogg.empty() ? "unsupported" : "Ogg Vorbis rebuilt", description.c_str());
    if (ogg.empty()) return {};
    kind = "FMOD bank";
    const size_t open = description.find('"');
    const size_t close = open == std::string::npos ? open : description.find('"', open + 1);
    name =
        close == std::string::npos ? std::string() : description.substr(open + 1, close - open - 1);
    return ogg;
}

}  // namespace

std::vector<uint8_t> findAmbientOgg(const std::string& apkPath, std::string& kind,
                                    std::string& name) {
    try {
        return findIn(apkPath, kind, name);
    } catch (const std::exception&) {
        return {};  // out of memory: the home goes without its ambience
    }
}
