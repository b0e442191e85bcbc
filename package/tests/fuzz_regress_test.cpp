// Inputs the package fuzz targets found or were pointed at, kept as regression cases: every
// reader refuses them with its ordinary failure, without allocating or working beyond what
// the input's bytes can account for. Also checks that the committed seed inputs (made by the
// project's own writers) are still accepted by their readers.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "package/oenv_bundle.h"
#include "package/oenv_extract.h"
#include "package/oenv_lzma.h"
#include "package/oenv_manifest.h"
#include "package/scenezip.h"
#include "testing/cpu_time.h"
#include "testing/zip_fixture.h"
#include "package/zip_io.h"
#include "package/zipsafety.h"
#include "testing/fuzz_replay.h"

namespace {

using namespace ztest;

const fs::path kFuzzDir = fs::path(ORVEL_SOURCE_DIR) / "package" / "tests" / "fuzz";

using testing_support::filesIn;

class FuzzRegress : public TempDir {
protected:
    // Runs the reader of fuzz target `target` over `bytes`: true when it accepts them; on a
    // refusal `message` holds its failure text ("null" for scenezip, which has none).
    bool readAs(const std::string& target, const Bytes& bytes, std::string& message) {
        message.clear();
        if (target == "manifest") {
            OenvManifest m;
            const bool ok = oenvParseManifest(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), m);
            if (!ok) message = "not a manifest";
            return ok;
        }
        if (target == "lzma") {
            Bytes out;
            return oenvLzmaDecompress(bytes.data(), bytes.size(), out, message);
        }
        if (target == "scenezip") {
            const bool ok = scenezip::unpackMemory(bytes.data(), bytes.size()) != nullptr;
            if (!ok) message = "null";
            return ok;
        }
        if (target == "zip") {
            zipio::Reader r;
            if (!zipio::openMemory(r, bytes.data(), bytes.size(), message)) return false;
            if (!zipread::validateArchive(r, hslcook::zipsafety::kApkReadLimits, &message) ||
                !zipread::validateArchive(r, hslcook::zipsafety::kSceneReadLimits, &message))
                return false;
            for (uint64_t i = 0; i < zipio::entryCount(r); ++i) {
                Bytes out;
                if (!zipio::readToMemory(r, i, out, 64u << 20, message)) return false;
            }
            return true;
        }
        if (target == "zipcopy") {
            zipio::Reader r;
            if (!zipio::openMemory(r, bytes.data(), bytes.size(), message)) return false;
            zipio::Writer w;
            if (!zipio::create(w, (dir / "copy.zip").string(), message)) return false;
            for (uint64_t i = 0; i < zipio::entryCount(r); ++i)
                if (!zipio::addRawCopy(w, r, i, message)) return false;
            return zipio::finish(w, message);
        }
        if (target == "extract") {
            const fs::path pkg = dir / "input.oenv";
            writeFile(pkg, bytes);
            OenvManifest m;
            std::vector<std::string> homes, models;
            std::string edits;
            const bool ok = oenvExtract(pkg.string(), (dir / "cache").string(), m, homes, models, edits, message);
            fs::remove_all(dir / "cache");
            return ok;
        }
        if (target == "bundle") {
            oenv_bundle_detail::OpenBundle b;
            if (!b.loadMemory(bytes.data(), bytes.size(), "input.obundle", message)) return false;
            std::vector<std::string> written;
            const bool ok = oenv_bundle_detail::extract(b, "input.obundle", (dir / "out").string(), written,
                                                        message, {}, {});
            fs::remove_all(dir / "out");
            return ok;
        }
        ADD_FAILURE() << "no reader for " << target;
        return false;
    }

    // The fuzz check of `target`: the reader's answer; a refusal without a failure text breaks
    // its promise.
    fuzzcheck::Outcome check(const std::string& target, const uint8_t* data, size_t size) {
        std::string message;
        if (readAs(target, Bytes(data, data + size), message)) return fuzzcheck::kAccepted;
        if (message.empty()) return fuzzcheck::broken("refused without a failure text");
        return fuzzcheck::kRefused;
    }
};

const char* const kTargets[] = {"manifest", "lzma",   "extract", "zip",
                                "scenezip", "bundle", "zipcopy"};

