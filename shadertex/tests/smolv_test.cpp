#include "shadertex/smolv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "shadertex/builtin_programs.h"
#include "shadertex/tests/smolv_encoder.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;

namespace {

const fs::path kDir = fs::path(ORVEL_SHARED_DIR) / "testdata" / "smolv";

using testing_support::readFile;

std::vector<uint32_t> toWords(const std::vector<uint8_t>& b) {
    std::vector<uint32_t> w(b.size() / 4);
    for (size_t i = 0; i < w.size(); ++i) w[i] = bytes::rd32(b.data() + 4 * i);
    return w;
}

std::vector<uint8_t> toBytes(const std::vector<uint32_t>& w) {
    std::vector<uint8_t> b;
    for (uint32_t x : w)
        for (int k = 0; k < 4; ++k) b.push_back(uint8_t(x >> (8 * k)));
    return b;
}

bool decode(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    size_t n = smolv::GetDecodedBufferSize(in.data(), in.size());
    // A corrupted size field may ask for gigabytes; a smaller buffer must then fail.
    if (n > (1u << 20)) n = 1u << 20;
    out.assign(n, 0);
    return n > 0 && smolv::Decode(in.data(), in.size(), out.data(), out.size());
}

struct Fixture {
    std::string name;
    fs::path smolv;
    fs::path decoded;  // what the stream decodes to
    fs::path source;   // what the encoder was given
    bool stripped;
};

std::vector<Fixture> fixtures() {
    std::vector<Fixture> list;
    for (const auto& e : fs::directory_iterator(kDir / "smolv")) {
        std::string name = e.path().filename().string();
        if (e.path().extension() != ".smolv") continue;
        std::string base = name.substr(0, name.size() - 6);
        const std::string tag = ".stripped";
        const bool stripped = base.size() > tag.size() && base.ends_with(tag);
        const std::string original = stripped ? base.substr(0, base.size() - tag.size()) : base;
        list.push_back({name, e.path(), kDir / "spirv" / (base + ".spv"),
                        kDir / "spirv" / (original + ".spv"), stripped});
    }
    std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return list;
}

#define SKIP_WITHOUT_FIXTURES()  \
    if (!fs::is_directory(kDir)) \
    GTEST_SKIP() << "shared SMOL-V fixtures not found at " << kDir.string()

TEST(Smolv, FixturesDecodeAndEncodeByteForByte) {
    SKIP_WITHOUT_FIXTURES();
    const auto list = fixtures();
    ASSERT_GE(list.size(), 10u);
    for (const Fixture& f : list) {
        SCOPED_TRACE(f.name);
        const auto stream = readFile(f.smolv);
        const auto expected = readFile(f.decoded);
        std::vector<uint8_t> out;
        ASSERT_TRUE(decode(stream, out));
        EXPECT_EQ(out, expected);

        std::vector<uint8_t> encoded;
        ASSERT_TRUE(smolvtest::encode(toWords(readFile(f.source)), encoded, 1, f.stripped));
        EXPECT_EQ(encoded, stream);
    }
}

TEST(Smolv, VersionZeroRoundTrips) {
    SKIP_WITHOUT_FIXTURES();
    for (const auto& e : fs::directory_iterator(kDir / "spirv")) {
        SCOPED_TRACE(e.path().filename().string());
        const auto bytes = readFile(e.path());
        std::vector<uint8_t> v0, v1, out;
        ASSERT_TRUE(smolvtest::encode(toWords(bytes), v0, 0));
        ASSERT_TRUE(smolvtest::encode(toWords(bytes), v1, 1));
        EXPECT_EQ(v0[7], 0);
        ASSERT_TRUE(decode(v0, out));
        EXPECT_EQ(out, bytes);
        // Opcodes 331 and up exist only in the newer table, so a module using them
        // encodes differently under version 0 (raw words instead of deltas).
        if (e.path().filename() == "subgroup_reduce.comp.spv") {
            EXPECT_NE(std::vector<uint8_t>(v0.begin() + 8, v0.end()),
                      std::vector<uint8_t>(v1.begin() + 8, v1.end()));
            // Decoding a version-0 stream with the newer table would go wrong.
            std::vector<uint8_t> relabelled = v0, wrong;
            relabelled[7] = 1;
            EXPECT_FALSE(decode(relabelled, wrong) && wrong == bytes);
        }
    }
}

TEST(Smolv, BuiltinModulesRoundTrip) {
    struct Module {
        const char* name;
        const uint32_t* words;
        size_t count;
    } modules[] = {
        {"clay vertex", kClayVertSpirv, kClayVertSpirvWords},
        {"clay skinned vertex", kClaySkinnedVertSpirv, kClaySkinnedVertSpirvWords},
        {"clay fragment", kClayFragSpirv, kClayFragSpirvWords},
        {"clay cut-out fragment", kClayFragCutoutSpirv, kClayFragCutoutSpirvWords},
    };
    for (const Module& m : modules) {
        SCOPED_TRACE(m.name);
        const std::vector<uint32_t> words(m.words, m.words + m.count);
        for (uint32_t version : {0u, 1u}) {
            std::vector<uint8_t> enc, out;
            ASSERT_TRUE(smolvtest::encode(words, enc, version));
            ASSERT_TRUE(decode(enc, out));
            EXPECT_EQ(out, toBytes(words));
        }
    }
}

TEST(Smolv, InvalidInputs) {
    SKIP_WITHOUT_FIXTURES();
    struct Case {
        const char* file;
        size_t size;
    } cases[] = {
        {"bad_magic.smolv", 0},         {"future_encoding_version.smolv", 0},
        {"spirv_version_1_7.smolv", 0}, {"header_only_20_bytes.smolv", 0},
        {"truncated.smolv", 1684},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto in = readFile(kDir / "invalid" / c.file);
        ASSERT_FALSE(in.empty());
        EXPECT_EQ(smolv::GetDecodedBufferSize(in.data(), in.size()), c.size);
        std::vector<uint8_t> out(4096);
        EXPECT_FALSE(smolv::Decode(in.data(), in.size(), out.data(), out.size()));
    }
    EXPECT_EQ(smolv::GetDecodedBufferSize(nullptr, 0), 0u);
    EXPECT_FALSE(smolv::Decode(nullptr, 0, nullptr, 0));
}

TEST(Smolv, OutputBufferTooSmallFails) {
    SKIP_WITHOUT_FIXTURES();
    const auto in = readFile(kDir / "smolv" / "basic.vert.opt.smolv");
    const size_t n = smolv::GetDecodedBufferSize(in.data(), in.size());
    ASSERT_EQ(n, 1684u);
    std::vector<uint8_t> out(n - 4);
    EXPECT_FALSE(smolv::Decode(in.data(), in.size(), out.data(), out.size()));
    // A stream that would produce more than the header says fails without writing past it.
    auto bigger = in;
    bigger[20] = uint8_t((n - 8) & 0xFF);
    bigger[21] = uint8_t((n - 8) >> 8);
    std::vector<uint8_t> exact(n - 8);
    EXPECT_FALSE(smolv::Decode(bigger.data(), bigger.size(), exact.data(), exact.size()));
}

// Every truncation and every flipped byte of every fixture is handled without reading or
// writing out of bounds (the sanitizer build checks the bounds).
TEST(Smolv, TruncatedAndCorruptedStreamsNeverCrash) {
    SKIP_WITHOUT_FIXTURES();
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        const auto in = readFile(f.smolv);
        std::vector<uint8_t> out;
        for (size_t len = 0; len < in.size(); ++len) {
            std::vector<uint8_t> cut(in.begin(), in.begin() + len);
            EXPECT_FALSE(decode(cut, out)) << "length " << len;
        }
        for (size_t i = 0; i < in.size(); ++i) {
            auto bad = in;
            bad[i] ^= 0xFF;
            decode(bad, out);
        }
    }
}

}  // namespace
