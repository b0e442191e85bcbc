// Decoding sound files held in memory: WAV, FLAC and MP3 through libsndfile over the bytes,
// Ogg Vorbis through stb_vorbis, Ogg Opus through opusfile. Each stops at its time limit and
// at kMaxDecodedSamples, so no input expands without bound.
#include <ogg/ogg.h>
#include <opus/opusfile.h>
#include <sndfile.h>
#include <stb_vorbis.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/bytes.h"
#include "runtime/sound_player.h"

namespace {

constexpr size_t kOpusHeadAt = 28;        // OpusHead packet behind a one-segment first page
constexpr size_t kOpusMagicLen = 8;       // "OpusHead"
constexpr size_t kOpusMinSize = 36;       // decode's test: size above this
constexpr size_t kMappingFamilyAt = 46;   // the OpusHead's channel mapping family
constexpr size_t kMappingMinSize = 47;    // the family byte needs more than this
constexpr uint8_t kFamilyUnknown = 255;   // undefined channel order
constexpr uint8_t kFamilyVorbis = 1;      // Vorbis channel order
constexpr size_t kPageHeaderLen = 27;     // Ogg page header before the segment table
constexpr size_t kSegmentCountAt = 26;
constexpr size_t kChecksumAt = 22;
constexpr int32_t kOpusRate = 48000;
constexpr int kOpusBufferFrames = 5760;  // 120 ms at 48 kHz, opusfile's largest packet
constexpr int kReadFrames = 4096;
constexpr size_t kMaxStbBytes = size_t(INT_MAX);
constexpr size_t kVorbisArenaStart = size_t(1) << 20;
constexpr size_t kVorbisArenaMax = size_t(64) << 20;
constexpr uint64_t kPlausibleExpansion = 32;  // samples per file byte (low-rate MP3, Vorbis)

// A float sample in -1..1 as 16-bit, rounded and clamped (NaN to the most negative value).
int16_t toSample(float f) {
    const float s = f * 32768.0f;
    const float c = s >= 32767.0f ? 32767.0f : s > -32768.0f ? s : -32768.0f;
    return int16_t(c >= 0 ? c + 0.5f : c - 0.5f);  // halves away from zero
}

// Frames to keep of a sound with `channels` channels at `rate` under `maxSeconds`.
uint64_t frameCap(uint32_t maxSeconds, int64_t rate, int32_t channels) {
    const uint64_t byTime = uint64_t(maxSeconds) * uint64_t(std::max<int64_t>(rate, 1));
    return std::min(byTime, kMaxDecodedSamples / uint64_t(std::max(channels, 1)));
}

// The Ogg page checksum: CRC-32, polynomial 0x04C11DB7, initial 0, not reflected, no final
// inversion.
uint32_t oggCrc(const uint8_t* p, size_t n) {
    static const auto table = [] {
        struct T { uint32_t v[256]; } t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t.v[i] = r;
        }
        return t;
    }();
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ table.v[((crc >> 24) ^ p[i]) & 0xFF];
    return crc;
}

// Reserves room for the frame count a header tells, which is outside data: trusted for one
// allocation only while it stays within what a file of `size` bytes can plausibly hold.
void reservePlausible(std::vector<int16_t>& raw, int64_t told, uint64_t cap, int32_t channels,
                      size_t size) {
    if (told <= 0 || channels < 1) return;
    if (uint64_t(told) * uint64_t(channels) > kPlausibleExpansion * uint64_t(size)) return;
    raw.reserve(size_t(std::min(uint64_t(told), cap)) * size_t(channels));
}

// libsndfile's virtual I/O over a byte range.
struct MemFile {
    const uint8_t* data;
    sf_count_t size;
    sf_count_t at;
};

sf_count_t memLength(void* user) { return static_cast<MemFile*>(user)->size; }

sf_count_t memSeek(sf_count_t offset, int whence, void* user) {
    auto* f = static_cast<MemFile*>(user);
    sf_count_t base = whence == SEEK_CUR ? f->at : whence == SEEK_END ? f->size : 0;
    if (offset < -base || offset > f->size - base) return -1;
    f->at = base + offset;
    return f->at;
}

sf_count_t memRead(void* to, sf_count_t count, void* user) {
    auto* f = static_cast<MemFile*>(user);
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, f->size - f->at));
    if (n > 0) std::memcpy(to, f->data + f->at, size_t(n));
    f->at += n;
    return n;
}

sf_count_t memWrite(const void*, sf_count_t, void*) { return 0; }

sf_count_t memTell(void* user) { return static_cast<MemFile*>(user)->at; }

bool startsWith(const uint8_t* data, size_t size, const char* magic) {
    const size_t n = std::strlen(magic);
    return size >= n && std::memcmp(data, magic, n) == 0;
}

