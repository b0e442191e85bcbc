// The compiled AndroidManifest.xml reader over hostile bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "import/apk_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string package, version;
    readManifestXml(data, size, package, version);
    return 0;
}
