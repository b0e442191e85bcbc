// The shell configuration of a Meta home ("configs/shellconfig.jsonc"): the asset that holds
// the home's top scene document.
#pragma once

#include <cstddef>
#include <cstdint>

#include "import/asmh.h"

enum class ShellConfigResult {
    kOk,
    kMissingKey,  // no "firstWorldAssetId" (also after a syntax error)
    kBadIds,      // an id text that does not convert
};

// Reads the "firstWorldAssetId" reference from the configuration text (outside input; leading
// blanks skipped, text after the value ignored): package and ingestion ids as unsigned decimal
// strings, the target id as an integer; a missing member reads as 0.
ShellConfigResult readFirstWorldAssetId(const uint8_t* data, size_t size, AssetKey& key);
