// The package manifest reader over hostile oenv.json text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "package/oenv_manifest.h"

namespace {

// Whether `s` writes back unchanged: the JSON reader keeps "\u00XX" escapes as they are, so
// names holding bytes below 0x20 do not survive a rewrite of the manifest.
bool plain(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OenvManifest m;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!oenvParseManifest(text, m)) return 0;
    // What the parser kept must be usable as member paths, and a manifest of plain names
    // must read back after the packer writes it out again.
    bool rewritable = plain(m.scene);
    for (const OenvSource& s : m.sources) {
        if (!oenv_detail::safeMember(s.file)) __builtin_trap();
        rewritable = rewritable && plain(s.file);
    }
    for (const std::string& f : m.models) {
        if (!oenv_detail::safeMember(f)) __builtin_trap();
        rewritable = rewritable && plain(f);
    }
    OenvManifest again;
    if (rewritable && !oenvParseManifest(oenv_detail::manifestJson(m), again)) __builtin_trap();
    return 0;
}
