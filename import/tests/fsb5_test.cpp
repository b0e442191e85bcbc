/*
 * Checks the reading of sound banks and the rebuilding of their Vorbis samples into Ogg files. A
 * bank stores bare audio packets and a 32-bit key for the setup packet, so most rebuild tests
 * start by requiring the complete setup table. The usual path is a bank made by the fsbw writer,
 * listed by listSamples, turned into a file by sampleOgg and read back through libogg, whose view
 * of pages and packets is compared with hand-computed values. Listed samples point into the bank's
 * bytes, so the bank must outlive them. The last tests use real sound files and skip when the
 * shared data is absent.
 */
#include "import/fsb5.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <stb_vorbis.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "import/tests/fsb5_writer.h"
#include "package/zip_io.h"
#include "testing/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Both values are keys of the setup table: the CRC-32 of the whole setup packet, as the first test
// confirms for each entry.
constexpr uint32_t kMono48k = 0x355295CAu;
constexpr uint32_t kStereo44k = 0xA4F666FCu;

// Compares counts only: a setup table shorter than the list of specs lacks at least one packet
// that the rebuild tests would look up.
bool tableComplete() {
    return fsb5::kSetups.size() == std::size(fsb5::kSetupSpecs);
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the helper and let the test run on.
#define REQUIRE_TABLE() \
    if (!tableComplete()) GTEST_SKIP() << "this libvorbis writes other setup packets"

// An identification header as the rebuild writes it.
Bytes idHeader(uint8_t channels, uint32_t rate) {
    // The packet comes to 30 bytes: 7 of type and name, 4 of version, 1 of channels, 4 of rate, 12
    // for three unset bitrates, 1 of block sizes and 1 of framing. 0xB8 holds two exponents, 8 in
    // the low half for short blocks of 256 and 11 in the high half for long blocks of 2048.
    Bytes h = {1, 'v', 'o', 'r', 'b', 'i', 's'};
    bytes::put32(h, 0);
    h.push_back(channels);
    bytes::put32(h, rate);
    for (int i = 0; i < 3; ++i) bytes::put32(h, 0);
    h.push_back(0xB8);
    h.push_back(1);
    return h;
}

// The packet borrows the bytes of b, so b must stay alive and keep its size while libvorbis reads
// it. The first flag matters because libvorbis refuses an identification header that does not
// begin a stream.
ogg_packet packetOf(Bytes& b, bool first) {
    ogg_packet p{};
    p.packet = b.data();
    p.bytes = long(b.size());
    p.b_o_s = first ? 1 : 0;
    return p;
}

// libvorbis's verdict on the three headers: 0 when all are accepted.
int headersIn(Bytes id, const Bytes& setup) {
    // The smallest valid comment header: type 3, the name, a vendor string of length 0, a comment
    // count of 0 and the framing bit.
    Bytes comment = {3, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // A copy, because ogg_packet takes a pointer to bytes that are not const.
    Bytes s = setup;
    vorbis_info vi;
    vorbis_comment vc;
    vorbis_info_init(&vi);
    vorbis_comment_init(&vc);
    ogg_packet a = packetOf(id, true), b = packetOf(comment, false), c = packetOf(s, false);
    // The order is fixed by Vorbis, and the setup packet is checked against the channel count
    // taken from the first header. The first refusal stops the chain, but both clears below still
    // run.
    int rc = vorbis_synthesis_headerin(&vi, &vc, &a);
    if (rc == 0) rc = vorbis_synthesis_headerin(&vi, &vc, &b);
    if (rc == 0) rc = vorbis_synthesis_headerin(&vi, &vc, &c);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    return rc;
}

TEST(Fsb5Setups, MadePacketsMatchTheirKeysAndDecoders) {
    REQUIRE_TABLE();
    const fs::path shared = testing_support::sharedDir();
    for (const fsb5::SetupSpec& spec : fsb5::kSetupSpecs) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", spec.key);
        SCOPED_TRACE(hex);
        const Bytes* p = fsb5::kSetups.find(spec.key);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->size(), spec.size);
        EXPECT_EQ(zipio::crc32(0, p->data(), p->size()), spec.key);
        EXPECT_EQ((*p)[0], 5);
        EXPECT_EQ(std::string(p->begin() + 1, p->begin() + 7), "vorbis");
        EXPECT_EQ(headersIn(idHeader(2, 44100), *p), 0);
        // The setups under these two keys couple a pair of channels, which libvorbis refuses for a
        // mono stream. The mono header must therefore fail for exactly these two and pass for the
        // rest.
        const bool coupled = spec.key == 0xA4F666FCu || spec.key == 0x69EF6302u;
        EXPECT_EQ(headersIn(idHeader(1, 44100), *p) == 0, !coupled);
        if (!shared.empty()) {
            // With shared data present, the packet is also compared byte for byte with a stored
            // copy named after its key in eight hex digits.
            const Bytes file = testing_support::readFile(shared / "testdata" / "fsb5-setups" /
                                                         (std::string(hex) + ".bin"));
            EXPECT_EQ(*p, file);
        }
    }
    // Key 0 must find nothing, since a sample without a setup chunk is listed with setupCrc 0.
    EXPECT_EQ(fsb5::kSetups.find(0), nullptr);
    EXPECT_EQ(fsb5::kSetups.find(0x12345678u), nullptr);
    // Skipping at the very end keeps the results of the checks above and still reports that the
    // comparison with files did not happen.
    if (shared.empty()) GTEST_SKIP() << "no shared test data: the packets were not compared";
}

