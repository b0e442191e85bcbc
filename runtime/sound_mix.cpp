// Channel mixdown to stereo and the quiet-bed gain of the home's ambience.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "runtime/sound_player.h"

namespace {

constexpr uint64_t kEnergyStride = 7;       // energy measured over every 7th frame
constexpr double kAmbisonicDominance = 1.5;  // W channel above each of X, Y, Z
constexpr double kAmbisonicSide = 0.7;
constexpr double kSurroundCentre = 0.707;
constexpr double kSurroundBack = 0.5;
constexpr double kFullScale = 32768.0;
constexpr double kTargetRms = 0.0316;  // about -30 dBFS
constexpr double kMaxGain = 16.0;
constexpr double kMinGain = 1.05;
constexpr double kSilentRms = 1e-6;

// Clamped before the cast, because converting an out-of-range double to int16_t is undefined.
// Fractions are cut towards zero: -1.9 becomes -1.
int16_t clamp16(double v) {
    return int16_t(std::trunc(std::clamp(v, -32768.0, 32767.0)));
}

}  // namespace

// Picks a mixdown by channel count and, from four channels up, by content: the ambisonic test
// comes first, then surround for 6 or 8, then the pairwise average for what is left. A count below
// 1 is treated as mono.
void AudioPlayer::toStereo(const int16_t* samples, uint64_t frames, int32_t channels,
                           std::vector<int16_t>& out) {
    out.assign(size_t(frames) * 2, 0);
    const size_t ch = size_t(std::max(channels, 1));
    if (ch == 1) {
        for (uint64_t f = 0; f < frames; ++f) out[2 * f] = out[2 * f + 1] = samples[f];
        return;
    }
    if (ch == 2) {
        std::copy(samples, samples + frames * 2, out.begin());
        return;
    }
    // The test reads four channels per frame, so three-channel sound must skip it.
    if (ch != 3) {
        double e[4] = {0, 0, 0, 0};
        for (uint64_t f = 0; f < frames; f += kEnergyStride)
            for (size_t c = 0; c < 4; ++c) {
                const double s = samples[f * ch + c];
                e[c] += s * s;
            }
        // Energies 900, 500, 400 and 300 pass, since 900 is above 750. Silence fails, as 0 is not
        // above 0, and goes on to the later cases.
        if (e[0] > kAmbisonicDominance * e[1] && e[0] > kAmbisonicDominance * e[2] &&
            e[0] > kAmbisonicDominance * e[3]) {
            for (uint64_t f = 0; f < frames; ++f) {
                const int16_t* s = samples + f * ch;
                // Channel 1 is added on the left and subtracted on the right: 1000 and 500 give
                // 1350 and 650.
                out[2 * f] = clamp16(s[0] + kAmbisonicSide * s[1]);
                out[2 * f + 1] = clamp16(s[0] - kAmbisonicSide * s[1]);
            }
            std::fprintf(stderr, "[AUDIO] %d channels (%s) -> stereo\n", channels, "ambisonic");
            return;
        }
    }
    if (ch == 6 || ch == 8) {
        for (uint64_t f = 0; f < frames; ++f) {
            const int16_t* s = samples + f * ch;
            // Channel 2 goes to both sides and channel 3 is left out. Sums can pass full scale:
            // 20000 in channels 0 and 2 makes 34140, which clamp16 holds at 32767.
            double l = s[0] + kSurroundCentre * s[2] + kSurroundCentre * s[4];
            double r = s[1] + kSurroundCentre * s[2] + kSurroundCentre * s[5];
            if (ch == 8) {
                l += kSurroundBack * s[6];
                r += kSurroundBack * s[7];
            }
            out[2 * f] = clamp16(l);
            out[2 * f + 1] = clamp16(r);
        }
        std::fprintf(stderr, "[AUDIO] %d channels (%s) -> stereo\n", channels, "surround");
        return;
    }
    for (uint64_t f = 0; f < frames; ++f) {
        const int16_t* s = samples + f * ch;
        // Left averages channels 0 and 2, right 1 and 3. With three channels the right is channel
        // 1 alone; channels past the fourth are not used.
        out[2 * f] = clamp16((double(s[0]) + s[2]) / 2);
        out[2 * f + 1] = ch == 3 ? s[1] : clamp16((double(s[1]) + s[3]) / 2);
    }
    std::fprintf(stderr, "[AUDIO] %d channels (%s) -> stereo\n", channels, "quad");
}

// Returns the factor applied, or 1.0 with the samples unchanged.
double AudioPlayer::raiseQuiet(std::vector<int16_t>& pcm) {
    if (pcm.empty()) return 1.0;
    // Starts at 1 so the division by peak below cannot be by zero.
    int peak = 1;
    double squares = 0;
    for (const int16_t s : pcm) {
        peak = std::max(peak, std::abs(int(s)));
        squares += double(s) * double(s);
    }
    const double rms = std::sqrt(squares / double(pcm.size())) / kFullScale;
    if (!(rms > kSilentRms)) return 1.0;
    // The smallest limit wins. An rms of 0.01 with peak 3000 gives 3.16, about 10 dB; with peak
    // 16384 the peak limit holds it to about 2.
    const double gain = std::min({kTargetRms / rms, 32767.0 / peak, kMaxGain});
    // Sound near or above the target is left alone, so this never lowers the volume.
    if (!(gain > kMinGain)) return 1.0;
    // No clamp is needed, because the gain keeps the peak within 32767.
    for (int16_t& s : pcm) s = int16_t(std::lround(double(s) * gain));
    std::fprintf(stderr, "[AUDIO] quiet bed (%.0f dBFS): raised %.1f dB\n", 20 * std::log10(rms),
                 20 * std::log10(gain));
    return gain;
}