// Kept inputs must also be refused within the fuzz runs' time limit per input.
TEST_F(FuzzRegress, SeedsAreAcceptedAndKeptInputsRefused) {
    constexpr double kSecondsPerInput = 2.0;
    std::vector<fuzzcheck::Target> targets;
    for (const char* t : kTargets)
        targets.push_back({t, [this, t](const uint8_t* d, size_t n) { return check(t, d, n); }, true});
    fuzzcheck::replay(kFuzzDir, targets, kSecondsPerInput);
}

// A member of `zipBytes` whose central and local headers are made to declare `size`
// uncompressed and (when not 0) `compSize` stored bytes.
Bytes declare(Bytes zipBytes, const std::string& name, uint32_t size, uint32_t compSize) {
    const size_t c = centralHeader(zipBytes, name);
    EXPECT_NE(c, 0u);
    const size_t local = rd32(zipBytes, c + 42);
    wr32(zipBytes, c + size_t(Field::Size), size);
    wr32(zipBytes, local + 22, size);
    if (compSize) {
        wr32(zipBytes, c + size_t(Field::CompSize), compSize);
        wr32(zipBytes, local + 18, compSize);
    }
    return zipBytes;
}

// A tiny APK may declare a 2 GiB scene member (within the APK limits) that its bytes cannot
// hold: stored with a stored size beyond the archive, stored with sizes that differ, or
// deflated beyond deflate's largest ratio. Nothing is allocated for the claim.
TEST_F(FuzzRegress, DeclaredSizesBeyondTheStoredBytesAreRefusedBeforeAllocating) {
    const Bytes scene = pattern(3000, 1);
    writeZip(dir / "stored.apk", {{"assets/scene.zip", scene, zipio::Level::Store}});
    writeZip(dir / "deflated.apk", {{"assets/scene.zip", scene, zipio::Level::Default}});
    const Bytes stored = readFile(dir / "stored.apk"), deflated = readFile(dir / "deflated.apk");
    const uint32_t big = 0x7ffffff0u;
    struct Case {
        const char* what;
        Bytes apk;
    };
    const Case cases[] = {
        {"stored, both sizes past the archive", declare(stored, "assets/scene.zip", big, big)},
        {"stored, sizes differ", declare(stored, "assets/scene.zip", big, 0)},
        {"deflated past 1032 to 1", declare(deflated, "assets/scene.zip", big, 0)},
        {"deflated past 1032 to 1 of a stored size beyond the archive",
         declare(deflated, "assets/scene.zip", big, 0xfffffff0u)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(scenezip::unpackMemory(c.apk.data(), c.apk.size()), nullptr);
        writeFile(dir / "claims.apk", c.apk);
        EXPECT_EQ(scenezip::unpack((dir / "claims.apk").string()), nullptr);

        zipio::Reader r;
        std::string err;
        ASSERT_TRUE(zipio::openMemory(r, c.apk.data(), c.apk.size(), err)) << err;
        zipio::Entry e;
        ASSERT_TRUE(zipio::entryAt(r, 0, e));
        EXPECT_FALSE(zipio::sizeFits(r, e));
        Bytes out = {1, 2, 3};
        EXPECT_FALSE(zipio::readToMemory(r, 0, out, 4ull << 30, err));
        EXPECT_EQ(err, "damaged entry assets/scene.zip: declares more than it holds");
        EXPECT_TRUE(out.empty());
        EXPECT_LT(out.capacity(), size_t(1) << 20);
    }
    // The file form carries the same bound: a stored size beyond the file.
    zipio::Reader r;
    std::string err;
    writeFile(dir / "claims.apk", cases[0].apk);
    ASSERT_TRUE(zipio::openFile(r, (dir / "claims.apk").string(), err)) << err;
    Bytes raw;
    EXPECT_FALSE(zipio::readRaw(r, 0, raw, 4ull << 30, err));
    EXPECT_EQ(err, "damaged entry assets/scene.zip: declares more than it holds");
}

// The bound is deflate's own: members at the highest ratio zlib reaches still read, through
// both scene-archive paths.
TEST_F(FuzzRegress, MembersAtDeflatesHighestRatioStillRead) {
    const Bytes zeros(8u << 20, 0);
    writeZip(dir / "z.apk", {{"assets/scene.zip", zeros, zipio::Level::Default}});
    const Bytes apk = readFile(dir / "z.apk");
    zipio::Reader r;
    std::string err;
    ASSERT_TRUE(zipio::openMemory(r, apk.data(), apk.size(), err)) << err;
    zipio::Entry e;
    ASSERT_TRUE(zipio::entryAt(r, 0, e));
    EXPECT_GT(e.size / e.compSize, 1000u);
    EXPECT_TRUE(zipio::sizeFits(r, e));
    const scenezip::Bytes got = scenezip::unpackMemory(apk.data(), apk.size());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, zeros);
    Bytes out;
    ASSERT_TRUE(zipio::readToMemory(r, 0, out, 64u << 20, err)) << err;
    EXPECT_EQ(out, zeros);
}