// Builds a sample for scoring only, with no data range or setup key. The length is given in
// seconds, so 60 at 48000 becomes 2,880,000 frames, and a rate of 0 also gives 0 frames.
fsb5::Sample named(const std::string& name, uint32_t seconds, uint32_t layers = 1,
                   uint32_t rate = 48000) {
    fsb5::Sample s;
    s.name = name;
    s.rate = rate;
    s.frames = seconds * rate;
    s.layers = layers;
    return s;
}

TEST(Fsb5Bed, ScoresByNameLengthAndLayers) {
    struct Case {
        fsb5::Sample s;
        int score;
    };
    // The expected scores add up as 4 for a name that suggests a background loop, 2 for more than
    // one layer and 1 for a long sample, where 5 seconds counts and 4 does not. Environment with
    // 30 seconds and 2 layers is 4 + 1 + 2 = 7. Names such as Welcome_Loop or SFX_loop score 0
    // whatever their length or layers.
    const Case cases[] = {
        {named("Birds_LP", 3), 4},
        {named("Welcome_Loop", 60), 0},
        {named("Room_A", 10), 1},
        {named("Room_A", 4), 0},
        {named("Room_A", 4, 2), 2},
        {named("Room_A", 10, 3), 3},
        {named("Environment", 30, 2), 7},
        {named("Environment_bed", 30), 5},
        {named("lp_rain", 2, 2), 6},
        {named("RAIN_LP_2", 5), 5},
        {named("Background ROOMTONE", 1), 4},
        {named("help", 9), 5},  // ends in "lp"
        {named("SFX_loop", 60, 4), 0},
        {named("forest_fs_loop", 60), 0},
        {named("ss_foley_loop", 60), 0},
        {named("Locomotion_loop", 60), 0},
        {named("oneshot", 60), 0},
        {named("bed", 60, 1, 0), 0},  // a rate of 0 is never long
        {named("", 5), 1},
        {named("a", 5), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.s.name + " " + std::to_string(c.s.frames));
        EXPECT_EQ(fsb5::bedScore(c.s), c.score);
    }
}

