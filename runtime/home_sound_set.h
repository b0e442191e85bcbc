// The decoded sounds of one home: its own ambience and the background sound its edits name
// (a file beside the edits file), and starting them on the two players.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/home_edits.h"
#include "runtime/sound_player.h"

// Sounds are cut to this length (30 minutes) when decoded.
inline constexpr uint32_t kMaxSoundSeconds = 1800;

// The decoded sounds of one home; a plain value.
struct HomeSounds {
    std::vector<int16_t> homePcm;  // the home's own ambience, interleaved
    int32_t homeChannels = 0;
    int32_t homeRate = 0;
    std::vector<int16_t> backgroundPcm;  // the background sound, interleaved
    int32_t backgroundChannels = 0;
    int32_t backgroundRate = 0;
    std::string soundFile;  // copies of the edits' sound
    std::string soundName;
    float volume = 0.8f;      // background sound volume
    float homeVolume = 1.0f;  // the home's own ambience volume
    // The background sound file; empty when the edits name none or no plain file name.
    std::string backgroundPath;
};

// The background sound's path: the edits' sound file name beside `editsPath` (after its last
// '/' or '\\'), or "" when the name is empty or not a plain file name (holds '/' or '\\', or
// is "." or ".."). The name is outside text. Any thread.
std::string soundPathFor(const std::string& editsPath, const HomeEdits& sound);

// Decodes the home's ambience (when its volume is above 0) and the background sound its
// edits name; a sound that is missing or does not decode is logged ("[orvel-home] ") and left
// empty. Both inputs are outside data. Any thread; touches only its arguments.
HomeSounds loadSounds(const std::vector<uint8_t>& ambientOgg, const HomeEdits& edits,
                      const std::string& editsPath);

// Stops both players and starts each sound `sounds` holds, at its edits volume times
// g_volume (the ambience raised when quiet). Main thread.
void playSounds(AudioPlayer& ambiencePlayer, AudioPlayer& backgroundPlayer,
                const HomeSounds& sounds);
