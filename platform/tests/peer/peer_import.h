// The test compositor's own Vulkan device: imports the runtime's exported eye images from their
// descriptors and reads published layers back, as a compositor would sample them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/envlink.h"

namespace peer {

struct LayerCheck {
    double mean[4] = {};
    uint64_t fnv = 0;
    bool allZero = true;
    bool alphaOpaque = true;
};

class Importer {
public:
    ~Importer();
    // The device whose UUID is `uuid`; false with `error` when there is none.
    bool open(const uint8_t uuid[16], std::string& error);
    // Imports the four images of one hello (takes the descriptors it imports; closes the
    // others itself). False with `error` when any import fails.
    bool importSet(const envlink::EnvExportHello& h, const int fds[4], std::string& error);
    // Reads both layers of image `index` of the current set; false with `error` on failure.
    bool read(uint32_t index, LayerCheck out[2], std::string& error);
    // Validation messages of severity error seen so far.
    uint32_t errors() const;

private:
    void dropSet();
    struct State;
    State* s = nullptr;
};

}  // namespace peer