TEST(Fsb5Bed, ChoosesTheBestUsableSample) {
    REQUIRE_TABLE();
    // One short packet is enough here: the choice rests on name, length, layers and key, and the
    // result is only tested for being empty or not.
    const Bytes audio = {0, 9, 9};
    const auto v = [&](const std::string& name, uint32_t seconds, uint32_t layers = 1,
                       uint32_t crc = kMono48k) {
        return fsbw::vorbis(name, crc, seconds * 48000, {audio}, layers);
    };
    // The defaults, mode 15 and version 1, make a bank that is listed. One case below changes each
    // of them in turn to get a bank that is passed over.
    const auto bank = [](std::vector<fsbw::Sample> samples, uint32_t mode = 15,
                         uint32_t version = 1) {
        fsbw::Bank b;
        b.samples = std::move(samples);
        b.mode = mode;
        b.version = version;
        return fsbw::build(b);
    };
    struct Case {
        const char* what;
        std::vector<Bytes> blobs;
        std::string description;
    };
    // A sample whose key is not in the table cannot win, whatever its score: bed_loop loses to
    // ui_beep, which scores 0. When no sample is usable the text names one missing key, here that
    // of b, since a has key 0 and c comes later.
    const Case cases[] = {
        {"a short loop beats a long welcome",
         {bank({v("Birds_LP", 3), v("Welcome_Loop", 60)})},
         "\"Birds_LP\", 1 ch x 1 layer(s), 3.0s"},
        {"equal scores: the longer",
         {bank({v("Room_A", 10)}), bank({v("Room_B", 20)})},
         "\"Room_B\", 1 ch x 1 layer(s), 20.0s"},
        {"layers count",
         {bank({v("Environment", 30, 2), v("Environment_bed", 30)})},
         "\"Environment\", 1 ch x 2 layer(s), 30.0s"},
        {"the only usable sample, scoring 0",
         {bank({v("bed_loop", 30, 1, 0x11111111u), v("ui_beep", 1)})},
         "\"ui_beep\", 1 ch x 1 layer(s), 1.0s"},
        {"no usable setup",
         {bank({v("a", 30, 1, 0), v("b", 30, 1, 0x11111111u), v("c", 30, 1, 0x22222222u)})},
         "3 samples, setup packet 0x11111111 not in the table"},
        {"no samples", {Bytes(100, 7)}, "no FSB5 Vorbis samples"},
        {"other codecs and versions are not listed",
         {bank({v("loop", 30)}, 2), bank({v("loop", 30)}, 15, 2)},
         "no FSB5 Vorbis samples"},
        {"a bank inside other bytes",
         {[&] {
             // The bank starts at offset 37, so it has to be searched for and is not aligned. The
             // filler repeats the first letter of the FSB5 mark, so a search must cope with
             // partial matches just before the real one.
             Bytes b(37, 'F');
             const Bytes k = bank({v("x_loop", 8)});
             b.insert(b.end(), k.begin(), k.end());
             b.insert(b.end(), 50, 0);
             return b;
         }()},
         "\"x_loop\", 1 ch x 1 layer(s), 8.0s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A null entry comes first in each list and must be stepped over without changing the
        // result.
        std::vector<const Bytes*> blobs = {nullptr};
        for (const Bytes& b : c.blobs) blobs.push_back(&b);
        std::string description;
        const Bytes ogg = fsb5::ambienceOgg(blobs, &description);
        EXPECT_EQ(description, c.description);
        // A description that opens with a quote names a chosen sample, and only then may there be
        // Ogg bytes. The other texts say why nothing was chosen.
        EXPECT_EQ(ogg.empty(), c.description[0] != '"');
    }
    // An empty list and a null description pointer are both accepted.
    EXPECT_TRUE(fsb5::ambienceOgg({}, nullptr).empty());
}

TEST(Fsb5Banks, ListsSampleFieldsChunksNamesAndRanges) {
    fsbw::Bank b;
    b.version = 0;
    fsbw::Sample a = fsbw::vorbis("first", kStereo44k, 1234, {{1, 2, 3}});
    a.rateIndex = fsbw::kRate44100;
    a.channelIndex = 1;
    a.chunks.insert(a.chunks.begin(), {99, {1, 2, 3, 4, 5}});  // stepped over
    // This sample carries no setup chunk, so its key must come out as 0 while its other fields are
    // still listed. Its channel index 3 stands for 8 channels, and its frame count fills all 30
    // bits of the field.
    fsbw::Sample second;
    second.name = "second";
    second.rateIndex = 13;  // 11 to 15 mean 48000
    second.channelIndex = 3;
    second.frames = (1u << 30) - 1;
    second.data = fsbw::packets({{4, 5}});
    fsbw::Sample third = fsbw::vorbis("third", 7, 10, {{6}});
    // The channel and rate chunks override what the sample's header word says, so 6 channels and
    // 12345 are expected below.
    third.chunks.push_back({fsbw::kChunkChannels, {6}});
    third.chunks.push_back(fsbw::u32Chunk(fsbw::kChunkRate, 12345));
    b.samples = {a, second, third};
    const Bytes blob = fsbw::build(b);
    std::vector<fsb5::Sample> out;
    fsb5::listSamples(blob, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].name, "first");
    EXPECT_EQ(out[0].rate, 44100u);
    EXPECT_EQ(out[0].channels, 2u);
    EXPECT_EQ(out[0].frames, 1234u);
    EXPECT_EQ(out[0].setupCrc, kStereo44k);
    EXPECT_EQ(out[0].layers, 1u);
    // Ranges run to the next sample's data (padding included) and to the end of the data.
    const size_t dataAt = blob.size() - 32 - 32 - 3;
    // Each packet is stored behind a two-byte length. The first sample takes 2 + 3 bytes and the
    // second 2 + 2, both padded to 32; the third takes 2 + 1 and ends the bank unpadded. The data
    // area is therefore the last 32 + 32 + 3 = 67 bytes.
    EXPECT_EQ(out[0].begin, blob.data() + dataAt);
    EXPECT_EQ(out[0].end, blob.data() + dataAt + 32);
    EXPECT_EQ(out[1].rate, 48000u);
    EXPECT_EQ(out[1].channels, 8u);
    EXPECT_EQ(out[1].frames, (1u << 30) - 1);
    EXPECT_EQ(out[1].setupCrc, 0u);
    EXPECT_EQ(out[1].end, blob.data() + dataAt + 64);
    EXPECT_EQ(out[2].channels, 6u);
    EXPECT_EQ(out[2].rate, 12345u);
    EXPECT_EQ(out[2].setupCrc, 7u);
    EXPECT_EQ(out[2].end, blob.data() + blob.size());

    // Without a name table every name is empty; a data offset past the data has no range.
    b.names = false;
    b.version = 1;
    Bytes noNames = fsbw::build(b);
    std::vector<fsb5::Sample> unnamed;
    fsb5::listSamples(noNames, unnamed);
    ASSERT_EQ(unnamed.size(), 3u);
    EXPECT_EQ(unnamed[0].name, "");
    // Sample 1's offset moved past the data: sample 0's range ends past it, sample 1's
    // starts there; both lose their ranges.
    uint64_t word = bytes::rd64(noNames.data() + 60 + 8 + 4 + 5 + 8);
    // The word read is sample 1's header: past the 60-byte bank header, sample 0's 8-byte word,
    // its unknown chunk of 4 + 5 bytes and its setup chunk of 8. Bits 7 to 33 hold the data offset
    // in units of 32 bytes, and 1 is right because sample 0 fills 32 bytes.
    EXPECT_EQ((word >> 7) & 0x7FFFFFF, 1u);
    // An offset of 100 units is 3200 bytes, far past the 67 bytes of data. Only the 27 offset bits
    // change, so the rest of the sample stays valid.
    word = (word & ~(uint64_t(0x7FFFFFF) << 7)) | uint64_t(100) << 7;
    bytes::wr64(noNames.data() + 60 + 8 + 4 + 5 + 8, word);
    unnamed.clear();
    fsb5::listSamples(noNames, unnamed);
    ASSERT_EQ(unnamed.size(), 3u);
    EXPECT_EQ(unnamed[0].begin, nullptr);
    EXPECT_EQ(unnamed[1].begin, nullptr);
    // Sample 2 keeps its range because that runs from its own offset to the end of the data and
    // does not depend on sample 1.
    EXPECT_NE(unnamed[2].begin, nullptr);

    // Every cut of the bank, and every cut with the area sizes left as they were: reads stay
    // inside (the sanitizer build checks) and a cut bank is not listed.
    for (size_t n = 0; n < blob.size(); ++n) {
        std::vector<fsb5::Sample> got;
        // Each prefix is copied into a vector of its own, so a read past the cut leaves the
        // allocation and a sanitizer can see it. With the full bank as the buffer, such a read
        // would go unnoticed.
        fsb5::listSamples(Bytes(blob.begin(), blob.begin() + long(n)), got);
        EXPECT_TRUE(got.empty()) << n;
    }
}