// WAV, FLAC or MP3 through libsndfile; any other format it reads counts as not opened.
bool decodeSndfile(const uint8_t* data, size_t size, std::vector<int16_t>& pcm,
                   int32_t& channels, int32_t& rate, std::string* kind, uint32_t maxSeconds) {
    MemFile mem{data, sf_count_t(size), 0};
    SF_VIRTUAL_IO io{memLength, memSeek, memRead, memWrite, memTell};
    SF_INFO info{};
    SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &mem);
    if (!f) return false;
    const int type = info.format & SF_FORMAT_TYPEMASK;
    const char* name = nullptr;
    if (startsWith(data, size, "RIFF")) {
        if (type == SF_FORMAT_WAV) name = "WAV";
    } else if (startsWith(data, size, "fLaC")) {
        if (type == SF_FORMAT_FLAC) name = "FLAC";
    } else if (type == SF_FORMAT_MPEG) {
        name = "MP3";
    }
    if (!name) {
        sf_close(f);
        return false;
    }
    if (kind) *kind = name;
    // Float files are scaled to the integer range, not clipped to near silence.
    sf_command(f, SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_TRUE);
    const int32_t ch = std::max(info.channels, 0);
    const uint64_t cap = frameCap(maxSeconds, info.samplerate, ch);
    bool ok = ch > 0 && info.samplerate >= 1;
    std::vector<int16_t> raw;
    try {
        reservePlausible(raw, info.frames, cap, ch, size);
        std::vector<int16_t> buf(size_t(std::max(ch, 1)) * kReadFrames);
        uint64_t got = 0;
        while (ok && got < cap) {
            const sf_count_t want = sf_count_t(std::min<uint64_t>(kReadFrames, cap - got));
            const sf_count_t n = sf_readf_short(f, buf.data(), want);
            if (n <= 0) break;
            raw.insert(raw.end(), buf.begin(), buf.begin() + n * ch);
            got += uint64_t(n);
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    sf_close(f);
    if (!ok || raw.empty()) return false;
    if (ch <= 2) {
        pcm = std::move(raw);
        channels = ch;
    } else {
        AudioPlayer::toStereo(raw.data(), raw.size() / size_t(ch), ch, pcm);
        channels = 2;
    }
    rate = info.samplerate;
    return true;
}

// True when the Vorbis comment header (the stream's second packet) is whole and its counts fit
// in its own bytes. stb_vorbis trusts the comment count and lengths: a damaged count makes it
// allocate, loop and free far beyond the file.
bool vorbisCommentsFit(const uint8_t* data, size_t size) {
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buf = ogg_sync_buffer(&sync, long(size));
    bool fits = false;
    if (buf) {
        std::memcpy(buf, data, size);
        ogg_sync_wrote(&sync, long(size));
        ogg_stream_state stream;
        bool started = false;
        int packets = 0;
        ogg_page page;
        ogg_packet packet;
        bool done = false;
        while (!done && ogg_sync_pageout(&sync, &page) == 1) {
            if (!started) {
                ogg_stream_init(&stream, ogg_page_serialno(&page));
                started = true;
            }
            if (ogg_page_serialno(&page) != stream.serialno) continue;
            ogg_stream_pagein(&stream, &page);
            while (!done && ogg_stream_packetout(&stream, &packet) == 1) {
                if (++packets < 2) continue;
                done = true;
                const auto* p = packet.packet;
                const size_t n = size_t(std::max<long>(packet.bytes, 0));
                constexpr size_t kTag = 7;  // 3, "vorbis"
                if (n < kTag + 4 || p[0] != 3 || std::memcmp(p + 1, "vorbis", 6) != 0) break;
                size_t at = kTag;
                const uint32_t vendor = bytes::rd32(p + at);
                at += 4;
                if (vendor > n - at || n - at - vendor < 4) break;
                at += vendor;
                const uint32_t count = bytes::rd32(p + at);
                at += 4;
                // Each comment holds at least its 4-byte length.
                if (count > (n - at) / 4) break;
                bool ok = true;
                for (uint32_t i = 0; ok && i < count; ++i) {
                    const uint32_t len = n - at >= 4 ? bytes::rd32(p + at) : UINT32_MAX;
                    ok = n - at >= 4 && len <= n - at - 4;
                    at += ok ? 4 + size_t(len) : 0;
                }
                fits = ok;
            }
        }
        if (started) ogg_stream_clear(&stream);
    }
    ogg_sync_clear(&sync);
    return fits;
}

// Ogg Vorbis pulled through stb_vorbis up to the cap.
bool decodeVorbis(const uint8_t* data, size_t size, std::vector<int16_t>& pcm,
                  int32_t& channels, int32_t& rate, uint32_t maxSeconds) {
    if (!vorbisCommentsFit(data, size)) return false;
    // stb_vorbis works in memory of ours: a damaged setup header can make it lose what it
    // allocated itself. The arena grows while the file asks for more, up to a bound.
    std::vector<char> arena;
    stb_vorbis* v = nullptr;
    for (size_t bytes = kVorbisArenaStart; !v && bytes <= kVorbisArenaMax; bytes *= 4) {
        try {
            arena.assign(bytes, 0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        stb_vorbis_alloc alloc{arena.data(), int(arena.size())};
        int error = 0;
        v = stb_vorbis_open_memory(data, int(std::min(size, kMaxStbBytes)), &error, &alloc);
        if (!v && error != VORBIS_outofmem) return false;
    }
    if (!v) return false;
    const stb_vorbis_info info = stb_vorbis_get_info(v);
    const int ch = info.channels;
    const uint64_t cap = frameCap(maxSeconds, int64_t(info.sample_rate), ch);
    std::vector<int16_t> raw;
    bool ok = ch >= 1;
    try {
        if (ok) reservePlausible(raw, stb_vorbis_stream_length_in_samples(v), cap, ch, size);
        // Float samples, converted here: stb's own 16-bit conversion overflows on the wild
        // values a damaged stream decodes to.
        std::vector<float> buf(size_t(std::max(ch, 1)) * kReadFrames);
        uint64_t got = 0;
        while (ok && got < cap) {
            const int want = int(std::min<uint64_t>(kReadFrames, cap - got));
            const int n = stb_vorbis_get_samples_float_interleaved(v, ch, buf.data(), want * ch);
            if (n <= 0) break;
            const size_t at = raw.size(), count = size_t(n) * size_t(ch);
            raw.resize(at + count);
            int16_t* to = raw.data() + at;
            for (size_t i = 0; i < count; ++i) to[i] = toSample(buf[i]);
            got += uint64_t(n);
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    stb_vorbis_close(v);
    if (!ok || raw.empty()) return false;
    if (ch > 2) {
        AudioPlayer::toStereo(raw.data(), raw.size() / size_t(ch), ch, pcm);
        channels = 2;
    } else {
        pcm = std::move(raw);
        channels = ch;
    }
    rate = int32_t(info.sample_rate);
    return true;
}

}  // namespace

bool AudioPlayer::decodeOpus(const uint8_t* data, size_t size, std::vector<int16_t>& pcm,
                             uint32_t maxSeconds) {
    pcm.clear();
    std::vector<uint8_t> copy;
    try {
        copy.assign(data, data + size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (copy.size() > kMappingMinSize && copy[kMappingFamilyAt] == kFamilyUnknown) {
        copy[kMappingFamilyAt] = kFamilyVorbis;
        const size_t count = copy.size() > kSegmentCountAt ? copy[kSegmentCountAt] : 0;
        // The segment table is read only when all of it is there.
        if (count != 0 && copy.size() >= kPageHeaderLen + count) {
            size_t pageLen = kPageHeaderLen + count;
            for (size_t i = 0; i < count; ++i) pageLen += copy[kPageHeaderLen + i];
            if (copy.size() >= pageLen) {
                bytes::wr32(copy.data() + kChecksumAt, 0);
                bytes::wr32(copy.data() + kChecksumAt, oggCrc(copy.data(), pageLen));
            }
        }
    }
    int error = 0;
    OggOpusFile* of = op_open_memory(copy.data(), copy.size(), &error);
    if (!of) {
        std::fprintf(stderr, "[AUDIO] op_open_memory error %d\n", error);
        return false;
    }
    const int ch = op_channel_count(of, -1);
    const uint64_t cap = frameCap(maxSeconds, kOpusRate, ch);
    std::vector<int16_t> raw;
    bool ok = ch >= 1;
    try {
        std::vector<int16_t> buf(size_t(kOpusBufferFrames) * size_t(std::max(ch, 1)));
        uint64_t got = 0;
        while (ok && got < cap) {
            int link = -1;
            const int n = op_read(of, buf.data(), int(buf.size()), &link);
            if (n <= 0) break;
            // A chained link with another channel count would be read in the wrong layout.
            if (op_channel_count(of, link) != ch) break;
            const uint64_t keep = std::min<uint64_t>(uint64_t(n), cap - got);
            raw.insert(raw.end(), buf.begin(), buf.begin() + ptrdiff_t(keep) * ch);
            got += keep;
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    op_free(of);
    if (!ok || raw.empty()) return false;
    toStereo(raw.data(), raw.size() / size_t(ch), ch, pcm);
    return true;
}

bool AudioPlayer::decode(const uint8_t* data, size_t size, std::vector<int16_t>& pcm,
                         int32_t& channels, int32_t& rate, std::string* kind,
                         uint32_t maxSeconds) {
    pcm.clear();
    channels = rate = 0;
    if (!data || size < 4) return false;
    bool ok = false;
    if (size > kOpusMinSize && std::memcmp(data + kOpusHeadAt, "OpusHead", kOpusMagicLen) == 0) {
        if (kind) *kind = "Ogg Opus";
        ok = decodeOpus(data, size, pcm, maxSeconds);
        if (ok) {
            channels = 2;
            rate = kOpusRate;
        }
    } else if (startsWith(data, size, "OggS")) {
        if (kind) *kind = "Ogg Vorbis";
        ok = decodeVorbis(data, size, pcm, channels, rate, maxSeconds);
    } else {
        ok = decodeSndfile(data, size, pcm, channels, rate, kind, maxSeconds);
    }
    if (!ok) {
        pcm.clear();
        channels = rate = 0;
    }
    return ok;
}