// Members of a method without a ratio bound are read into a buffer that grows with their
// bytes: the right bytes come out, and a false claim fails after what the data held.
TEST_F(FuzzRegress, MembersOfOtherMethodsReadIntoAGrowingBuffer) {
    if (!zip_compression_method_supported(ZIP_CM_BZIP2, 1)) GTEST_SKIP() << "libzip has no bzip2 here";
    const Bytes data = pattern(3u << 20, 2);
    const fs::path path = dir / "bz.zip";
    {
        int code = 0;
        zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        ASSERT_NE(z, nullptr);
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        const zip_int64_t idx = zip_file_add(z, "m.bin", src, 0);
        ASSERT_GE(idx, 0);
        ASSERT_EQ(zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_BZIP2, 0), 0);
        ASSERT_EQ(zip_close(z), 0);
    }
    const Bytes good = readFile(path);
    struct Case {
        const char* what;
        Bytes archive;
        bool ok;
    };
    const Case cases[] = {
        {"true size", good, true},
        {"claims 1.5 GiB", declare(good, "m.bin", 0x60000000u, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zipio::Reader r;
        std::string err;
        ASSERT_TRUE(zipio::openMemory(r, c.archive.data(), c.archive.size(), err)) << err;
        Bytes out;
        EXPECT_EQ(zipio::readToMemory(r, 0, out, 2ull << 30, err), c.ok) << err;
        if (c.ok) {
            EXPECT_EQ(out, data);
        }
        EXPECT_LT(out.capacity(), size_t(64) << 20);
    }
}

// Each OLZ2 chunk makes the decoder allocate and fill a probability table of up to 6 MiB,
// however few bytes it holds: a 1 MB stream of 40000 such chunks once cost minutes of CPU.
TEST_F(FuzzRegress, StreamsOfManyTinyChunksAreHeldToTheUnpackingLimit) {
    const auto chunks = [](uint32_t count, uint8_t props) {
        Bytes s = {'O', 'L', 'Z', '2'};
        bytes::put32(s, count);
        for (uint32_t i = 0; i < count; ++i) {
            s.insert(s.end(), {props, 0, 0, 1, 0});  // 64 KiB dictionary
            bytes::put64(s, 1);
            bytes::put64(s, 5);
            s.insert(s.end(), 5, 0);
        }
        return s;
    };
    const uint8_t kWidest = 8 + 4 * 9;  // lc 8, lp 4: 1846 + 768 * 4096 probabilities
    const Bytes hostile = chunks(40000, kWidest);
    Bytes out = {7};
    std::string err;
    const testing_support::CpuTimer t0;  // work, not wall time
    EXPECT_FALSE(oenvLzmaDecompress(hostile.data(), hostile.size(), out, err));
    EXPECT_EQ(err, "damaged LZMA stream");
    EXPECT_EQ(out, Bytes{7});  // refused before the output was sized
    EXPECT_LT(t0.seconds(), 1.0);

    // A single chunk of the widest table is within the allowance; so are many small tables:
    // they get as far as decoding (which sizes the output, so a refusal leaves it changed).
    for (const Bytes& s : {chunks(1, kWidest), chunks(2000, 0)}) {
        out = {7};
        err.clear();
        oenvLzmaDecompress(s.data(), s.size(), out, err);
        EXPECT_NE(out, Bytes{7}) << err;
    }
}

// A bundle made with the zip layer: bundle.json listing `files`, then each stored member.
Bytes bundleOf(const fs::path& scratch, const std::vector<std::string>& files, const std::vector<Member>& members) {
    OenvBundleManifest m;
    m.name = "b";
    for (const std::string& f : files) m.environments.push_back({f, "x", 1});
    std::vector<Member> all = {{"bundle.json", text(oenv_bundle_detail::manifestJson(m)), zipio::Level::Default}};
    all.insert(all.end(), members.begin(), members.end());
    writeZip(scratch, all);
    Bytes b = readFile(scratch);
    fs::remove(scratch);
    return b;
}

// A small package (a manifest naming one model); packages of different seeds differ and all
// have one size.
Bytes tinyPackage(const fs::path& scratch, uint32_t seed) {
    OenvManifest m;
    char name[16];
    std::snprintf(name, sizeof name, "p%08u", seed);
    m.name = name;
    m.models = {"m.glb"};
    writeZip(scratch, {{"oenv.json", text(oenv_detail::manifestJson(m)), zipio::Level::Store}});
    Bytes b = readFile(scratch);
    fs::remove(scratch);
    return b;
}

std::vector<std::string> names(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const std::string& p : paths) out.push_back(fs::path(p).filename().string());
    return out;
}