// One Ogg page as libogg reads it back.
struct Page {
    int continued, bos, eos;  // 1 when the header type has the flag
    int64_t granule;
    long sequence;
    int serial;
    // Counts packets that finish on this page. It is 0 when one large packet fills the page and
    // goes on to the next.
    int packetsEnded;
    int segments;
};

// An Ogg file read back through libogg's own sync layer (which checks each page's CRC): its
// pages, and the packets reassembled with the granule position libogg gives each (that of
// its page for the last packet ending there, else -1). Fails the test on skipped bytes.
struct Read {
    std::vector<Page> pages;
    std::vector<Bytes> packets;
    std::vector<int64_t> endGranule;
};

Read readOgg(const Bytes& ogg) {
    Read r;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    // The whole file is handed over in one piece, so a later request for more data means that the
    // end was reached.
    char* buf = ogg_sync_buffer(&sync, long(ogg.size()));
    std::memcpy(buf, ogg.data(), ogg.size());
    ogg_sync_wrote(&sync, long(ogg.size()));
    ogg_stream_state stream;
    ogg_page page;
    for (;;) {
        // The result is 1 for a page, 0 when more data is needed and negative when bytes were
        // skipped to find the next page. The negative case fails the test but reading goes on, so
        // later pages are still reported.
        const int rc = ogg_sync_pageout(&sync, &page);
        if (rc == 0) break;
        EXPECT_EQ(rc, 1) << "bytes skipped after page " << r.pages.size();
        if (rc != 1) continue;
        // The stream takes its serial number from the first page. A later page with another serial
        // is refused by ogg_stream_pagein and fails the check below.
        if (r.pages.empty()) ogg_stream_init(&stream, ogg_page_serialno(&page));
        r.pages.push_back({ogg_page_continued(&page) != 0, ogg_page_bos(&page) != 0,
                           ogg_page_eos(&page) != 0, ogg_page_granulepos(&page),
                           ogg_page_pageno(&page), ogg_page_serialno(&page),
                           ogg_page_packets(&page), page.header[26]});
        EXPECT_EQ(ogg_stream_pagein(&stream, &page), 0);
        ogg_packet p;
        while (ogg_stream_packetout(&stream, &p) == 1) {
            // The bytes are copied because libogg's packet points into the stream's own buffer,
            // which the next page may overwrite.
            r.packets.emplace_back(p.packet, p.packet + p.bytes);
            r.endGranule.push_back(p.granulepos);
        }
    }
    EXPECT_EQ(sync.fill - sync.returned, 0) << "trailing bytes";
    // The stream state was only initialised if a page arrived, so it may only be cleared then.
    if (!r.pages.empty()) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return r;
}

// The pages of a rebuilt file, all in stream 1.
std::vector<Page> readPages(const Bytes& ogg, std::vector<Bytes>* packets = nullptr) {
    Read r = readOgg(ogg);
    for (const Page& p : r.pages) EXPECT_EQ(p.serial, 1);
    if (packets) *packets = std::move(r.packets);
    return r.pages;
}

// A rebuilt sample of the given audio packets (setup kMono48k).
Bytes rebuild(const std::vector<Bytes>& audio, uint32_t frames, std::vector<Bytes>* packets,
              std::vector<Page>& pages) {
    // Goes the whole way from packets to bank, listed sample and Ogg file. If the bank does not
    // list exactly one sample, the result is empty and pages is left as it was.
    fsbw::Bank b;
    b.samples = {fsbw::vorbis("s", kMono48k, frames, audio)};
    const Bytes blob = fsbw::build(b);
    std::vector<fsb5::Sample> list;
    fsb5::listSamples(blob, list);
    EXPECT_EQ(list.size(), 1u);
    if (list.size() != 1) return {};
    const Bytes ogg = fsb5::sampleOgg(list[0]);
    pages = readPages(ogg, packets);
    return ogg;
}

