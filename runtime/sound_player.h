// Looping sound players and the decoders behind them. A sound file held in memory is decoded
// whole into interleaved signed 16-bit PCM (WAV, FLAC, MP3, Ogg Vorbis, Ogg Opus; more than two
// channels mixed down to stereo), then looped gaplessly by a playback device of its own.
#pragma once

#include <SDL_audio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The device-wide volume setting, 0..1 (1 at start). Every player volume set by playSounds is
// an edits volume times this. Main thread only.
extern float g_volume;

// While set, every player writes silence and its cursor stands still. Stored by the frame
// loop (release), loaded by the audio callbacks (relaxed).
extern std::atomic<bool> g_audioMuted;

// No decoder produces more than this many samples (1800 s of 48 kHz stereo), whatever the
// caller's time limit: a small hostile file cannot expand without bound.
inline constexpr uint64_t kMaxDecodedSamples = 172'800'000;

// One looping player. Touched by the main thread and, while running, by its device's callback
// thread, which alone moves `cursor` and reads `volume` once per call.
struct AudioPlayer {
    SDL_AudioDeviceID device = 0;  // 0: no device
    std::vector<int16_t> pcm;      // interleaved samples being looped
    int32_t channels = 0;
    int32_t rate = 0;
    uint64_t frames = 0;  // 0: nothing loaded
    uint64_t cursor = 0;  // next frame to play
    bool running = false;
    std::atomic<float> volume{1.0f};  // linear gain applied in the callback

    AudioPlayer() = default;
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;
    // Closes the device when running.
    ~AudioPlayer();

    // Copies frames x channels interleaved samples, raises a quiet sound when `raise` is set,
    // and (re)opens and starts the playback device. With no samples, no frames, no channel or
    // a rate below 1 nothing changes. Logs "[AUDIO] " lines. Main thread.
    void startPCM(const int16_t* samples, uint64_t frames, int32_t channels, int32_t rate,
                  bool raise);
    // Closes the device when running and clears `running`; the samples stay.
    void stop();

    // The device's callback: fills `len` bytes of `stream` with the looped frames times the
    // volume (a trailing partial frame with zeros), silence while muted or empty.
    static void dataCb(void* user, uint8_t* stream, int len);

    // Decodes one sound file held in [data, data + size), which may be hostile. True with
    // `pcm`, `channels` (1 or 2) and `rate` filled; false with all three empty. `kind`, when
    // given, receives the recognised format ("WAV", "FLAC", "MP3", "Ogg Vorbis", "Ogg Opus")
    // and is left unchanged when none is. At most `maxSeconds` (and kMaxDecodedSamples) are
    // kept. Any thread.
    static bool decode(const uint8_t* data, size_t size, std::vector<int16_t>& pcm,
                       int32_t& channels, int32_t& rate, std::string* kind, uint32_t maxSeconds);
    // Decodes Ogg Opus (hostile input) into 48 kHz stereo, at most `maxSeconds`; a channel
    // mapping family of 255 is read as 1. The caller's bytes are not changed. Any thread.
    static bool decodeOpus(const uint8_t* data, size_t size, std::vector<int16_t>& pcm,
                           uint32_t maxSeconds);
    // Mixes `frames` interleaved frames of `channels` (at least 1) channels down to stereo in
    // `out`: mono doubled, stereo copied, first-order ambisonic, 5.1/7.1 surround or quad.
    static void toStereo(const int16_t* samples, uint64_t frames, int32_t channels,
                         std::vector<int16_t>& out);
    // Evens out a quiet bed in place: the gain that brings its level to about -30 dBFS,
    // limited by its peak and by 16; applied (and logged) only when above 1.05. Returns the
    // gain applied, 1 when none was.
    static double raiseQuiet(std::vector<int16_t>& pcm);
};
