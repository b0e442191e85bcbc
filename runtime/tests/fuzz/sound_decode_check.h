// The promises of AudioPlayer::decode for hostile bytes, shared by the fuzz target and the
// folder's regression test: an accepted sound is one or two channels at a positive rate, whole
// frames, within the time limit and the sample cap; a refused one leaves nothing behind; the
// caller's bytes are never changed.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/sound_player.h"
#include "testing/fuzz_check.h"

namespace sound_fuzz {

inline constexpr uint32_t kSeconds = 2;  // keeps each input quick

inline fuzzcheck::Outcome check(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> before(data, data + size);
    std::vector<int16_t> pcm = {1, 2, 3};
    int32_t channels = 7, rate = 7;
    std::string kind = "sound";
    const bool ok = AudioPlayer::decode(data, size, pcm, channels, rate, &kind, kSeconds);
    if (size && std::memcmp(before.data(), data, size) != 0)
        return fuzzcheck::broken("the input bytes changed");
    if (!ok) {
        if (!pcm.empty() || channels != 0 || rate != 0)
            return fuzzcheck::broken("refused, but something is left");
        return fuzzcheck::kRefused;
    }
    if (channels < 1 || channels > 2 || rate < 1) return fuzzcheck::broken("bad channels or rate");
    if (pcm.empty() || pcm.size() % size_t(channels) != 0)
        return fuzzcheck::broken("no whole frames");
    if (pcm.size() / size_t(channels) > uint64_t(kSeconds) * uint64_t(rate) ||
        pcm.size() > kMaxDecodedSamples)
        return fuzzcheck::broken("longer than the limit");
    if (kind == "sound") return fuzzcheck::broken("accepted without a format");
    return fuzzcheck::kAccepted;
}

}  // namespace sound_fuzz
