// FSB5 bank listing, bed choice and the Ogg rebuild over a hostile blob: the chosen sample
// through ambienceOgg, and the first few others through sampleOgg.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "import/fsb5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> blob(data, data + size);
    std::string description;
    const std::vector<uint8_t> ogg = fsb5::ambienceOgg({&blob, nullptr}, &description);
    (void)ogg;
    std::vector<fsb5::Sample> samples;
    fsb5::listSamples(blob, samples);
    constexpr size_t kRebuilt = 4;
    for (size_t i = 0; i < samples.size() && i < kRebuilt; ++i) {
        const std::vector<uint8_t> one = fsb5::sampleOgg(samples[i]);
        (void)one;
    }
    return 0;
}
