// The home's sounds: its own ambience and the background sound its edits choose, decoded for
// the two players. Stand-in until sound playback is built: nothing is decoded or played; only
// the mute flag and the players' volumes exist.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/home_edits.h"

// Set while nobody sees the view (system mode), read by the audio callbacks.
extern std::atomic<bool> g_audioMuted;

// The decoded sounds of one home and the edits values they were decoded for.
struct HomeSounds {
    float homeVolume = 1.0f;
    float volume = 0.8f;
    std::string soundKey;  // background sound path "|" its stamp
};

// One playback device with its volume (read by the audio callback).
struct AudioPlayer {
    std::atomic<float> volume{0.0f};
};

// The background sound's path for the edits file `editsPath`: the edits' file name beside it
// when it is a plain name (no separator, not "." or ".."), else "". Outside text.
std::string soundPathFor(const std::string& editsPath, const std::string& soundFile);

// Decodes the ambience bytes and the edits' background sound (stand-in: decodes nothing and
// records the volumes and the sound key).
HomeSounds loadSounds(const std::vector<uint8_t>& ambience, const HomeEdits& edits,
                      const std::string& editsPath);

// Starts the sounds on the two players (stand-in: sets their volumes only).
void playSounds(AudioPlayer& ambience, AudioPlayer& background, const HomeSounds& sounds,
                float globalVolume);
