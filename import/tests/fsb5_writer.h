// Test writer of FSB5 sound banks: sample headers with their extra chunks, a name table and
// sample data of length-prefixed packets, each sample's data aligned to 32 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace fsbw {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kChunkChannels = 1, kChunkRate = 2, kChunkSetupCrc = 11, kChunkLayers = 14;
constexpr uint32_t kRate48000 = 9, kRate44100 = 8;

struct Chunk {
    uint32_t type = 0;
    Bytes payload;
};

inline Chunk u32Chunk(uint32_t type, uint32_t v) {
    Chunk c{type, {}};
    bytes::put32(c.payload, v);
    return c;
}

struct Sample {
    std::string name;
    uint32_t rateIndex = kRate48000;
    uint32_t channelIndex = 0;  // 0 mono, 1 stereo
    uint32_t frames = 0;
    std::vector<Chunk> chunks;
    Bytes data;  // the sample's data as stored (see packets)
};

// Sample data of length-prefixed packets.
inline Bytes packets(const std::vector<Bytes>& list) {
    Bytes d;
    for (const Bytes& p : list) {
        // The length is cut to 16 bits but all the bytes are still appended, so a packet must stay
        // at or below 65535 bytes or the following prefixes no longer line up.
        bytes::put16(d, uint16_t(p.size()));
        d.insert(d.end(), p.begin(), p.end());
    }
    return d;
}

// A Vorbis sample of `frames` frames with the setup CRC `crc` (and `layers` when above 1).
inline Sample vorbis(const std::string& name, uint32_t crc, uint32_t frames,
                     const std::vector<Bytes>& list, uint32_t layers = 1) {
    Sample s;
    s.name = name;
    s.frames = frames;
    s.chunks.push_back(u32Chunk(kChunkSetupCrc, crc));
    if (layers > 1) s.chunks.push_back(u32Chunk(kChunkLayers, layers));
    s.data = packets(list);
    return s;
}

// `build` writes version and mode into the header as given; it doesn't convert the sample data to
// match them.
struct Bank {
    uint32_t version = 1;
    uint32_t mode = 15;
    bool names = true;
    std::vector<Sample> samples;
};

inline Bytes build(const Bank& b) {
    Bytes headers, names, data;
    std::vector<uint32_t> nameOffsets;
    Bytes nameText;
    for (const Sample& s : b.samples) {
        while (data.size() % 32) data.push_back(0);
        // Bit 0 tells that chunks follow, bits 1-4 hold the rate, 5-6 the channels, 7-33 the data
        // offset in 32-byte units and 34-63 the frames. Nothing is masked, so an oversized value
        // spills into its neighbour. With chunks, rate 9, mono and offset 64, the low part is 1 +
        // 18 + 256 = 275.
        const uint64_t word = uint64_t(s.chunks.empty() ? 0 : 1) | uint64_t(s.rateIndex) << 1 |
                              uint64_t(s.channelIndex) << 5 | uint64_t(data.size() / 32) << 7 |
                              uint64_t(s.frames) << 34;
        bytes::put64(headers, word);
        for (size_t i = 0; i < s.chunks.size(); ++i) {
            const Chunk& c = s.chunks[i];
            const uint32_t more = i + 1 < s.chunks.size() ? 1 : 0;
            // Bit 0 says another chunk follows, 24 bits give the payload size and the top 7 the
            // type: a lone 4-byte setup CRC gives 0x16000008.
            bytes::put32(headers, more | uint32_t(c.payload.size()) << 1 | c.type << 25);
            headers.insert(headers.end(), c.payload.begin(), c.payload.end());
        }
        data.insert(data.end(), s.data.begin(), s.data.end());
        nameOffsets.push_back(uint32_t(nameText.size()));
        nameText.insert(nameText.end(), s.name.begin(), s.name.end());
        nameText.push_back(0);
    }
    if (b.names) {
        // Offsets count from the start of the name table, so each is moved past the offset array:
        // with two samples, the first named "ab", 0 and 3 become 8 and 11.
        for (uint32_t o : nameOffsets) bytes::put32(names, o + 4 * uint32_t(nameOffsets.size()));
        names.insert(names.end(), nameText.begin(), nameText.end());
    }
    Bytes out = {'F', 'S', 'B', '5'};
    bytes::put32(out, b.version);
    bytes::put32(out, uint32_t(b.samples.size()));
    bytes::put32(out, uint32_t(headers.size()));
    bytes::put32(out, uint32_t(names.size()));
    bytes::put32(out, uint32_t(data.size()));
    bytes::put32(out, b.mode);
    // Zero-fills the header after the 28 bytes written so far; version 0 has a header 4 bytes
    // longer.
    out.resize(b.version == 0 ? 64 : 60, 0);
    out.insert(out.end(), headers.begin(), headers.end());
    out.insert(out.end(), names.begin(), names.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace fsbw
