/*
 * Checks how input is packed into OLZ2 streams and how OLZ2 and OLZ1 streams are unpacked. Seeded
 * test data goes through the compressor, and the result is read at fixed offsets, decoded and
 * compared with the input. An OLZ2 stream is a 4-byte magic and a u32 chunk count, then per chunk
 * 5 property bytes, a u64 unpacked size, a u64 packed size and the data, so the first chunk header
 * starts at 8 and its data at 29. Other tests assemble streams by hand from these parts to reach
 * chunk lists, damage and foreign encoder settings.
 */
#include "package/oenv_lzma.h"

#include <gtest/gtest.h>
#include <lzma/LzmaEnc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kMiB = 1048576;

// Works in runs of 300 bytes: the first of every three is pseudo-random, the top byte of a linear
// congruential generator, and the next two repeat an 11-byte text. That gives the encoder both
// literals and long matches. The result depends on `n` and `seed` alone, so a test can call it
// again instead of keeping a copy.
Bytes sample(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = (i / 300) % 3 == 0 ? uint8_t(x >> 24) : uint8_t("orvel home "[(i + seed) % 11]);
    }
    return b;
}

// Reads little-endian from the highest byte down, so the bytes 1, 2 and six zeros give 0x0201 =
// 513. Nothing checks the range: the caller must know that eight bytes exist from `p` on.
uint64_t u64At(const Bytes& b, size_t p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[p + size_t(i)];
    return v;
}

// The casts come before the shifts because a uint8_t promotes to int, where a byte of 128 or more
// shifted by 24 would reach the sign bit.
uint32_t u32At(const Bytes& b, size_t p) {
    return uint32_t(b[p]) | uint32_t(b[p + 1]) << 8 | uint32_t(b[p + 2]) << 16 | uint32_t(b[p + 3]) << 24;
}

