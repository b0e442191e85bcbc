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

// The program's own modules as SPIR-V words: the fixtures made here, needing no shared files.
struct Module {
    const char* name;
    std::vector<uint32_t> words;
};
std::vector<Module> builtinModules() {
    return {
        {"clay vertex", {kClayVertSpirv, kClayVertSpirv + kClayVertSpirvWords}},
        {"clay skinned vertex",
         {kClaySkinnedVertSpirv, kClaySkinnedVertSpirv + kClaySkinnedVertSpirvWords}},
        {"clay fragment", {kClayFragSpirv, kClayFragSpirv + kClayFragSpirvWords}},
        {"clay cut-out fragment",
         {kClayFragCutoutSpirv, kClayFragCutoutSpirv + kClayFragCutoutSpirvWords}},
    };
}

// A stream to break, made by the encoder here or read from the shared fixtures.
struct Stream {
    std::string name;
    std::vector<uint8_t> bytes;
};
// The smallest of the program's own modules, encoded (version 1) by the test's encoder.
Stream ownStream() {
    const std::vector<Module> modules = builtinModules();
    const Module* m = &modules[0];
    for (const Module& x : modules)
        if (x.words.size() < m->words.size()) m = &x;
    Stream st{m->name, {}};
    EXPECT_TRUE(smolvtest::encode(m->words, st.bytes, 1));
    return st;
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
    for (const Module& m : builtinModules()) {
        SCOPED_TRACE(m.name);
        const std::vector<uint32_t>& words = m.words;
        for (uint32_t version : {0u, 1u}) {
            std::vector<uint8_t> enc, out;
            ASSERT_TRUE(smolvtest::encode(words, enc, version));
            ASSERT_TRUE(decode(enc, out));
            EXPECT_EQ(out, toBytes(words));
        }
    }
}

TEST(Smolv, InvalidInputs) {
    // Made here from a good stream: a wrong magic, an encoding version from the future, a
    // SPIR-V version past 1.6, the header without its size word, and half a stream (whose
    // header still gives the full size).
    const Stream good = ownStream();
    const size_t full = smolv::GetDecodedBufferSize(good.bytes.data(), good.bytes.size());
    ASSERT_GT(full, 0u);
    struct Made {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t size;
    };
    std::vector<Made> made;
    auto changed = [&](const char* what, size_t at, uint8_t value, size_t size) {
        Made m{what, good.bytes, size};
        m.bytes[at] = value;
        made.push_back(m);
    };
    changed("bad magic", 0, uint8_t(good.bytes[0] ^ 0xFF), 0);
    changed("future encoding version", 7, 2, 0);
    Made v17{"SPIR-V 1.7", good.bytes, 0};
    v17.bytes[5] = 0x07;  // version word 0x00010700, little-endian
    v17.bytes[6] = 0x01;
    made.push_back(v17);
    made.push_back({"header of 20 bytes", {good.bytes.begin(), good.bytes.begin() + 20}, 0});
    made.push_back({"truncated",
                    {good.bytes.begin(), good.bytes.begin() + long(good.bytes.size() / 2)},
                    full});
    for (const Made& c : made) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(smolv::GetDecodedBufferSize(c.bytes.data(), c.bytes.size()), c.size);
        std::vector<uint8_t> out(full + 4096);
        EXPECT_FALSE(smolv::Decode(c.bytes.data(), c.bytes.size(), out.data(), out.size()));
    }
    EXPECT_EQ(smolv::GetDecodedBufferSize(nullptr, 0), 0u);
    EXPECT_FALSE(smolv::Decode(nullptr, 0, nullptr, 0));
}

TEST(Smolv, SharedInvalidInputs) {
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
}

TEST(Smolv, OutputBufferTooSmallFails) {
    const std::vector<Module> modules = builtinModules();
    const auto in = ownStream().bytes;
    const size_t n = smolv::GetDecodedBufferSize(in.data(), in.size());
    size_t smallest = modules[0].words.size();
    for (const Module& m : modules) smallest = std::min(smallest, m.words.size());
    ASSERT_EQ(n, 4 * smallest);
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
    // The program's own smallest module in both encodings and without debug instructions,
    // and the shared fixtures when they are there.
    std::vector<Stream> streams;
    const std::vector<Module> modules = builtinModules();
    const Stream own = ownStream();
    for (const Module& m : modules)
        if (m.name == own.name)
            for (const auto& [version, strip] : {std::pair{0u, false}, {1u, false}, {1u, true}}) {
                Stream st{own.name + " v" + std::to_string(version) + (strip ? " stripped" : ""), {}};
                ASSERT_TRUE(smolvtest::encode(m.words, st.bytes, version, strip));
                streams.push_back(std::move(st));
            }
    if (fs::is_directory(kDir))
        for (const Fixture& f : fixtures()) streams.push_back({f.name, readFile(f.smolv)});
    for (const Stream& st : streams) {
        SCOPED_TRACE(st.name);
        const auto& in = st.bytes;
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