TEST(Fsb5Ogg, PagesHoldAtMost32PacketsAnd255LacingValues) {
    REQUIRE_TABLE();
    struct Case {
        const char* what;
        std::vector<Bytes> audio;
        std::vector<int> packetsPerPage;  // pages after the two header pages
        std::vector<int> continued;
    };
    // A packet of n bytes needs n / 255 + 1 lacing values, and a page holds 255. At 2100 bytes
    // that is 9, so 28 packets take 252 and a 29th does not fit. 65025 bytes need 256, which
    // leaves a lone 0 for the next page. 65024 bytes need exactly 255, so that packet starts a
    // fresh page instead of being split. 65534 bytes need 257, and the 2 left over share their
    // page with the small packet that follows.
    const Case cases[] = {
        {"100 small packets", std::vector<Bytes>(100, Bytes(10, 0)), {32, 32, 32, 4}, {0, 0, 0, 0}},
        {"one packet", {Bytes(5, 0)}, {1}, {0}},
        {"32 packets of 2100 bytes", std::vector<Bytes>(32, Bytes(2100, 0)), {28, 4}, {0, 0}},
        {"65534 bytes", {Bytes(65534, 0)}, {0, 1}, {0, 1}},
        {"65025 bytes", {Bytes(65025, 0)}, {0, 1}, {0, 1}},
        {"65024 bytes after a small one", {Bytes(3, 0), Bytes(65024, 0)}, {1, 1}, {0, 0}},
        {"a large packet in the middle",
         {Bytes(3, 0), Bytes(65534, 0), Bytes(3, 0)},
         {1, 0, 2},
         {0, 0, 1}},
    };
    // Larger than any sum of block sizes here, so the last page's position can only have come from
    // the frame count.
    const uint32_t kFrames = 1000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> packets;
        std::vector<Page> pages;
        rebuild(c.audio, kFrames, &packets, pages);
        // The first two pages hold the headers: the identification packet alone, then comment and
        // setup together. The count must be asserted because the loop below indexes by it.
        ASSERT_EQ(pages.size(), 2 + c.packetsPerPage.size());
        EXPECT_EQ(pages[0].bos, 1);
        EXPECT_EQ(pages[0].packetsEnded, 1);
        EXPECT_EQ(pages[0].granule, 0);
        EXPECT_EQ(pages[1].packetsEnded, 2);
        EXPECT_EQ(pages[1].granule, 0);
        for (size_t i = 0; i < c.packetsPerPage.size(); ++i) {
            const Page& p = pages[2 + i];
            SCOPED_TRACE(i);
            EXPECT_EQ(p.sequence, long(2 + i));
            EXPECT_EQ(p.packetsEnded, c.packetsPerPage[i]);
            EXPECT_EQ(p.continued, c.continued[i]);
            EXPECT_LE(p.segments, 255);
            EXPECT_EQ(p.eos, i + 1 == c.packetsPerPage.size() ? 1 : 0);
            if (p.packetsEnded == 0) {
                // Ogg uses -1 as the position of a page on which no packet ends.
                EXPECT_EQ(p.granule, -1);
            }
        }
        EXPECT_EQ(pages.back().granule, kFrames);
        ASSERT_EQ(packets.size(), 3 + c.audio.size());
        EXPECT_TRUE(std::equal(c.audio.begin(), c.audio.end(), packets.begin() + 3));
        EXPECT_EQ(packets[2], *fsb5::kSetups.find(kMono48k));
    }
}

TEST(Fsb5Ogg, GranulesFollowTheBlockSizes) {
    REQUIRE_TABLE();
    // Packets 0 to 39: long (mode bit set) for every third, short otherwise.
    std::vector<Bytes> audio;
    // Bit 1 of the first byte selects the block size and bit 0 is clear for audio. Forty packets
    // make one page of 32 and one of 8 after the two header pages.
    for (int i = 0; i < 40; ++i) audio.push_back({uint8_t(i % 3 == 0 ? 2 : 0), 1});
    std::vector<uint64_t> expect = {0};
    for (size_t i = 1; i < audio.size(); ++i) {
        const uint64_t prev = (audio[i - 1][0] & 2) ? 2048 : 256,
                       cur = (audio[i][0] & 2) ? 2048 : 256;
        // The first packet yields no samples, and each later one adds a quarter of its own block
        // and a quarter of the one before. Long to short adds 512 + 64 = 576 and short to short
        // 128, so the list starts 0, 576, 704, 1280.
        expect.push_back(expect.back() + prev / 4 + cur / 4);
    }
    std::vector<Page> pages;
    rebuild(audio, 1000000, nullptr, pages);
    ASSERT_EQ(pages.size(), 4u);
    // Packet 31 is the last on the first audio page. Ten rounds of 1280 and one step of 576 put it
    // at 13376.
    EXPECT_EQ(uint64_t(pages[2].granule), expect[31]);
    EXPECT_EQ(pages[3].granule, 1000000);
    // A frame count below the packets' total caps every granule position.
    rebuild(audio, 500, nullptr, pages);
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(pages[2].granule, 500);
    EXPECT_EQ(pages[3].granule, 500);
}