// Extraction once tested every earlier name again for each package: a bundle listing one
// package thousands of times, or holding thousands of packages of one file name, took
// minutes. Names and adoption stay as a walk from the first name gives them.
TEST_F(FuzzRegress, BundleExtractionGoesOnFromTheLastNameTried) {
    const fs::path out = dir / "out";
    const auto extractAll = [&](const Bytes& bundle, std::vector<std::string>& written) {
        oenv_bundle_detail::OpenBundle b;
        std::string err;
        EXPECT_TRUE(b.loadMemory(bundle.data(), bundle.size(), "b.obundle", err)) << err;
        const bool ok = oenv_bundle_detail::extract(b, "b.obundle", out.string(), written, err, {}, {});
        EXPECT_TRUE(ok) << err;
    };

    // One package listed 5000 times: one file, found again for each listing.
    const Bytes pkg = tinyPackage(dir / "p.zip", 3);
    const Bytes dups = bundleOf(dir / "d.zip", std::vector<std::string>(5000, "environments/a.oenv"),
                                {{"environments/a.oenv", pkg, zipio::Level::Store}});
    std::vector<std::string> written;
    testing_support::CpuTimer t0;  // work, not wall time
    extractAll(dups, written);
    EXPECT_LT(t0.seconds(), 5.0);
    EXPECT_EQ(names(written), std::vector<std::string>(5000, "a.oenv"));
    EXPECT_EQ(readFile(out / "a.oenv"), pkg);
    fs::remove_all(out);

    // 1500 different packages all named a.oenv: a.oenv, a 2.oenv, ... in order; extracting
    // again adopts every one of them.
    std::vector<std::string> files;
    std::vector<Member> members;
    std::vector<std::string> expected;
    for (int i = 0; i < 1500; ++i) {
        files.push_back("environments/d" + std::to_string(i) + "/a.oenv");
        members.push_back({files.back(), tinyPackage(dir / "p.zip", uint32_t(i)), zipio::Level::Store});
        expected.push_back(i == 0 ? "a.oenv" : "a " + std::to_string(i + 1) + ".oenv");
    }
    const Bytes same = bundleOf(dir / "s.zip", files, members);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        t0 = testing_support::CpuTimer();
        extractAll(same, written);
        EXPECT_LT(t0.seconds(), 10.0);
        EXPECT_EQ(names(written), expected);
        EXPECT_EQ(filesIn(out).size(), 1500u);
    }
    EXPECT_EQ(readFile(out / "a 1500.oenv"), members.back().data);
    fs::remove_all(out);

    // Files already there in the other order: each package takes the first name that holds
    // it, an unrelated file of the same size pushes a package on, and a package identical to
    // an earlier one adopts the earlier one's file.
    fs::create_directories(out);
    writeFile(out / "a.oenv", members[1].data);
    const Bytes unrelated = pattern(members[0].data.size(), 999);
    writeFile(out / "a 2.oenv", unrelated);
    writeFile(out / "a 3.oenv", members[0].data);
    const Bytes mixed = bundleOf(dir / "m.zip",
                                 {"environments/x/a.oenv", "environments/y/a.oenv", "environments/z/a.oenv",
                                  "environments/w/a.oenv"},
                                 {{"environments/x/a.oenv", members[0].data, zipio::Level::Store},
                                  {"environments/y/a.oenv", members[2].data, zipio::Level::Store},
                                  {"environments/z/a.oenv", members[1].data, zipio::Level::Store},
                                  {"environments/w/a.oenv", members[2].data, zipio::Level::Store}});
    extractAll(mixed, written);
    EXPECT_EQ(names(written), (std::vector<std::string>{"a 3.oenv", "a 4.oenv", "a.oenv", "a 4.oenv"}));
    EXPECT_EQ(readFile(out / "a 4.oenv"), members[2].data);
    EXPECT_EQ(readFile(out / "a 2.oenv"), unrelated);
}

}  // namespace
