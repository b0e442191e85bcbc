#include "package/zipsafety.h"

#include <string_view>
#include <unordered_set>

namespace zipread {
namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Applies the name rules to `name`; on success `norm` holds the name's components without
// empty and "." ones, joined with slashes. Differs on purpose from packages' safeMember
// (oenv_manifest.h): archives from outside get this stricter, normalising rule.
bool safeName(const std::string& name, bool directory, std::string& norm) {
    norm.clear();
    if (name.empty()) return false;
    if (isSep(name[0])) return false;
    if (name.size() >= 2 && isAsciiLetter(name[0]) && name[1] == ':') return false;
    if (name.size() >= 2 && isSep(name.back()) && !directory) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !isSep(name[end])) ++end;
        const std::string_view comp(name.data() + start, end - start);
        if (comp == "..") return false;
        for (char c : comp)
            if (c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
        if (!comp.empty() && comp != ".") {
            if (!norm.empty()) norm += '/';
            norm.append(comp);
        }
        start = end + 1;
    }
    return !norm.empty();
}

bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

bool failAt(std::string* error, const char* kind, uint64_t i, const std::string& name) {
    if (!error) return false;
    return fail(error, std::string(kind) + " at entry " + std::to_string(i) + " ('" +
                           zipio::printable(name) + "')");
}

}  // namespace

bool validateArchive(const zipio::Reader& r, const hslcook::zipsafety::ArchiveReadLimits& limits,
                     std::string* error) {
    const uint64_t count = zipio::entryCount(r);
    if (count > limits.maxEntries) return fail(error, "too many entries");
    try {
        std::unordered_set<std::string> seen;
        seen.reserve(size_t(count < 65535 ? count : 65535));
        uint64_t total = 0;
        zipio::Entry e;
        std::string norm;
        for (uint64_t i = 0; i < count; ++i) {
            if (!zipio::entryAt(r, i, e))
                return fail(error, "invalid central-directory entry " + std::to_string(i));
            // The zip format stores a name's length in 16 bits; anything longer is a fault
            // of the reader, not of the archive.
            if (e.name.size() > 65535)
                return fail(error, "invalid or overlong entry name at index " + std::to_string(i));
            if (e.size > limits.maxEntryBytes)
                return failAt(error, "entry is too large", i, e.name);
            if (e.size > limits.maxTotalBytes || total > limits.maxTotalBytes - e.size)
                return failAt(error, "declared uncompressed total is too large", i, e.name);
            if (!safeName(e.name, e.directory, norm) || seen.size() >= 65535)
                return failAt(error, "unsafe entry name", i, e.name);
            if (!seen.insert(norm).second)
                return failAt(error, "duplicate normalized entry name", i, e.name);
            total += e.size;
        }
    } catch (...) {
        // Only an allocation can throw here; the archive is then not read.
        return fail(error, "not enough memory");
    }
    // Entries sharing bytes (one member listed many times over) multiply what the archive
    // unpacks to.
    std::string why;
    if (count && !zipio::checkLayout(r, why)) return fail(error, why);
    return true;
}

}  // namespace zipread