TEST(Fsb5Ogg, PageLacingAndChecksum) {
    // Lengths at the edges of lacing: exactly 255, empty, and twice 255. This test calls oggPage
    // directly and needs no setup packet, so it runs without the complete table.
    const std::vector<Bytes> packets = {Bytes(255, 7), Bytes(0), Bytes(510, 1)};
    Bytes out;
    ASSERT_TRUE(fsb5::oggPage(out, packets, 0, 1, 77, 5, 0));
    // A fixed header of 27 bytes, two lacing values and the body. A packet of exactly 255 bytes
    // needs a closing 0, without which a reader would take it as continuing on the next page.
    ASSERT_EQ(out.size(), 27u + 2 + 255);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "OggS");
    EXPECT_EQ(out[26], 2);
    EXPECT_EQ(out[27], 255);
    EXPECT_EQ(out[28], 0);
    EXPECT_EQ(bytes::rd64(out.data() + 6), 77u);
    EXPECT_EQ(bytes::rd32(out.data() + 14), 1u);
    EXPECT_EQ(bytes::rd32(out.data() + 18), 5u);
    // The checksum: the page's CRC with its field zeroed, and libogg agrees.
    Bytes zeroed = out;
    // The checksum covers its own field as zero, so the field must be cleared before the sum is
    // repeated.
    bytes::wr32(zeroed.data() + 22, 0);
    EXPECT_EQ(bytes::rd32(out.data() + 22), fsb5::oggCrc(zeroed.data(), zeroed.size()));
    EXPECT_EQ(readPages(out).size(), 1u);
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(fsb5::oggCrc(check, sizeof check),
              0x89A1897Fu);  // CRC-32/POSIX without its final inversion
    // The sum starts at 0 and has no final inversion, so no bytes give 0.
    EXPECT_EQ(fsb5::oggCrc(nullptr, 0), 0u);

    out.clear();
    ASSERT_TRUE(fsb5::oggPage(out, packets, 1, 2, 0, 0, 0));
    EXPECT_EQ(out[26], 4);  // 0; 255, 255, 0
    EXPECT_EQ(readPages(out).size(), 1u);
    // Ranges outside the list, and packets beyond one page, append nothing.
    EXPECT_FALSE(fsb5::oggPage(out, packets, 2, 2, 0, 0, 0));
    EXPECT_FALSE(fsb5::oggPage(out, packets, 4, 0, 0, 0, 0));
    EXPECT_FALSE(fsb5::oggPage(out, {Bytes(65025, 0)}, 0, 1, 0, 0, 0));
    EXPECT_EQ(out[26], 4);
    EXPECT_EQ(out.size(), 27u + 4 + 510);
}

