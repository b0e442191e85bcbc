// The manifest of an environment package (.oenv): the first member "oenv.json" of the zip
// archive, naming the environment, the homes and models packed into it, the member paths of
// its edits, thumbnail, baked scene and world files, and the world's own settings. Also the
// member-name safety rule, package and bundle path recognition, and bounded member reads.
// Everything here may be used from any thread on distinct objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/world_settings.h"
#include "package/zip_io.h"

// One home packed into a package: its member path and what the scene loader reported for it.
struct OenvSource {
    std::string file;  // member path of the home's file (an APK)
    std::string role;
    std::string format;
    std::string package;
    std::string version;
};

struct OenvManifest {
    std::string name;                 // display name
    std::vector<OenvSource> sources;  // packed homes, in packing order
    std::vector<std::string> models;  // member paths of packed model files
    std::string edits;                // member path of the edits file, or empty
    std::string thumbnail;            // member path of the thumbnail, or empty
    std::string scene;                // unpacked member path of the baked scene, or empty
    std::string world;                // member path of a world JSON file, or empty
    WorldSettings settings;           // default: nothing set
};

// The largest "oenv.json" or thumbnail read out of a package.
constexpr uint64_t kOenvManifestCap = 67108864;

// Parses the text of an oenv.json (hostile text allowed; only its bytes are read). False,
// with `m` untouched, when it does not parse or is not an object whose "format" is the
// string "oenv". Otherwise `m` is reset and filled (names failing safeMember are dropped),
// and the result is true when a source or a model was kept or a scene is named. Never throws.
bool oenvParseManifest(std::string_view text, OenvManifest& m);
// As above for the manifest of an archive of `entries` entries: every list element names a
// member, so "sources" and "models" keep at most `entries` elements each, and a text holding
// more JSON values than such lists can (oenv_detail::jsonValuesWithin) is refused before it
// is parsed, so a huge list costs no memory.
bool oenvParseManifest(std::string_view text, OenvManifest& m, uint64_t entries);

// Opens the package at `path`, reads and parses its oenv.json (at most 64 MiB). When that
// succeeds, `thumbnail` is not null and the manifest names a thumbnail, the vector's
// contents are replaced by that member (empty when missing or above 64 MiB, which does not
// fail the call). Returns the parse result; false when the archive can't be opened.
bool oenvReadManifest(const std::string& path, OenvManifest& m,
                      std::vector<uint8_t>* thumbnail = nullptr);

// True when `path` is longer than 5 bytes and ends in ".oenv" or ".OENV" (no other mix).
bool isOenvPath(std::string_view path);
// True when `path` is longer than 8 bytes and ends in ".obundle" or ".OBUNDLE".
bool isOenvBundlePath(std::string_view path);

namespace oenv_detail {

// The oenv.json text of `m`: line feeds only, ending in one; every string through quote.
std::string manifestJson(const OenvManifest& m);
// The JSON string literal of `bytes`: '"' and '\' get a backslash, bytes 0x00..0x1F become
// \u00XX (lower-case hex), all other bytes (0x80 and up too) are copied. Differs on purpose
// from the world file's world_detail::q, which drops control bytes: the manifest keeps them.
std::string quote(std::string_view bytes);
// Whether a member name may be used as a relative path: not empty, not starting with '/'
// or '\', no ':' anywhere, and no component (split at '/' and '\') that is exactly "..".
// Differs on purpose from the archive checks' name rule (zipsafety.cpp, for APKs and scene
// archives, which also refuses control bytes and normalises names): packages have their own.
bool safeMember(std::string_view name);
// The bytes of member `name` of `zip` (found ignoring ASCII case, directory part included)
// when its uncompressed and stored sizes are both at most `cap` and it reads back with a
// good CRC-32; otherwise (missing, too large, damaged, out of memory) an empty vector.
std::vector<uint8_t> readMember(zipio::Reader& zip, std::string_view name, uint64_t cap);
// Whether the JSON text holds at most `limit` values, counted from above (one more than its
// commas and opening brackets outside strings). Reads the text once; allocates nothing.
bool jsonValuesWithin(std::string_view text, uint64_t limit);
// The most JSON values a manifest whose lists name at most `entries` members may hold.
uint64_t manifestValueLimit(uint64_t entries);

}  // namespace oenv_detail
