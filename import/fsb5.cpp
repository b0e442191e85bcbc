#include "import/fsb5.h"

#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/bytes.h"
#include "package/zip_io.h"

namespace fsb5 {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMagic[4] = {'F', 'S', 'B', '5'};
constexpr size_t kLeastBank = 64;  // the magic is tested only where this much remains
constexpr size_t kHeaderV0 = 64;
constexpr size_t kHeaderV1 = 60;
constexpr uint32_t kModeVorbis = 15;
constexpr uint32_t kDataUnit = 32;  // sample data offsets count in these
constexpr uint32_t kChunkChannels = 1, kChunkRate = 2, kChunkSetupCrc = 11, kChunkLayers = 14;
constexpr uint16_t kNoPacket = 0xFFFF;
constexpr uint32_t kLongBlock = 2048, kShortBlock = 256;

constexpr size_t kPacketsPerPage = 32;
constexpr size_t kLacingPerPage = 255;
constexpr size_t kSegment = 255;
constexpr size_t kPageHeader = 27;
constexpr uint32_t kSerial = 1;
constexpr uint8_t kContinued = 1, kFirstPage = 2, kLastPage = 4;
constexpr uint64_t kNoGranule = ~uint64_t(0);  // a page on which no packet ends
constexpr uint8_t kBlockSizes = 0xB8;          // 2^8 short, 2^11 long
constexpr size_t kDescriptionMax = 255;

// Words that rule a sample out as a bed, and words that mark a loop.
constexpr std::string_view kNotBed[] = {"transition", "oneshot", "sfx",    "alert", "ui_",
                                        "switching",  "welcome", "locomo", "_fs_",  "ss_fol"};
constexpr std::string_view kLoopWords[] = {"_lp",         "lp_",        "loop",
                                           "environment", "background", "roomtone"};
constexpr uint32_t kLongSeconds = 5;

struct Made {
    uint32_t key = 0;
    Bytes packet;
};

// The setup packet libvorbis writes for one setting; empty when the encoder refuses it.
Bytes makeSetup(const SetupSpec& spec) {
    Bytes out;
    vorbis_info vi;
    vorbis_info_init(&vi);
    if (vorbis_encode_init_vbr(&vi, long(spec.channels), long(spec.rate), spec.quality) == 0) {
        vorbis_comment vc;
        vorbis_comment_init(&vc);
        vorbis_dsp_state vd;
        if (vorbis_analysis_init(&vd, &vi) == 0) {
            ogg_packet id, comment, setup;
            if (vorbis_analysis_headerout(&vd, &vc, &id, &comment, &setup) == 0 && setup.bytes > 0)
                out.assign(setup.packet, setup.packet + setup.bytes);
            vorbis_dsp_clear(&vd);
        }
        vorbis_comment_clear(&vc);
    }
    vorbis_info_clear(&vi);
    return out;
}

const std::vector<Made>& madeSetups() {
    static const std::vector<Made> table = [] {
        std::vector<Made> t;
        for (const SetupSpec& spec : kSetupSpecs) {
            Bytes p;
            try {
                p = makeSetup(spec);
            } catch (...) {
                continue;  // no memory: the entry stays out
            }
            if (p.size() == spec.size && zipio::crc32(0, p.data(), p.size()) == spec.key)
                t.push_back({spec.key, std::move(p)});
        }
        return t;
    }();
    return table;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool contains(std::string_view s, std::string_view w) {
    return s.find(w) != std::string_view::npos;
}

// Lacing values a whole packet of `size` bytes needs.
size_t lacingFor(size_t size) {
    return size / kSegment + 1;
}

// Part of a packet on one page; `complete` when the packet ends on this page.
struct Piece {
    const uint8_t* data;
    size_t size;
    bool complete;
};

void writePage(Bytes& out, const std::vector<Piece>& pieces, size_t lacing, uint64_t granule,
               uint32_t sequence, uint8_t headerType) {
    const size_t start = out.size();
    out.insert(out.end(), {'O', 'g', 'g', 'S', 0, headerType});
    bytes::put64(out, granule);
    bytes::put32(out, kSerial);
    bytes::put32(out, sequence);
    bytes::put32(out, 0);  // CRC, filled below
    out.push_back(uint8_t(lacing));
    for (const Piece& p : pieces) {
        out.insert(out.end(), p.size / kSegment, uint8_t(kSegment));
        if (p.complete) out.push_back(uint8_t(p.size % kSegment));
    }
    for (const Piece& p : pieces) out.insert(out.end(), p.data, p.data + p.size);
    bytes::wr32(out.data() + start + 22, oggCrc(out.data() + start, out.size() - start));
}

Bytes identificationHeader(const Sample& s) {
    Bytes h = {1, 'v', 'o', 'r', 'b', 'i', 's'};
    bytes::put32(h, 0);  // version
    h.push_back(uint8_t(s.channels * s.layers));
    bytes::put32(h, s.rate);
    for (int i = 0; i < 3; ++i) bytes::put32(h, 0);  // bitrates
    h.push_back(kBlockSizes);
    h.push_back(1);  // framing
    return h;
}

Bytes commentHeader() {
    Bytes h = {3, 'v', 'o', 'r', 'b', 'i', 's'};
    bytes::put32(h, 0);  // vendor string length
    bytes::put32(h, 0);  // comment count
    h.push_back(1);      // framing
    return h;
}

// Hands each sample of the bank at `at` of `blob` to `visit` in order, with its data range
// (the next sample's header is read first); returns where scanning goes on. Only one sample
// is held at a time, whatever the bank's count.
template <class Visit>
size_t readBank(const Bytes& blob, size_t at, Visit&& visit) {
    const uint8_t* b = blob.data() + at;
    const uint32_t version = bytes::rd32(b + 4);
    const uint32_t count = bytes::rd32(b + 8);
    const uint64_t headersSize = bytes::rd32(b + 12);
    const uint64_t namesSize = bytes::rd32(b + 16);
    const uint64_t dataSize = bytes::rd32(b + 20);
    const uint32_t mode = bytes::rd32(b + 24);
    if (version > 1 || count == 0) return at + 1;
    const uint64_t headersAt = at + (version == 0 ? kHeaderV0 : kHeaderV1);
    const uint64_t namesAt = headersAt + headersSize;
    const uint64_t dataAt = namesAt + namesSize;
    const uint64_t end = dataAt + dataSize;
    if (end > blob.size()) return at + 1;
    if (mode != kModeVorbis) return size_t(end);

    Sample pending;
    uint64_t pendingOffset = 0;
    bool held = false;
    // The held sample's range ends at `to` (the next sample's offset, or the data's end).
    auto release = [&](uint64_t to) {
        if (!held) return;
        if (pendingOffset < to && to <= dataSize) {
            pending.begin = blob.data() + dataAt + pendingOffset;
            pending.end = blob.data() + dataAt + to;
        }
        visit(pending);
        held = false;
    };
    uint64_t pos = headersAt;
    for (uint32_t k = 0; pos + 8 <= namesAt && k < count; ++k) {
        const uint64_t word = bytes::rd64(blob.data() + pos);
        pos += 8;
        Sample s;
        const uint32_t rateIndex = uint32_t(word >> 1) & 0xF;
        s.rate = rateIndex < std::size(kRates) ? kRates[rateIndex] : 48000;
        s.channels = kChannels[(word >> 5) & 0x3];
        const uint64_t offset = ((word >> 7) & ((uint64_t(1) << 27) - 1)) * kDataUnit;
        s.frames = uint32_t(word >> 34);
        bool more = word & 1;
        while (more) {
            if (pos + 4 > namesAt) break;  // the payload would start past the area
            const uint32_t chunk = bytes::rd32(blob.data() + pos);
            pos += 4;
            more = chunk & 1;
            const uint64_t size = (chunk >> 1) & 0xFFFFFF;
            const uint32_t type = chunk >> 25;
            const uint8_t* payload = blob.data() + pos;
            const uint64_t room = namesAt - pos;
            if (type == kChunkChannels && room >= 1)
                s.channels = payload[0];
            else if (type == kChunkRate && room >= 4)
                s.rate = bytes::rd32(payload);
            else if (type == kChunkSetupCrc && room >= 4)
                s.setupCrc = bytes::rd32(payload);
            else if (type == kChunkLayers && room >= 4)
                s.layers = bytes::rd32(payload);
            pos += size;
        }
        if (namesSize >= 4 * uint64_t(count)) {
            const uint64_t nameOffset = bytes::rd32(blob.data() + namesAt + 4 * uint64_t(k));
            if (nameOffset < namesSize) {
                const char* from =
                    reinterpret_cast<const char*>(blob.data() + namesAt + nameOffset);
                const size_t room = size_t(namesSize - nameOffset);
                s.name.assign(from, strnlen(from, room));
            }
        }
        release(offset);
        pending = std::move(s);
        pendingOffset = offset;
        held = true;
    }
    release(dataSize);
    return size_t(end);
}

// Hands each sample of every Vorbis bank in `blob` to `visit`, in the order found.
template <class Visit>
void scanBlob(const Bytes& blob, Visit&& visit) {
    size_t at = 0;
    while (blob.size() >= kLeastBank && at <= blob.size() - kLeastBank) {
        const void* hit =
            std::memchr(blob.data() + at, kMagic[0], blob.size() - kLeastBank + 1 - at);
        if (!hit) return;
        at = size_t(static_cast<const uint8_t*>(hit) - blob.data());
        if (std::memcmp(blob.data() + at, kMagic, sizeof kMagic) != 0) {
            ++at;
            continue;
        }
        at = readBank(blob, at, visit);
    }
}

// The audio packets of a sample's data, one after the other, read in place.
struct PacketWalk {
    const uint8_t* at;
    const uint8_t* end;
    // The next packet; false at a length of 0 or 65535, or one that runs past the end.
    bool next(const uint8_t*& data, size_t& size) {
        if (end - at < 2) return false;
        const uint16_t n = bytes::rd16(at);
        if (n == 0 || n == kNoPacket || n > end - at - 2) return false;
        data = at + 2;
        size = n;
        at += 2 + size_t(n);
        return true;
    }
};

// Lays the audio packets of `s` out in pages from sequence number 2 and hands each page to
// `emit` (pieces, lacing values, granule, sequence, header type): at most 32 packets a page,
// a page closed before a packet that does not fit its lacing values, a packet needing more
// than a whole page continued on the next; the last page carries the frame count. Reads the
// packets in place, holding one page's pieces; false when the sample has no audio packet.
template <class Emit>
bool layAudioPages(const Sample& s, Emit&& emit) {
    PacketWalk walk{s.begin, s.end};
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint64_t running = 0, granule = 0;  // the running position, and the current packet's
    uint32_t previousBlock = 0;
    bool first = true;
    auto fetch = [&] {
        if (!walk.next(data, size)) return false;
        const uint32_t block = (data[0] & 2) ? kLongBlock : kShortBlock;
        if (!first) running += previousBlock / 4 + block / 4;
        first = false;
        previousBlock = block;
        granule = std::min<uint64_t>(running, s.frames);
        return true;
    };
    bool have = fetch();
    if (!have) return false;
    std::vector<Piece> pieces;
    pieces.reserve(kPacketsPerPage + 1);
    size_t offset = 0;  // bytes of the current packet already written
    uint32_t sequence = 2;
    while (have) {
        pieces.clear();
        size_t lacing = 0, ended = 0;
        uint64_t pageGranule = kNoGranule;
        const uint8_t type = offset ? kContinued : 0;
        while (have && ended < kPacketsPerPage) {
            const size_t rest = size - offset;
            const size_t need = lacingFor(rest);
            if (lacing + need <= kLacingPerPage) {
                pieces.push_back({data + offset, rest, true});
                lacing += need;
                pageGranule = granule;
                ++ended;
                offset = 0;
                have = fetch();
                continue;
            }
            if (lacing == 0) {  // longer than a whole page: fill it and go on with the rest
                const size_t part = kLacingPerPage * kSegment;
                pieces.push_back({data + offset, part, false});
                lacing = kLacingPerPage;
                offset += part;
            }
            break;
        }
        const bool last = !have;
        emit(pieces, lacing, last ? uint64_t(s.frames) : pageGranule, sequence++,
             uint8_t(type | (last ? kLastPage : 0)));
    }
    return true;
}

uint64_t pageBytes(const std::vector<Piece>& pieces, size_t lacing) {
    uint64_t n = kPageHeader + lacing;
    for (const Piece& p : pieces) n += p.size;
    return n;
}

// The two header pages of `s` (identification; comment and setup).
Bytes headerPages(const Sample& s, const Bytes& setup) {
    const std::vector<Bytes> packets = {identificationHeader(s), commentHeader(), setup};
    Bytes out;
    oggPage(out, packets, 0, 1, 0, 0, kFirstPage);
    oggPage(out, packets, 1, 2, 0, 1, 0);
    return out;
}

// Copies the fields of `s` that describe it, without its data pointers.
Sample described(const Sample& s) {
    Sample d = s;
    d.begin = d.end = nullptr;
    return d;
}

}  // namespace

const std::vector<uint8_t>* SetupTable::find(uint32_t crc) const {
    for (const Made& m : madeSetups())
        if (m.key == crc) return &m.packet;
    return nullptr;
}

size_t SetupTable::size() const {
    return madeSetups().size();
}

uint32_t oggCrc(const uint8_t* data, size_t size) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

void listSamples(const std::vector<uint8_t>& blob, std::vector<Sample>& out) {
    scanBlob(blob, [&out](Sample& s) { out.push_back(std::move(s)); });
}

int bedScore(const Sample& s) {
    const std::string name = lower(s.name);
    for (std::string_view w : kNotBed)
        if (contains(name, w)) return 0;
    const bool isLong = s.rate != 0 && uint64_t(s.frames) >= uint64_t(kLongSeconds) * s.rate;
    const bool layered = s.layers > 1;
    bool loop = name.size() >= 2 && name.compare(name.size() - 2, 2, "lp") == 0;
    for (std::string_view w : kLoopWords) loop = loop || contains(name, w);
    if (loop) return isLong ? (layered ? 7 : 5) : (layered ? 6 : 4);
    return isLong ? (layered ? 3 : 1) : (layered ? 2 : 0);
}

bool oggPage(std::vector<uint8_t>& out, const std::vector<std::vector<uint8_t>>& packets,
             size_t first, size_t count, uint64_t granule, uint32_t sequence, uint8_t headerType) {
    if (first > packets.size() || count > packets.size() - first) return false;
    std::vector<Piece> pieces;
    size_t lacing = 0;
    for (size_t i = first; i < first + count; ++i) {
        lacing += lacingFor(packets[i].size());
        if (lacing > kLacingPerPage) return false;
        pieces.push_back({packets[i].data(), packets[i].size(), true});
    }
    writePage(out, pieces, lacing, granule, sequence, headerType);
    return true;
}

uint64_t sampleOggSize(const Sample& s) {
    const Bytes* setup = kSetups.find(s.setupCrc);
    if (!setup || !s.begin || s.begin >= s.end) return 0;
    uint64_t total = 0;
    const bool any =
        layAudioPages(s, [&total](const std::vector<Piece>& pieces, size_t lacing, uint64_t,
                                  uint32_t, uint8_t) { total += pageBytes(pieces, lacing); });
    if (!any) return 0;
    constexpr uint64_t kIdentification = 30, kComment = 16;
    return total + (kPageHeader + 1 + kIdentification) +
           (kPageHeader + lacingFor(kComment) + lacingFor(setup->size()) + kComment +
            setup->size());
}

std::vector<uint8_t> sampleOgg(const Sample& s) {
    const Bytes* setup = kSetups.find(s.setupCrc);
    if (!setup || !s.begin || s.begin >= s.end) return {};
    try {
        const uint64_t size = sampleOggSize(s);
        if (size == 0 || size > SIZE_MAX) return {};
        Bytes out;
        out.reserve(size_t(size));  // the file in one allocation: nothing kept per packet
        const Bytes head = headerPages(s, *setup);
        out.insert(out.end(), head.begin(), head.end());
        layAudioPages(s, [&out](const std::vector<Piece>& pieces, size_t lacing, uint64_t granule,
                                uint32_t sequence, uint8_t type) {
            writePage(out, pieces, lacing, granule, sequence, type);
        });
        return out;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

void searchBlob(BedSearch& search, const std::vector<uint8_t>& blob) {
    if (search.failed) return;
    try {
        Sample best;  // the blob's sample that beats the choice so far, if any
        bool found = false;
        int bestScore = search.score;
        scanBlob(blob, [&](Sample& s) {
            ++search.listed;
            if (!kSetups.find(s.setupCrc)) {
                if (search.unknownCrc == 0) search.unknownCrc = s.setupCrc;
                return;
            }
            const int score = bedScore(s);
            const bool any = found || search.chosen;
            const uint32_t bestFrames = found ? best.frames : search.sample.frames;
            if (any && !(score > bestScore || (score == bestScore && s.frames > bestFrames)))
                return;
            if (search.budget != kNoBudget) {
                const uint64_t rebuilt = sampleOggSize(s);
                if (rebuilt > search.budget) {
                    search.overBudget.push_back({s.name, rebuilt});
                    return;
                }
            }
            best = std::move(s);
            bestScore = score;
            found = true;
        });
        if (!found) return;
        Bytes().swap(search.ogg);  // the earlier choice goes before the new one is made
        search.ogg = sampleOgg(best);
        search.sample = described(best);
        search.score = bestScore;
        search.chosen = true;
    } catch (const std::bad_alloc&) {
        search.failed = true;
        Bytes().swap(search.ogg);
    }
}

std::string describeBed(const BedSearch& search) {
    char line[kDescriptionMax + 1];
    const Sample& chosen = search.sample;
    if (!search.failed && !search.ogg.empty()) {
        const double seconds = chosen.rate ? double(chosen.frames) / chosen.rate : 0.0;
        std::snprintf(line, sizeof line, "\"%s\", %u ch x %u layer(s), %.1fs", chosen.name.c_str(),
                      chosen.channels, chosen.layers, seconds);
    } else if (search.listed == 0) {
        std::snprintf(line, sizeof line, "no FSB5 Vorbis samples");
    } else {
        std::snprintf(line, sizeof line, "%zu samples, setup packet 0x%08x not in the table",
                      search.listed, search.unknownCrc);
    }
    return line;
}

std::vector<uint8_t> ambienceOgg(const std::vector<const std::vector<uint8_t>*>& blobs,
                                 std::string* description) {
    BedSearch search;
    for (const Bytes* blob : blobs)
        if (blob) searchBlob(search, *blob);
    if (description) *description = describeBed(search);
    if (search.failed) return {};
    return std::move(search.ogg);
}

}  // namespace fsb5
