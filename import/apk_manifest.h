// Identity of a home APK: the package name and version of its compiled AndroidManifest.xml,
// and `extract`, the capped read of one archive member that the APK readers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "package/zip_io.h"

// Largest manifest entry read; a larger declared size counts as no manifest.
inline constexpr uint64_t kManifestCap = uint64_t(16) << 20;

// The uncompressed bytes of entry `index` of `zip` (hostile archive allowed), checked against
// its CRC-32 and declared size. Empty when the entry cannot be read, is damaged, declares more
// than `cap` bytes or more than its stored bytes can hold (both refused before allocating), or
// its buffer cannot be allocated. Never throws.
std::vector<uint8_t> extract(zipio::Reader& zip, int index, uint64_t cap);

// Reads the root "manifest" element of the APK at `apkPath` (hostile input allowed): sets
// `package` to its "package" attribute and `version` to its "versionName" attribute when
// found, and leaves either untouched otherwise (no APK, no manifest, a damaged one). The
// entry "AndroidManifest.xml" is looked up without regard to case. Reports nothing.
void readManifest(const std::string& apkPath, std::string& package, std::string& version);

// As readManifest over the `size` bytes at `data` of a compiled manifest (hostile input
// allowed; `data` may be null only when `size` is 0). Every read is bounded by `size`.
void readManifestXml(const uint8_t* data, size_t size, std::string& package, std::string& version);
