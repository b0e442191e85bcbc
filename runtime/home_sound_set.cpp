// A home's sounds: finding the background sound beside the edits file, decoding both sounds,
// and starting them on the players.
#include "runtime/home_sound_set.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

// The whole file as bytes; empty when it cannot be read.
std::vector<uint8_t> readBytes(const std::string& path) {
    // A missing file, an empty one and one too large for memory all come back as an empty vector,
    // so loadSounds needs a single check and reports each of them as missing.
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    try {
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
    } catch (const std::bad_alloc&) {
        return {};
    }
}

}  // namespace

// Refusing separators and the two dot names keeps the result in the edits file's own folder. With
// editsPath "/h/a.apk.edits.json", the name "rain.ogg" gives "/h/rain.ogg", while "../rain.ogg"
// gives "". An editsPath without a separator gives the bare name, relative to the working
// directory.
std::string soundPathFor(const std::string& editsPath, const HomeEdits& sound) {
    const std::string& name = sound.soundFile;
    if (name.empty()) return "";
    if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") return "";
    const size_t slash = editsPath.find_last_of("/\\");
    return (slash == std::string::npos ? std::string() : editsPath.substr(0, slash + 1)) + name;
}

HomeSounds loadSounds(const std::vector<uint8_t>& ambientOgg, const HomeEdits& edits,
                      const std::string& editsPath) {
    HomeSounds s;
    s.soundFile = edits.soundFile;
    s.soundName = edits.soundName;
    s.volume = edits.volume;
    s.homeVolume = edits.homeVolume;
    // At volume 0 the decode is skipped and homeChannels stays 0, which playSounds takes as no
    // ambience. Raising the volume later therefore needs a new decode, as no samples were kept.
    if (s.homeVolume > 0 && !ambientOgg.empty()) {
        std::string kind = "sound";
        if (!AudioPlayer::decode(ambientOgg.data(), ambientOgg.size(), s.homePcm, s.homeChannels,
                                 s.homeRate, &kind, kMaxSoundSeconds))
            std::fprintf(stderr, "[orvel-home] %s: %s doesn't decode\n", "the home's ambience",
                         kind.c_str());
    }
    s.backgroundPath = soundPathFor(editsPath, edits);
    // No name and a refused name both end here without a log line; only a named file that yields
    // no bytes is reported as missing.
    if (!s.backgroundPath.empty()) {
        const std::vector<uint8_t> bytes = readBytes(s.backgroundPath);
        if (bytes.empty()) {
            std::fprintf(stderr, "[orvel-home] background sound %s: missing\n",
                         s.backgroundPath.c_str());
        } else {
            std::string kind = "sound";
            if (!AudioPlayer::decode(bytes.data(), bytes.size(), s.backgroundPcm,
                                     s.backgroundChannels, s.backgroundRate, &kind,
                                     kMaxSoundSeconds))
                std::fprintf(stderr, "[orvel-home] %s: %s doesn't decode\n",
                             "the background sound", kind.c_str());
        }
    }
    return s;
}

// Both players stop first, so a home without one of the sounds falls silent instead of keeping the
// previous home's.
void playSounds(AudioPlayer& ambiencePlayer, AudioPlayer& backgroundPlayer,
                const HomeSounds& sounds) {
    ambiencePlayer.stop();
    backgroundPlayer.stop();
    if (sounds.homeChannels > 0 && !sounds.homePcm.empty()) {
        ambiencePlayer.volume.store(sounds.homeVolume * g_volume);
        // The length is in frames, not samples: 96000 interleaved samples in 2 channels are 48000
        // frames. The channel test above also keeps this division from dividing by zero.
        ambiencePlayer.startPCM(sounds.homePcm.data(),
                                sounds.homePcm.size() / size_t(sounds.homeChannels),
                                sounds.homeChannels, sounds.homeRate, true);
    }
    if (sounds.backgroundChannels > 0 && !sounds.backgroundPcm.empty()) {
        // The volume is stored before the start so playback begins at the right level: 0.8 with a
        // g_volume of 0.5 plays at 0.4.
        backgroundPlayer.volume.store(sounds.volume * g_volume);
        backgroundPlayer.startPCM(sounds.backgroundPcm.data(),
                                  sounds.backgroundPcm.size() / size_t(sounds.backgroundChannels),
                                  sounds.backgroundChannels, sounds.backgroundRate, false);
        std::fprintf(stderr,
                     "[orvel-home] background sound %s at %.0f%% (the home's own at %.0f%%)\n",
                     sounds.backgroundPath.c_str(), double(sounds.volume) * 100,
                     double(sounds.homeVolume) * 100);
    }
}
