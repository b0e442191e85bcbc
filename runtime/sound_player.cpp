// The looping player on an SDL audio device: one device per player, signed 16-bit at the
// sound's own rate and channels (SDL converts for the hardware), looped from memory.
#include "runtime/sound_player.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

std::atomic<bool> g_audioMuted{false};

namespace {

constexpr float kCopyGain = 0.999f;  // at or above: frames are copied unscaled

}  // namespace

AudioPlayer::~AudioPlayer() { stop(); }

void AudioPlayer::stop() {
    if (!running) return;
    SDL_CloseAudioDevice(device);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    device = 0;
    running = false;
}

void AudioPlayer::startPCM(const int16_t* samples, uint64_t frameCount, int32_t channelCount,
                           int32_t sampleRate, bool raise) {
    if (!samples || frameCount == 0 || channelCount < 1 || sampleRate < 1) return;
    stop();
    channels = channelCount;
    rate = sampleRate;
    frames = frameCount;
    cursor = 0;
    pcm.assign(samples, samples + frameCount * uint64_t(channelCount));
    if (raise) raiseQuiet(pcm);
    // SDL would otherwise turn SIGINT and SIGTERM into events nobody reads, and the program
    // could no longer be stopped by a signal while a sound plays.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "[AUDIO] device init failed\n");
        return;
    }
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_S16SYS;
    want.channels = uint8_t(channels);
    want.callback = dataCb;
    want.userdata = this;
    SDL_AudioSpec have{};
    // No allowed changes: SDL converts from exactly this format to the hardware's.
    device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        std::fprintf(stderr, "[AUDIO] device init failed\n");
        return;
    }
    SDL_PauseAudioDevice(device, 0);
    running = true;
    std::fprintf(stderr, "[AUDIO] looping ambient: %d Hz, %d ch, %llu frames (%.1fs)\n", rate,
                 channels, static_cast<unsigned long long>(frames), double(frames) / rate);
}

void AudioPlayer::dataCb(void* user, uint8_t* stream, int len) {
    auto* p = static_cast<AudioPlayer*>(user);
    const size_t bytes = size_t(std::max(len, 0));
    const size_t frameBytes = size_t(std::max(p->channels, 1)) * sizeof(int16_t);
    const uint64_t want = bytes / frameBytes;
    if (p->frames == 0 || g_audioMuted.load(std::memory_order_relaxed)) {
        std::memset(stream, 0, bytes);
        return;
    }
    const float gain = std::clamp(p->volume.load(std::memory_order_relaxed), 0.0f, 1.0f);
    const size_t ch = size_t(p->channels);
    uint64_t cursor = p->cursor < p->frames ? p->cursor : 0;
    auto* out = reinterpret_cast<int16_t*>(stream);
    uint64_t done = 0;
    while (done < want) {
        // The longest run up to the loop's end, copied or scaled in one go.
        const uint64_t run = std::min(want - done, p->frames - cursor);
        const int16_t* from = p->pcm.data() + cursor * ch;
        int16_t* to = out + done * ch;
        if (gain >= kCopyGain) {
            std::memcpy(to, from, size_t(run) * frameBytes);
        } else {
            for (size_t i = 0; i < size_t(run) * ch; ++i) to[i] = int16_t(float(from[i]) * gain);
        }
        done += run;
        cursor += run;
        if (cursor >= p->frames) cursor = 0;
    }
    // A trailing partial frame is silence.
    std::memset(stream + want * frameBytes, 0, bytes - size_t(want) * frameBytes);
    p->cursor = cursor;
}