TEST(Fsb5Ogg, SamplesWithoutDataOrSetupGiveNothing) {
    REQUIRE_TABLE();
    const Bytes blob = fsbw::build({1, 15, true, {fsbw::vorbis("a", kMono48k, 10, {{1, 2}})}});
    std::vector<fsb5::Sample> list;
    fsb5::listSamples(blob, list);
    ASSERT_EQ(list.size(), 1u);
    // Each variant starts from the same working sample and spoils one field, so an empty result
    // can only come from that field.
    fsb5::Sample s = list[0];
    EXPECT_FALSE(fsb5::sampleOgg(s).empty());
    s.setupCrc = 1;
    EXPECT_TRUE(fsb5::sampleOgg(s).empty());
    s = list[0];
    s.end = s.begin;
    EXPECT_TRUE(fsb5::sampleOgg(s).empty());
    s = list[0];
    s.begin = nullptr;
    EXPECT_TRUE(fsb5::sampleOgg(s).empty());
    // A zero length first: no audio packet.
    const Bytes zeroFirst =
        fsbw::build({1, 15, true, {fsbw::vorbis("a", kMono48k, 10, {{}, {1}})}});
    // A stored length of 0 ends the packet list, so the packet {1} behind it is not reached and
    // there is nothing to rebuild.
    list.clear();
    fsb5::listSamples(zeroFirst, list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(fsb5::sampleOgg(list[0]).empty());
}

// The sound files of the shared test data.
fs::path soundFile(const char* name) {
    // An empty path stands for both missing shared data and a missing file, and callers skip their
    // test on it.
    const fs::path shared = testing_support::sharedDir();
    if (shared.empty()) return {};
    const fs::path p = shared / "testdata" / "sglib" / "test" / "demo" / "data" / "fx" / name;
    return fs::exists(p) ? p : fs::path();
}

// The granule rule of the rebuild, with the stream's own block sizes: an audio packet whose
// page granule is known must match it (the last page may end earlier: trimmed frames).
TEST(Fsb5Ogg, EncodedFilesKeepTheGranuleRule) {
    for (const char* name : {"sweep.ogg", "looptrack.ogg"}) {
        SCOPED_TRACE(name);
        const fs::path path = soundFile(name);
        if (path.empty()) GTEST_SKIP() << "no shared sound files";
        const Read s = readOgg(testing_support::readFile(path));
        ASSERT_GT(s.packets.size(), 4u);
        ASSERT_GE(s.packets[0].size(), 30u);
        // Byte 28 of the identification header holds the two block size exponents, the short one
        // in the low half. The size check above makes this index valid.
        const uint32_t shortBlock = 1u << (s.packets[0][28] & 0xF);
        const uint32_t longBlock = 1u << (s.packets[0][28] >> 4);
        uint64_t granule = 0, previous = 0;
        int checked = 0;
        for (size_t i = 3; i < s.packets.size(); ++i) {
            const uint32_t block = (s.packets[i][0] & 2) ? longBlock : shortBlock;
            // The first audio packet, number 3 after the headers, leaves the position at 0 because
            // it only primes the decoder.
            if (i > 3) granule += previous / 4 + block / 4;
            previous = block;
            // Only the last packet to end on a page has a known position; the others carry -1 and
            // cannot be compared.
            if (s.endGranule[i] < 0) continue;
            if (i + 1 == s.packets.size()) {
                EXPECT_LE(uint64_t(s.endGranule[i]), granule);
            } else {
                EXPECT_EQ(uint64_t(s.endGranule[i]), granule) << "packet " << i;
                ++checked;
            }
        }
        // Guards against a file with so few pages that the rule was hardly tested.
        EXPECT_GT(checked, 5);
    }
}

// libvorbisfile over bytes in memory.
struct Memory {
    const Bytes* bytes;
    size_t at = 0;
};

// Follows fread: it copies what is left at most and returns whole items, with 0 for an item size
// of 0 to avoid dividing by it. The subtraction cannot wrap because the position never passes the
// end.
size_t memRead(void* out, size_t size, size_t n, void* source) {
    Memory& m = *static_cast<Memory*>(source);
    const size_t want = size * n, left = m.bytes->size() - m.at, got = std::min(want, left);
    std::memcpy(out, m.bytes->data() + m.at, got);
    m.at += got;
    return size ? got / size : 0;
}
int memSeek(void* source, ogg_int64_t offset, int whence) {
    Memory& m = *static_cast<Memory*>(source);
    const int64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? int64_t(m.at)
                                              : int64_t(m.bytes->size());
    // A position equal to the size is allowed, since libvorbisfile seeks to the end to learn the
    // length. A refused seek leaves the position unchanged.
    if (base + offset < 0 || base + offset > int64_t(m.bytes->size())) return -1;
    m.at = size_t(base + offset);
    return 0;
}
long memTell(void* source) {
    return long(static_cast<Memory*>(source)->at);
}

// The 16-bit PCM that libvorbisfile decodes from `ogg`, and its channel count.
std::vector<int16_t> decode(const Bytes& ogg, int& channels) {
    std::vector<int16_t> pcm;
    Memory m{&ogg};
    OggVorbis_File vf;
    // There is no close callback, because the bytes belong to the caller.
    const ov_callbacks cb = {memRead, memSeek, nullptr, memTell};
    // A failed open returns no samples and leaves channels untouched, so the caller should set it
    // first.
    if (ov_open_callbacks(&m, &vf, nullptr, 0, cb) != 0) return pcm;
    channels = ov_info(&vf, -1)->channels;
    char buf[8192];
    int section = 0;
    for (;;) {
        // Asks for little-endian, 16-bit, signed samples. The result is a byte count over all
        // channels, hence the division by 2 below; 0 is the end and a negative value an error, and
        // both stop the loop.
        const long n = ov_read(&vf, buf, sizeof buf, 0, 2, 1, &section);
        if (n <= 0) break;
        const size_t at = pcm.size();
        pcm.resize(at + size_t(n) / 2);
        std::memcpy(pcm.data() + at, buf, size_t(n));
    }
    ov_clear(&vf);
    return pcm;
}

// A sound encoded straight into Ogg by libvorbis, and its raw packets as a bank holds them.
struct Encoded {
    Bytes ogg;
    std::vector<Bytes> audio;
    uint64_t frames = 0;
};

// Every audio packet goes two ways, into the direct Ogg stream and into the raw list, so later
// differences in decoding can only come from the rebuild.
Encoded encode(const std::vector<float>& interleaved, int channels, const fsb5::SetupSpec& spec) {
    Encoded e;
    vorbis_info vi;
    vorbis_info_init(&vi);
    EXPECT_EQ(vorbis_encode_init_vbr(&vi, long(spec.channels), long(spec.rate), spec.quality), 0);
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_dsp_state vd;
    vorbis_block vb;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block_init(&vd, &vb);
    ogg_stream_state os;
    ogg_stream_init(&os, 7);
    ogg_packet h[3];
    vorbis_analysis_headerout(&vd, &vc, &h[0], &h[1], &h[2]);
    for (ogg_packet& p : h) ogg_stream_packetin(&os, &p);
    ogg_page og;
    const auto take = [&](ogg_page& pg) {
        e.ogg.insert(e.ogg.end(), pg.header, pg.header + pg.header_len);
        e.ogg.insert(e.ogg.end(), pg.body, pg.body + pg.body_len);
    };
    while (ogg_stream_flush(&os, &og)) take(og);
    const size_t frames = interleaved.size() / size_t(channels);
    const size_t kChunk = 1024;
    for (size_t at = 0; at <= frames; at += kChunk) {
        const size_t n = std::min(kChunk, frames - at);
        if (n) {
            float** in = vorbis_analysis_buffer(&vd, int(n));
            // The channel index is clamped to the source's last channel. With a mono source and a
            // stereo setting, both outputs read channel 0.
            for (size_t i = 0; i < n; ++i)
                for (uint32_t c = 0; c < spec.channels; ++c)
                    in[c][i] = interleaved[(at + i) * size_t(channels) +
                                           std::min<size_t>(c, size_t(channels) - 1)];
        }
        vorbis_analysis_wrote(&vd, int(n));  // 0 marks the end
        while (vorbis_analysis_blockout(&vd, &vb) == 1) {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            ogg_packet p;
            while (vorbis_bitrate_flushpacket(&vd, &p)) {
                // Copied at once, because the encoder reuses the packet's memory. The position of
                // the latest packet is kept as the frame count.
                e.audio.emplace_back(p.packet, p.packet + p.bytes);
                e.frames = uint64_t(p.granulepos);
                ogg_stream_packetin(&os, &p);
                while (ogg_stream_pageout(&os, &og)) take(og);
            }
        }
        if (!n) break;
    }
    while (ogg_stream_flush(&os, &og)) take(og);
    // The vorbis_info goes last because the encoder state refers to it until it is cleared.
    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    return e;
}

// A real sound encoded at two of the table's settings, its raw packets put in a bank and
// rebuilt: the rebuilt file decodes to exactly the PCM of the directly encoded stream.
TEST(Fsb5Ogg, RebuiltSamplesDecodeLikeTheDirectStream) {
    REQUIRE_TABLE();
    const fs::path path = soundFile("looptrack.ogg");
    if (path.empty()) GTEST_SKIP() << "no shared sound files";
    const Bytes source = testing_support::readFile(path);
    int channels = 0, rate = 0;
    short* decoded = nullptr;
    const int frames =
        stb_vorbis_decode_memory(source.data(), int(source.size()), &channels, &rate, &decoded);
    ASSERT_GT(frames, 0);
    const size_t kSeconds = 3;
    // At most three seconds are used, or the whole sound if it is shorter.
    const size_t keep = std::min<size_t>(size_t(frames), kSeconds * size_t(rate));
    std::vector<float> pcm(keep * size_t(channels));
    // Dividing by 32768 maps 16-bit samples to the range from -1 to just below 1 that the encoder
    // expects.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = float(decoded[i]) / 32768.0f;
    std::free(decoded);

    for (const fsb5::SetupSpec& spec : {fsb5::kSetupSpecs[0], fsb5::kSetupSpecs[2]}) {
        SCOPED_TRACE(spec.key);
        // The sound is not resampled to the setting's rate. That may change its pitch but not the
        // comparison, since both files carry the same packets.
        const Encoded e = encode(pcm, channels, spec);
        ASSERT_GT(e.audio.size(), 10u);
        // The bank format could not carry other packets: a length of 0 ends the list, and lengths
        // are stored in two bytes.
        ASSERT_TRUE(std::all_of(e.audio.begin(), e.audio.end(),
                                [](const Bytes& p) { return !p.empty() && p.size() < 65535; }));
        // The bank gets the encoder's final position as its frame count, so both files end at the
        // same sample.
        fsbw::Sample s = fsbw::vorbis("looptrack", spec.key, uint32_t(e.frames), e.audio);
        s.rateIndex = spec.rate == 48000 ? fsbw::kRate48000 : fsbw::kRate44100;
        // The stored index is one less than the channel count for mono and stereo.
        s.channelIndex = spec.channels - 1;
        fsbw::Bank bank;
        bank.samples = {s};
        const Bytes blob = fsbw::build(bank);
        std::vector<fsb5::Sample> list;
        fsb5::listSamples(blob, list);
        ASSERT_EQ(list.size(), 1u);
        const Bytes rebuilt = fsb5::sampleOgg(list[0]);
        ASSERT_FALSE(rebuilt.empty());
        readPages(rebuilt);  // every page reads back with its checksum

        int directChannels = 0, rebuiltChannels = 0;
        const std::vector<int16_t> direct = decode(e.ogg, directChannels);
        const std::vector<int16_t> mine = decode(rebuilt, rebuiltChannels);
        EXPECT_EQ(rebuiltChannels, int(spec.channels));
        EXPECT_EQ(directChannels, rebuiltChannels);
        EXPECT_EQ(direct.size(), e.frames * spec.channels);
        // Exact equality is fair because the same decoder reads the same packets; a wrong setup
        // packet, packet order or end position would show here.
        EXPECT_TRUE(direct == mine) << direct.size() << " against " << mine.size();
    }
}

}  // namespace
