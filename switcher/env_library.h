// The switcher's environment library: every package (.oenv) and Meta home APK in the
// environments folder, plus the footprint-and-vista pairs that the data root's "pairs.txt"
// declares, each with a display name, a kind text and a thumbnail. Built from scratch on
// every call; nothing is cached. Everything here may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// One entry of the library; a plain value, copied freely.
struct Env {
    std::string name;                // display name
    std::string kind;                // one of the kind texts below
    std::vector<std::string> files;  // names in the environments folder: one, or footprint + vista
    std::string key;                 // each file name followed by a line feed
    std::vector<uint8_t> pixels;     // thumbnail, RGBA8 row by row; empty when none
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> card;  // the panel's card picture; empty in a scanned list
    int32_t cardWidth = 0;
    int32_t cardHeight = 0;
};

namespace envkind {
inline constexpr const char* kPackage = "Orvel environment";
inline constexpr const char* kPackagePair = "Orvel environment, footprint + vista";
inline constexpr const char* kHome = "Meta home";
inline constexpr const char* kVistaOnly = "Meta home, vista only";
inline constexpr const char* kFootprintOnly = "Meta home, footprint only";
inline constexpr const char* kPair = "Footprint + Vista";
}  // namespace envkind

// The largest thumbnail kept: its RGBA pixels (4 bytes each) may take at most this many bytes,
// and a thumbnail file may be at most this plus kThumbHeaderSlack bytes long.
inline constexpr uint64_t kThumbCap = 67108864;
inline constexpr uint64_t kThumbHeaderSlack = 64;

namespace homeos {
// The thumbnail folder: envs()/".thumbs".
std::filesystem::path thumbs();
}  // namespace homeos

// The whole library: the pairs of "pairs.txt" first (in the file's order), then every listed
// file sorted by name bytes. Never fails; whatever cannot be read is left out (a package
// without a readable manifest, a pair naming a missing file or an unsafe name, a file whose
// name holds a line feed or carriage return). Folder contents are outside input.
std::vector<Env> scanEnvs();

// The display name made from a file stem (prefixes, version suffixes and separators dropped,
// first byte upper-cased).
std::string pretty(std::string_view stem);

// The thumbnail file of a key: thumbs()/(key with '/' and line feeds made '+') + ".ppm".
std::filesystem::path thumbPath(std::string_view key);

// The key of a list of files: each followed by one line feed.
std::string keyOf(const std::vector<std::string>& files);

// Whether `f` may name an environment file: 1 to 255 bytes, not starting with '.', holding
// no '/', '\', line feed, carriage return or "..", with the extension exactly ".oenv" or
// ".apk". Input may be hostile.
bool safeEnvName(std::string_view f);

// Decodes thumbnail bytes (hostile input allowed) into RGBA: a raw P6 PPM when the bytes are
// more than 16 and begin "P6" (sizes read from the first 64 bytes), else any image the image
// decoder reads. False, leaving the outputs untouched, when the bytes give no picture or its
// RGBA pixels would pass kThumbCap.
bool decodeThumb(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& pixels, int32_t& width,
                 int32_t& height);

// The first two white-space separated words of a line of "pairs.txt" (footprint, vista);
// false when the line has fewer. Words after the second are ignored.
bool pairWords(std::string_view line, std::string& a, std::string& b);
