// The package manifest reader over hostile oenv.json text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "package/oenv_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OenvManifest m;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (oenvParseManifest(text, m)) {
        // What the parser kept must be usable as member paths and must write back out.
        for (const OenvSource& s : m.sources)
            if (!oenv_detail::safeMember(s.file)) __builtin_trap();
        for (const std::string& f : m.models)
            if (!oenv_detail::safeMember(f)) __builtin_trap();
        OenvManifest again;
        if (!oenvParseManifest(oenv_detail::manifestJson(m), again)) __builtin_trap();
    }
    return 0;
}
