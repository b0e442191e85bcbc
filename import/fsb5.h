// FMOD FSB5 sound banks: listing the Vorbis samples of every bank inside a byte blob, scoring
// them as a home's looping background bed, and rebuilding one as a complete Ogg Vorbis stream
// (identification and comment headers written here, the setup header taken from a table keyed
// by its CRC-32, the raw audio packets laced into checksummed Ogg pages).
//
// Banks are outside input: every read is bounded by the blob and by the bank's own areas, and
// nothing here throws for bad input. All functions may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fsb5 {

// One sample of a Vorbis bank. The pointers refer into the blob given to listSamples, which
// must outlive the sample.
struct Sample {
    const uint8_t* begin = nullptr;  // first byte of the sample's data; null when invalid
    const uint8_t* end = nullptr;    // one past the sample's data
    uint32_t frames = 0;
    uint32_t rate = 0;      // Hz
    uint32_t channels = 0;  // of one layer
    uint32_t setupCrc = 0;  // CRC-32 of the setup header it was encoded with; 0 when not given
    uint32_t layers = 1;
    std::string name;
};

// Sampling rates and channel counts by the indices of a sample header.
inline constexpr uint32_t kRates[] = {0, 8000, 11000, 11025, 16000, 22050, 24000, 32000, 44100,
                                      48000, 96000};
inline constexpr uint32_t kChannels[] = {1, 2, 6, 8};

// One setup header of the table: the encoder settings that write it, its CRC-32 and size.
struct SetupSpec {
    uint32_t key;       // CRC-32 (zip's) of the whole packet
    uint32_t size;      // bytes
    uint32_t channels;  // encoder settings that write exactly this packet
    uint32_t rate;
    float quality;
};
inline constexpr SetupSpec kSetupSpecs[] = {
    {0x355295CAu, 3189, 1, 48000, 0.3f}, {0xC55EFA16u, 3547, 1, 44100, 0.7f},
    {0xA4F666FCu, 3683, 2, 44100, 0.7f}, {0x56E8AD09u, 3920, 1, 44100, 0.8f},
    {0x69EF6302u, 3861, 2, 44100, 0.8f},
};

// The setup headers that the banks' samples refer to by CRC-32. The packets are made once,
// on first use (thread-safe), by libvorbis's encoder with the settings of kSetupSpecs, and
// kept for the process; a made packet whose CRC-32 or size differs from its key (another
// libvorbis) is left out, so its samples count as not in the table.
struct SetupTable {
    // The complete setup packet (beginning with 5 and "vorbis") whose key is `crc`, or null.
    const std::vector<uint8_t>* find(uint32_t crc) const;
    // The number of packets the table holds (at most the five of kSetupSpecs).
    size_t size() const;
};
inline constexpr SetupTable kSetups{};

// The Ogg CRC-32 (polynomial 0x04C11DB7, initial 0, not reflected, no final inversion) of
// `size` bytes at `data` (null allowed when `size` is 0).
uint32_t oggCrc(const uint8_t* data, size_t size);

// Appends to `out` the samples of every FSB5 bank of codec mode Vorbis found in `blob`
// (hostile input allowed), in the order found. A sample whose data range is invalid has null
// pointers.
void listSamples(const std::vector<uint8_t>& blob, std::vector<Sample>& out);

// How well `s` suits a looping background bed, 0 (never) to 7, from its name, length and
// layers.
int bedScore(const Sample& s);

// The best bed among the samples of all non-null `blobs` (hostile input allowed), rebuilt as
// an Ogg Vorbis file; empty when none can be rebuilt. When `description` is not null it
// receives one line (at most 255 characters) describing the choice or the failure: the
// chosen name in double quotes first.
std::vector<uint8_t> ambienceOgg(const std::vector<const std::vector<uint8_t>*>& blobs,
                                 std::string* description);

// `s` as a complete Ogg Vorbis file (one logical stream, serial 1); empty when its setup
// header is not in the table, it has no data or no audio packet. The packets are read in
// place: beyond the file itself (one allocation) it holds only one page's pieces.
std::vector<uint8_t> sampleOgg(const Sample& s);

// The exact byte size of sampleOgg(s), found without building it; 0 when that is empty.
uint64_t sampleOggSize(const Sample& s);

inline constexpr uint64_t kNoBudget = ~uint64_t(0);

// A sample passed over because its rebuilt file would be larger than the search's budget.
struct OverBudget {
    std::string name;
    uint64_t bytes = 0;  // the rebuilt file's size
};

// The choice of a bed over blobs met one at a time, so that each blob may be released before
// the next is read: only the chosen sample's rebuilt file is kept. With no budget the result
// and description are those of ambienceOgg over all the blobs together.
struct BedSearch {
    uint64_t budget = kNoBudget;  // a sample whose rebuilt file is larger is not chosen
    size_t listed = 0;            // samples listed so far
    uint32_t unknownCrc = 0;      // the first setup CRC outside the table, not 0
    bool chosen = false;
    bool failed = false;       // memory ran out: the search gives nothing
    int score = -1;            // of the chosen sample
    Sample sample;             // the chosen sample's fields; its data pointers null
    std::vector<uint8_t> ogg;  // the chosen sample rebuilt; empty when that failed
    std::vector<OverBudget> overBudget;
};

// Lists the samples of `blob` (hostile input allowed) into `search`; when one of them is the
// new choice, rebuilds it now (the blob is not referred to afterwards). Samples are scored
// as they are read, one held at a time.
void searchBlob(BedSearch& search, const std::vector<uint8_t>& blob);

// The description ambienceOgg gives for the search (at most 255 characters).
std::string describeBed(const BedSearch& search);

// Appends one Ogg page holding packets [first, first + count) of `packets`, whole, with the
// given granule position, sequence number and header type. Returns false and appends
// nothing when the range lies outside `packets` or the packets need more than the 255 lacing
// values a page holds.
bool oggPage(std::vector<uint8_t>& out, const std::vector<std::vector<uint8_t>>& packets,
             size_t first, size_t count, uint64_t granule, uint32_t sequence, uint8_t headerType);

}  // namespace fsb5