void putU64(Bytes& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

void putU32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Uses EXPECT because an ASSERT returns without a value and cannot stand in a function that
// returns Bytes. After a failure the caller still gets whatever `out` holds.
Bytes compress(const Bytes& in, OenvPacking packing = OenvPacking::Default) {
    Bytes out;
    std::string err;
    EXPECT_TRUE(oenvLzmaCompress(in.data(), in.size(), out, err, packing, {})) << err;
    return out;
}

// An OLZ2 stream whose chunks are the single chunks of `streams`, in order.
Bytes stitch(const std::vector<Bytes>& streams) {
    Bytes out = {'O', 'L', 'Z', '2'};
    // The count is the number of streams, so each one passed in must hold exactly one chunk.
    putU32(out, uint32_t(streams.size()));
    // Skips each stream's own magic and count, 4 + 4 bytes, and keeps its chunk header and data.
    for (const Bytes& s : streams) out.insert(out.end(), s.begin() + 8, s.end());
    return out;
}

TEST(OenvLzma, RoundTripsWithTheFixedEncoderSettings) {
    struct Case {
        size_t size;
        OenvPacking packing;
        // Expected dictionary size: the input size rounded up to a power of two, at least 1 MiB.
        // So 1 MiB + 1 byte gives 2 MiB, and 3 MiB gives 4 MiB.
        uint32_t dict;
    };
    const Case cases[] = {
        {0, OenvPacking::Default, 1 << 20},
        {1, OenvPacking::Fast, 1 << 20},
        {5000, OenvPacking::Default, 1 << 20},
        {(1 << 20) + 1, OenvPacking::Fast, 2 << 20},
        {3 << 20, OenvPacking::Default, 4 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes in = sample(c.size, uint32_t(c.size));
        const Bytes s = compress(in, c.packing);
        // Fatal, since the reads below go up to byte 28: 8 bytes of stream header and 5 + 8 + 8 of
        // chunk header.
        ASSERT_GE(s.size(), 8u + 21u);
        EXPECT_TRUE(oenvLzmaIsStream(s.data(), s.size()));
        EXPECT_EQ(std::string(s.begin(), s.begin() + 4), "OLZ2");
        EXPECT_EQ(u32At(s, 4), 1u);
        // The property byte packs (pb * 5 + lp) * 9 + lc, here (4 * 5 + 4) * 9 + 0.
        EXPECT_EQ(s[8], 216);  // lc 0, lp 4, pb 4
        EXPECT_EQ(u32At(s, 9), c.dict);
        EXPECT_EQ(u64At(s, 13), c.size);
        EXPECT_EQ(u64At(s, 21), s.size() - 29);
        // Starts with 17 foreign bytes, so a decoder that appended to `out` instead of replacing
        // it would fail, even for the empty input.
        Bytes out(17, 0xAB);
        std::string err;
        ASSERT_TRUE(oenvLzmaDecompress(s.data(), s.size(), out, err)) << err;
        EXPECT_EQ(out, in);
    }
}

TEST(OenvLzma, DictionaryAndChunkPlan) {
    using oenv_lzma_detail::dictionaryFor;
    EXPECT_EQ(dictionaryFor(0), 1u << 20);
    EXPECT_EQ(dictionaryFor(1 << 20), 1u << 20);
    EXPECT_EQ(dictionaryFor((1 << 20) + 1), 2u << 20);
    // The size stops growing at 256 MiB: 200 MiB rounds up to it and 3000 MiB stays there.
    EXPECT_EQ(dictionaryFor(200 * kMiB), 256u << 20);
    EXPECT_EQ(dictionaryFor(3000 * kMiB), 256u << 20);

    struct Case {
        uint64_t size;
        OenvPacking packing;
        unsigned threads;
        uint64_t count;
        uint64_t length;  // of every chunk but the last
    };
    // Default packing or fewer than two threads gives one chunk here, and so does Fast at 48 MiB.
    // Above that the count follows the threads but stops at 4 for 100 MiB and at 8 for 1000 MiB.
    // The length is the size divided by the count, rounded up to a multiple of 16: half of 48 MiB
    // + 1 rounds up to 24 MiB + 1, which becomes 24 MiB + 16.
    const Case cases[] = {
        {0, OenvPacking::Fast, 8, 1, 0},
        {48 * kMiB, OenvPacking::Fast, 8, 1, 48 * kMiB},
        {48 * kMiB + 1, OenvPacking::Fast, 8, 2, 24 * kMiB + 16},
        {100 * kMiB, OenvPacking::Fast, 8, 4, 25 * kMiB},
        {100 * kMiB, OenvPacking::Fast, 64, 4, 25 * kMiB},
        {100 * kMiB, OenvPacking::Fast, 3, 3, (100 * kMiB + 2) / 3 / 16 * 16 + 16},
        {100 * kMiB, OenvPacking::Fast, 1, 1, 100 * kMiB},
        {100 * kMiB, OenvPacking::Fast, 0, 1, 100 * kMiB},
        {100 * kMiB, OenvPacking::Default, 8, 1, 100 * kMiB},
        {1000 * kMiB, OenvPacking::Fast, 15, 8, 125 * kMiB},
        {1000 * kMiB + 3, OenvPacking::Fast, 15, 8, 125 * kMiB + 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " on " + std::to_string(c.threads));
        const auto plan = oenv_lzma_detail::planChunks(c.size, c.packing, c.threads);
        ASSERT_EQ(plan.size(), c.count);
        uint64_t off = 0;
        for (size_t i = 0; i < plan.size(); ++i) {
            EXPECT_EQ(plan[i].offset, off);
            // The last chunk takes the remainder and is checked through the sum below: 100 MiB in
            // three chunks gives 34952544 twice, then 34952512.
            if (i + 1 < plan.size()) {
                EXPECT_EQ(plan[i].length, c.length);
            }
            off += plan[i].length;
        }
        EXPECT_EQ(off, c.size);
    }
}

TEST(OenvLzma, MultiChunkStreamsDecodeInOrder) {
    std::vector<Bytes> parts, streams;
    Bytes whole;
    for (uint32_t i = 0; i < 5; ++i) {
        // Each part has its own size and seed, so chunks decoded in the wrong order would show in
        // the comparison with `whole`.
        parts.push_back(sample(20000 + i * 3000, i));
        streams.push_back(compress(parts.back()));
        whole.insert(whole.end(), parts.back().begin(), parts.back().end());
    }
    streams.push_back(compress({}));  // an empty chunk in the list
    Bytes s = stitch(streams);
    s.insert(s.end(), {'t', 'r', 'a', 'i', 'l'});  // trailing bytes are not examined
    Bytes out;
    std::string err;
    ASSERT_TRUE(oenvLzmaDecompress(s.data(), s.size(), out, err)) << err;
    EXPECT_EQ(out, whole);
}

TEST(OenvLzma, RefusedStreams) {
    const Bytes good = compress(sample(4000, 3));
    const Bytes noChunks = {'O', 'L', 'Z', '2', 0, 0, 0, 0};

    // 28 bytes, one short of the two headers.
    Bytes cutHeader(good.begin(), good.begin() + 8 + 20);
    Bytes pastEnd(good.begin(), good.end() - 1);
    Bytes shortDecode = good;  // claims one byte more than its data holds
    // Low byte of the unpacked size: 4000 is 0x0FA0, so it becomes 4001 without a carry.
    shortDecode[13] += 1;
    Bytes cutData(good.begin(), good.end() - 100);  // packed size and bytes cut alike
    {
        // The rewritten packed size agrees with the shortened buffer, so the length check passes
        // and the decoder itself runs out of data.
        const uint64_t packed = u64At(good, 21) - 100;
        for (int i = 0; i < 8; ++i) cutData[21 + size_t(i)] = uint8_t(packed >> (8 * i));
    }
    // Two empty chunks whose sizes sum past the limit (50 bytes: 50000 + 1 MiB).
    Bytes overTotal = {'O', 'L', 'Z', '2'};
    // The limit grows with the stream: 1000 bytes of output per input byte, plus 1 MiB. The
    // headers take 8 + 2 * 21 = 50 bytes, so the first chunk claims exactly the limit and the
    // second goes one past it.
    putU32(overTotal, 2);
    for (uint64_t unpacked : {uint64_t(50000 + kMiB), uint64_t(1)}) {
        overTotal.insert(overTotal.end(), {93, 0, 0, 16, 0});
        putU64(overTotal, unpacked);
        putU64(overTotal, 0);
    }
    Bytes overOne = overTotal;  // one chunk alone above the limit
    overOne[8 + 5] += 1;
    // OLZ1: 17 bytes pass the length test; 16 do not.
    Bytes olz1 = {'O', 'L', 'Z', '1', 93, 0, 0, 16, 0};
    // OLZ1 has no count and no packed size: 4 bytes of magic, 5 of properties and 8 of unpacked
    // size. At 17 bytes its limit is 17000 + 1 MiB.
    putU64(olz1, 17000 + kMiB + 1);
    Bytes olz1Short(olz1.begin(), olz1.end() - 1);
    Bytes olz1Fits = olz1;
    olz1Fits[9] -= 1;  // exactly the limit: sized, then fails to decode

    struct Case {
        const char* what;
        Bytes in;
        const char* error;
        // True where the headers pass and decoding starts, which leaves the output empty on
        // failure. False where the refusal comes earlier and the caller's bytes stay.
        bool touchesOutput;
    };
    const Case cases[] = {
        {"seven bytes", Bytes(good.begin(), good.begin() + 7), "not an LZMA stream", false},
        {"other magic", Bytes{'O', 'L', 'Z', '3', 1, 0, 0, 0, 0}, "not an LZMA stream", false},
        {"cut inside a chunk header", cutHeader, "damaged LZMA stream", false},
        {"packed size past the end", pastEnd, "damaged LZMA stream", false},
        {"chunk above the limit", overOne, "LZMA stream larger than this reader allows (claims 1 MB)", false},
        {"total above the limit", overTotal, "LZMA stream larger than this reader allows (claims 1 MB)", false},
        {"OLZ1 of 16 bytes", olz1Short, "damaged LZMA stream", false},
        {"OLZ1 claiming too much", olz1, "LZMA stream larger than this reader allows (claims 1 MB)", false},
        {"OLZ1 without data", olz1Fits, "damaged LZMA stream", true},
        {"decodes short", shortDecode, "damaged LZMA stream", true},
        {"data cut short", cutData, "damaged LZMA stream", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out = {1, 2, 3};
        std::string err;
        EXPECT_FALSE(oenvLzmaDecompress(c.in.data(), c.in.size(), out, err));
        EXPECT_EQ(err, c.error);
        if (c.touchesOutput)
            EXPECT_TRUE(out.empty());
        else
            EXPECT_EQ(out, (Bytes{1, 2, 3}));
    }

    Bytes out = {1, 2, 3};
    std::string err;
    EXPECT_FALSE(oenvLzmaDecompress(nullptr, 0, out, err));
    EXPECT_EQ(err, "not an LZMA stream");
    // A count of zero is valid and decodes to nothing.
    ASSERT_TRUE(oenvLzmaDecompress(noChunks.data(), noChunks.size(), out, err)) << err;
    EXPECT_TRUE(out.empty());

    EXPECT_FALSE(oenvLzmaIsStream(nullptr, 0));
    EXPECT_FALSE(oenvLzmaIsStream(noChunks.data(), 7));
    // Recognition needs 8 bytes and a known magic and looks no further, so this stream counts
    // although decoding refuses its size.
    EXPECT_TRUE(oenvLzmaIsStream(olz1.data(), 8));
}

// Encodes with the SDK directly, with its own settings.
Bytes sdkEncode(const Bytes& in, uint8_t props[5]) {
    CLzmaEncProps p;
    LzmaEncProps_Init(&p);
    // These settings differ from the package's lc 0, lp 4, pb 4 and its 1 MiB minimum dictionary,
    // so a decoder with fixed properties would fail on the result.
    p.level = 5;
    p.lc = 3;
    p.lp = 0;
    p.pb = 2;
    p.dictSize = 1 << 16;
    Bytes out(in.size() + in.size() / 3 + 65536);
    // Both lengths go in as capacities and come back as the bytes used.
    SizeT outLen = out.size(), propsLen = 5;
    ISzAlloc alloc = {[](void*, size_t n) { return std::malloc(n); }, [](void*, void* a) { std::free(a); }};
    // The 0 after the property length turns the end mark off, so the decoder has to stop by the
    // unpacked size in the header.
    EXPECT_EQ(LzmaEncode(out.data(), &outLen, in.data(), in.size(), &p, props, &propsLen, 0, nullptr, &alloc, &alloc), SZ_OK);
    out.resize(outLen);
    return out;
}

TEST(OenvLzma, DecodesStreamsWrittenWithOtherProperties) {
    const Bytes in = sample(200000, 17);
    uint8_t props[5];
    const Bytes data = sdkEncode(in, props);
    EXPECT_EQ(props[0], (2 * 5 + 0) * 9 + 3);
    EXPECT_EQ(u32At(Bytes(props, props + 5), 1), 1u << 16);

    Bytes olz1 = {'O', 'L', 'Z', '1'};
    olz1.insert(olz1.end(), props, props + 5);
    putU64(olz1, in.size());
    olz1.insert(olz1.end(), data.begin(), data.end());

    Bytes olz2 = {'O', 'L', 'Z', '2'};
    // The two chunks carry different property bytes, 93 and 216, so the decoder has to apply the
    // properties chunk by chunk.
    putU32(olz2, 2);
    olz2.insert(olz2.end(), props, props + 5);
    putU64(olz2, in.size());
    putU64(olz2, data.size());
    olz2.insert(olz2.end(), data.begin(), data.end());
    const Bytes ours = compress(sample(1000, 5));
    olz2.insert(olz2.end(), ours.begin() + 8, ours.end());

    Bytes want = in;
    const Bytes tail = sample(1000, 5);
    want.insert(want.end(), tail.begin(), tail.end());
    for (const auto& [stream, expect] : {std::pair<const Bytes*, const Bytes*>{&olz1, &in}, {&olz2, &want}}) {
        Bytes out;
        std::string err;
        ASSERT_TRUE(oenvLzmaDecompress(stream->data(), stream->size(), out, err)) << err;
        EXPECT_EQ(out, *expect);
    }
}

TEST(OenvLzma, AChunkIsALegacyLzmaFileForXz) {
    if (std::system("xz --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "xz is not installed";
    const Bytes in = sample(300000, 23);
    const Bytes s = compress(in);
    // 5 property bytes, u64 unpacked size, data: the .lzma file layout.
    Bytes file(s.begin() + 8, s.begin() + 8 + 13);
    // Leaves out bytes 21 to 28, the packed size, which the .lzma layout does not have.
    file.insert(file.end(), s.begin() + 29, s.end());
    const fs::path dir = fs::path(ORVEL_TEST_BINARY_DIR) / "oenv_lzma_xz";
    fs::create_directories(dir);
    {
        // The inner scope closes the file, and so flushes it, before xz opens it.
        std::ofstream o(dir / "chunk.lzma", std::ios::binary);
        o.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    const std::string cmd = "xz --format=lzma -dc '" + (dir / "chunk.lzma").string() + "' > '" +
                            (dir / "chunk.out").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream i(dir / "chunk.out", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(i), {}), in);
    fs::remove_all(dir);
}

TEST(OenvLzma, ProgressCountsTheInput) {
    const Bytes in = sample(3 << 20, 29);
    std::mutex m;
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    Bytes out;
    std::string err;
    ASSERT_TRUE(oenvLzmaCompress(in.data(), in.size(), out, err, OenvPacking::Default,
                                 [&](uint64_t done, uint64_t total) {
                                     // Keeps the list whole if calls arrive from more than one
                                     // thread.
                                     std::lock_guard<std::mutex> l(m);
                                     calls.emplace_back(done, total);
                                 })) << err;
    ASSERT_FALSE(calls.empty());
    // Progress may repeat a value but must not go back or pass the total.
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].second, in.size());
        EXPECT_LE(calls[i].first, in.size());
        if (i) {
            EXPECT_GE(calls[i].first, calls[i - 1].first);
        }
    }
    // The last call need not report the full size, only something above zero.
    EXPECT_GT(calls.back().first, 0u);
}

}  // namespace
