/*
 * Checks zip reading and writing by round trip: archives are built through a Writer, opened
 * through a Reader, and their bytes compared with the data that went in. A Writer is used in the
 * order create, adds, finish, and an error in a source may surface only at finish. The fixture
 * gives a test its own scratch directory, so file names can repeat between tests. Repeatable input
 * comes from a seeded generator, and zlib is called directly where an independent judge of the
 * deflate data is wanted. Some tests also patch archive bytes at known offsets to see which reads
 * notice.
 */
#include "package/zip_io.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The same n and seed give the same bytes, so a failed comparison can be repeated. Blocks of 512
// bytes alternate, starting with letters from 'a' to 'm': with seed 1, byte 0 is 'a' + 1 = 'b' and
// byte 1 is 'a' + 8 = 'i'. Bytes 512 to 1023 are the first noise block.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps, which the generator relies on. It advances on letter bytes
        // too, so a noise byte depends only on the seed and its position.
        x = x * 1664525u + 1013904223u;
        // Half compressible text-like bytes, half noise.
        b[i] = (i / 512) % 2 ? uint8_t(x >> 24) : uint8_t('a' + (i * 7 + seed) % 13);
    }
    return b;
}

// A file that can't be opened gives an empty result rather than an error, so callers notice it
// only by comparing with non-empty data.
Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces any existing content. The stream closes on return, so the file can be reopened straight
// away.
void writeFile(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Inflates raw deflate data of a known output size.
Bytes inflateRaw(const Bytes& in, size_t outSize) {
    Bytes out(outSize);
    z_stream zs{};
    // Negative window bits select raw deflate with no zlib header or trailer, which is how zip
    // members are stored. EXPECT is used because ASSERT can't return from a function that has a
    // result.
    EXPECT_EQ(inflateInit2(&zs, -MAX_WBITS), Z_OK);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    // Input and output are both given whole, so one Z_FINISH call must reach the end of the
    // stream. If the data needed more room than outSize, the result would not be Z_STREAM_END.
    int rc = inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
    EXPECT_EQ(rc, Z_STREAM_END);
    // Cut to what was really produced, so a stream that ends early also fails the caller's
    // comparison by length.
    out.resize(zs.total_out);
    return out;
}

// Owns the directory the tests write into, from before the test body until after it.
class ZipIo : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        // The running test's name is part of the path, so tests of this fixture don't share files
        // even when run in separate processes at once.
        dir = fs::path(ORVEL_TEST_BINARY_DIR) / ("zip_io_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an interrupted earlier run may have left; otherwise checks that a file does
        // not exist could fail for no good reason.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Gives the path as a string for the zipio calls; the local helpers take dir / name directly.
    std::string at(const std::string& name) const { return (dir / name).string(); }
};

// Crosses four ways of adding a member with four ways of reading one. Both storage methods occur,
// so each read path handles stored and deflated data.
TEST_F(ZipIo, EveryKindOfMemberReadsBackEveryWay) {
    const Bytes a = pattern(100000, 1), b = pattern(70000, 2), c = pattern(5000, 3), d = pattern(200000, 4);
    writeFile(dir / "c.bin", c);
    std::string err;
    {
        zipio::Writer w;
        ASSERT_TRUE(zipio::create(w, at("t.zip"), err)) << err;
        ASSERT_TRUE(zipio::addMemory(w, "a.bin", a.data(), a.size(), zipio::Level::Store, err)) << err;
        // addBytes is handed the vector by move, so a copy goes in and b stays intact for the
        // comparison below.
        Bytes bc = b;
        ASSERT_TRUE(zipio::addBytes(w, "sub/B.bin", std::move(bc), zipio::Level::Fast, err)) << err;
        ASSERT_TRUE(zipio::addFile(w, "c.bin", at("c.bin"), zipio::Level::Default, err)) << err;
        size_t pos = 0;
        // A source fills at most cap bytes and returns how many it wrote, with 0 meaning the end.
        // pos and d are captured by reference, which works because both outlive the finish call in
        // this block.
        ASSERT_TRUE(zipio::addSource(w, "d.bin", [&](uint8_t* buf, size_t cap) -> int64_t {
            size_t n = std::min(cap, d.size() - pos);
            std::copy(d.begin() + pos, d.begin() + pos + n, buf);
            pos += n;
            return int64_t(n);
        }, int64_t(d.size()), zipio::Level::Store, 0, err)) << err;
        ASSERT_TRUE(zipio::finish(w, err)) << err;
    }
    const std::vector<std::pair<std::string, const Bytes*>> want = {
        {"a.bin", &a}, {"sub/B.bin", &b}, {"c.bin", &c}, {"d.bin", &d}};
    // In the order the members were added. Fast and Default are both recorded as deflated; only
    // Store leaves the bytes as they are.
    const uint16_t methods[] = {zipio::kStored, zipio::kDeflated, zipio::kDeflated, zipio::kStored};

    zipio::Reader r;
    ASSERT_TRUE(zipio::openFile(r, at("t.zip"), err)) << err;
    ASSERT_EQ(zipio::entryCount(r), 4u);
    for (uint64_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(want[i].first);
        zipio::Entry e;
        ASSERT_TRUE(zipio::entryAt(r, i, e));
        EXPECT_EQ(e.name, want[i].first);
        EXPECT_EQ(e.index, i);
        EXPECT_EQ(e.method, methods[i]);
        EXPECT_EQ(e.size, want[i].second->size());
        // The CRC is that of the uncompressed content, whatever the method, so it is computed from
        // the original data.
        EXPECT_EQ(e.crc, zipio::crc32(0, want[i].second->data(), want[i].second->size()));
        EXPECT_FALSE(e.encrypted);
        EXPECT_FALSE(e.directory);

        Bytes got;
        // The limit passed is exactly the entry's size, which must be enough.
        ASSERT_TRUE(zipio::readToMemory(r, i, got, e.size, err)) << err;
        EXPECT_EQ(got, *want[i].second);

        Bytes streamed;
        ASSERT_TRUE(zipio::readToSink(r, i, [&](const uint8_t* p, size_t n) {
            // With no piece size given, the sink must not receive more than 64 KiB at once.
            EXPECT_LE(n, 65536u);
            streamed.insert(streamed.end(), p, p + n);
            return true;
        }, err)) << err;
        EXPECT_EQ(streamed, *want[i].second);

        ASSERT_TRUE(zipio::readToFile(r, i, at("out.bin"), err)) << err;
        EXPECT_EQ(readFile(dir / "out.bin"), *want[i].second);

        Bytes raw;
        ASSERT_TRUE(zipio::readRaw(r, i, raw, e.compSize, err)) << err;
        EXPECT_EQ(raw.size(), e.compSize);
        // Raw bytes of a stored entry are the content itself. Those of a deflated one go through
        // zlib alone, so the reader's own decompression can't hide a bad stream.
        EXPECT_EQ(e.method == zipio::kStored ? raw : inflateRaw(raw, e.size), *want[i].second);
    }
    // Level 1 is the quicker, looser deflate.
    zipio::Entry fast, def;
    ASSERT_TRUE(zipio::entryAt(r, 1, fast));
    ASSERT_TRUE(zipio::entryAt(r, 2, def));
    // Only shrinking is checked, not which of the two is smaller, because these members hold
    // different data.
    EXPECT_LT(fast.compSize, fast.size);
    EXPECT_LT(def.compSize, def.size);
}

// Finds out which zlib level was used by compressing the same text directly and comparing the
// sizes.
TEST_F(ZipIo, FastAndDefaultAreZlibLevelsOneAndSix) {
    // Text whose level 6 and level 9 deflate streams differ in size.
    static const char* const words[] = {"alpha", "beta", "gamma", "delta", "eps", "zeta",
                                        "eta", "theta", "iota", "kappa", "lambda", "mu"};
    std::string text;
    uint32_t x = 1;
    for (int i = 0; i < 40000; ++i) {
        x = x * 1664525u + 1013904223u;
        text += words[(x >> 16) % 12];
        // A newline follows when the value divides by 7, a space otherwise. Word choice and
        // separator use different bits of x.
        text += (x >> 8) % 7 ? ' ' : '\n';
    }
    std::string err;
    {
        zipio::Writer w;
        ASSERT_TRUE(zipio::create(w, at("l.zip"), err)) << err;
        ASSERT_TRUE(zipio::addMemory(w, "t", text.data(), text.size(), zipio::Level::Default, err));
        ASSERT_TRUE(zipio::addMemory(w, "f", text.data(), text.size(), zipio::Level::Fast, err));
        ASSERT_TRUE(zipio::finish(w, err)) << err;
    }
    const auto deflated = [&](int level) {
        z_stream zs{};
        // Raw deflate again, so the size has no zlib header or trailer in it and can be set
        // against the member's raw data.
        deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        // deflateBound must follow deflateInit2, as it depends on the chosen settings. A buffer of
        // that size lets the single Z_FINISH call below complete.
        Bytes out(deflateBound(&zs, uLong(text.size())));
        zs.next_in = reinterpret_cast<Bytef*>(text.data());
        zs.avail_in = uInt(text.size());
        zs.next_out = out.data();
        zs.avail_out = uInt(out.size());
        deflate(&zs, Z_FINISH);
        out.resize(zs.total_out);
        deflateEnd(&zs);
        return out;
    };
    const Bytes one = deflated(1), six = deflated(6), nine = deflated(9);
    // The size is all that is compared, so the test stops here if this text gives levels 6 and 9
    // the same one.
    ASSERT_NE(six.size(), nine.size());
    zipio::Reader r;
    ASSERT_TRUE(zipio::openFile(r, at("l.zip"), err)) << err;
    // libzip cuts the stream into blocks of its own, so compare sizes (within 1%).
    const auto near = [](size_t got, size_t want) { return got * 100 > want * 99 && got * 100 < want * 101; };
    Bytes raw;
    ASSERT_TRUE(zipio::readRaw(r, 0, raw, 1 << 30, err)) << err;
    // Both bounds of near are exclusive: if six.size() were 10000, sizes from 9901 to 10099 would
    // pass. The multiplication by 100 avoids rounding.
    EXPECT_TRUE(near(raw.size(), six.size())) << raw.size() << " vs " << six.size();
    EXPECT_EQ(inflateRaw(raw, text.size()), Bytes(text.begin(), text.end()));
    ASSERT_TRUE(zipio::readRaw(r, 1, raw, 1 << 30, err)) << err;
    EXPECT_TRUE(near(raw.size(), one.size())) << raw.size() << " vs " << one.size();
}

TEST_F(ZipIo, LookupIgnoresCaseOnlyWhenAsked) {
    std::string err;
    {
        zipio::Writer w;
        ASSERT_TRUE(zipio::create(w, at("n.zip"), err));
        // The first three letters of the name serve as content, so names in this list need at
        // least three characters.
        for (const char* n : {"first", "Dir/File.TXT", "dir/other"})
            ASSERT_TRUE(zipio::addMemory(w, n, n, 3, zipio::Level::Store, err)) << err;
        ASSERT_TRUE(zipio::finish(w, err)) << err;
    }
    zipio::Reader r;
    ASSERT_TRUE(zipio::openFile(r, at("n.zip"), err));
    // A local type, distinct from zipio::Case, which therefore stays qualified in the table.
    struct Case {
        const char* name;
        zipio::Case mode;
        bool found;
        uint64_t index;
    };
    const Case cases[] = {
        {"Dir/File.TXT", zipio::Case::Exact, true, 1},
        {"dir/file.txt", zipio::Case::Exact, false, 0},
        {"dir/file.txt", zipio::Case::Ignore, true, 1},
        {"DIR/OTHER", zipio::Case::Ignore, true, 2},
        {"File.TXT", zipio::Case::Ignore, false, 0},  // the directory part counts
        {"missing", zipio::Case::Ignore, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 99 is no valid index here, so a hit that fails to set i is caught. After a miss the
        // value is left unchecked.
        uint64_t i = 99;
        EXPECT_EQ(zipio::locate(r, c.name, i, c.mode), c.found);
        if (c.found) {
            EXPECT_EQ(i, c.index);
        }
    }
    zipio::Entry e;
    // The explicit length keeps the NUL and the x in the name. A lookup that stopped at the NUL
    // would wrongly match "first".
    EXPECT_FALSE(zipio::find(r, std::string_view("first\0x", 7), e));
    // Without a mode argument, find ignores case, unlike the Exact lookups above.
    ASSERT_TRUE(zipio::find(r, "FIRST", e));
    EXPECT_EQ(e.name, "first");
}

TEST_F(ZipIo, OpensFromMemorySharedBytesAndAFileRange) {
    const Bytes payload = pattern(30000, 9);
    std::string err;
    {
        zipio::Writer w;
        ASSERT_TRUE(zipio::create(w, at("m.zip"), err));
        ASSERT_TRUE(zipio::addMemory(w, "p", payload.data(), payload.size(), zipio::Level::Default, err));
        ASSERT_TRUE(zipio::finish(w, err)) << err;
    }
    const Bytes zipBytes = readFile(dir / "m.zip");
    // A failed ASSERT in here leaves only the lambda; the test goes on with the next way of
    // opening.
    const auto check = [&](zipio::Reader& r) {
        Bytes got;
        ASSERT_TRUE(zipio::readToMemory(r, 0, got, 1 << 20, err)) << err;
        EXPECT_EQ(got, payload);
    };
    {
        zipio::Reader r;
        ASSERT_TRUE(zipio::openMemory(r, zipBytes.data(), zipBytes.size(), err)) << err;
        check(r);
    }
    {
        zipio::Reader r;
        {
            // The test's own pointer ends with this inner block, before anything is read, so the
            // read works only if the reader shares ownership.
            auto shared = std::make_shared<const Bytes>(zipBytes);
            ASSERT_TRUE(zipio::openShared(r, shared, err)) << err;
        }
        check(r);  // the reader holds the bytes
        // Moving must hand over the archive together with the bytes behind it, and leave the
        // source with a null archive.
        zipio::Reader moved = std::move(r);
        EXPECT_EQ(r.archive, nullptr);
        check(moved);
    }
    {
        // The archive sits between 1234 bytes of 0xEE and 777 bytes of 0xDD. Its internal offsets
        // count from its own start, so reading works only if the range's start is added and its
        // end respected.
        Bytes framed(1234 + zipBytes.size() + 777, 0xDD);
        std::fill_n(framed.begin(), 1234, 0xEE);
        std::copy(zipBytes.begin(), zipBytes.end(), framed.begin() + 1234);
        writeFile(dir / "framed.bin", framed);
        zipio::Reader r;
        ASSERT_TRUE(zipio::openFileRange(r, at("framed.bin"), 1234, zipBytes.size(), err)) << err;
        check(r);
    }
    zipio::Reader bad;
    // A hundred equal bytes contain no zip end record, so there is nothing to open.
    const Bytes junk(100, 7);
    EXPECT_FALSE(zipio::openMemory(bad, junk.data(), junk.size(), err));
    EXPECT_FALSE(zipio::openFile(bad, at("missing.zip"), err));
    // Checked at once, because the next call may overwrite err.
    EXPECT_NE(err.find("can't open"), std::string::npos);
    EXPECT_FALSE(zipio::openShared(bad, nullptr, err));
}

TEST_F(ZipIo, OpensAStoredEntryAsAnArchiveInPlace) {
    const Bytes payload = pattern(50000, 5);
    std::string err;
    {
        zipio::Writer w;
        ASSERT_TRUE(zipio::create(w, at("inner.zip"), err));
        ASSERT_TRUE(zipio::addMemory(w, "x/payload", payload.data(), payload.size(), zipio::Level::Default, err));
        ASSERT_TRUE(zipio::finish(w, err)) << err;
    }
    {
        zipio::Writer w;
        ASSERT_TRUE(zipio::create(w, at("outer.zip"), err));
        // Placed first so that the inner archive's data begins well past the start of the outer
        // file.
        ASSERT_TRUE(zipio::addMemory(w, "before", "hello", 5, zipio::Level::Default, err));
        ASSERT_TRUE(zipio::addFile(w, "inner.zip", at("inner.zip"), zipio::Level::Store, err));
        // The same archive, compressed this time. Its bytes don't appear as such in the outer
        // file, so it can't be opened in place.
        ASSERT_TRUE(zipio::addFile(w, "deflated.zip", at("inner.zip"), zipio::Level::Default, err));
        ASSERT_TRUE(zipio::finish(w, err)) << err;
    }
    zipio::Reader outer;
    ASSERT_TRUE(zipio::openFile(outer, at("outer.zip"), err)) << err;
    zipio::Reader inner;
    ASSERT_TRUE(zipio::openNested(inner, outer, 1, err)) << err;
    ASSERT_EQ(zipio::entryCount(inner), 1u);
    zipio::Entry e;
    ASSERT_TRUE(zipio::find(inner, "X/PAYLOAD", e));
    Bytes got;
    ASSERT_TRUE(zipio::readToMemory(inner, e.index, got, 1 << 20, err)) << err;
    EXPECT_EQ(got, payload);

    zipio::Reader other;
    // Three refusals: entry 2 is a valid zip but deflated, entry 0 is compressed text, and index 9
    // is past the end. Only the first has its message checked.
    EXPECT_FALSE(zipio::openNested(other, outer, 2, err));
    EXPECT_NE(err.find("not stored as-is"), std::string::npos);
    EXPECT_FALSE(zipio::openNested(other, outer, 0, err));  // stored? no: deflated text
    EXPECT_FALSE(zipio::openNested(other, outer, 9, err));
}

TEST_F(ZipIo, DamagedDataFailsEveryCheckedRead) {
    const Bytes payload = pattern(40000, 11);
    std::string err;
    for (zipio::Level level : {zipio::Level::Store, zipio::Level::Default}) {
        SCOPED_TRACE(int(level));
        {
            zipio::Writer w;
            ASSERT_TRUE(zipio::create(w, at("d.zip"), err));
            ASSERT_TRUE(zipio::addMemory(w, "p", payload.data(), payload.size(), level, err));
            ASSERT_TRUE(zipio::finish(w, err)) << err;
        }
        Bytes file = readFile(dir / "d.zip");
        // Flip one byte in the middle of the member's data (after the 30-byte local header
        // and its one-byte name).
        file[31 + 4000] ^= 0x20;
        // Data starts at offset 31, so the flipped byte is the 4001st of the member's data. The
        // headers and the recorded CRC stay as they were.
        writeFile(dir / "d.zip", file);

        zipio::Reader r;
        // Opening still succeeds, as the damage lies outside the directory. It shows only once the
        // member is read.
        ASSERT_TRUE(zipio::openFile(r, at("d.zip"), err)) << err;
        // Filled beforehand to show that a failed read empties the output instead of leaving old
        // or partial bytes.
        Bytes got{1, 2, 3};
        EXPECT_FALSE(zipio::readToMemory(r, 0, got, 1 << 20, err));
        EXPECT_TRUE(got.empty());
        // The sink accepts everything, so the failure can come only from the reader's own check.
        EXPECT_FALSE(zipio::readToSink(r, 0, [](const uint8_t*, size_t) { return true; }, err));
        EXPECT_FALSE(zipio::readToFile(r, 0, at("out.bin"), err));
        // A failed extraction must not leave a file that could be taken for a good one.
        EXPECT_FALSE(fs::exists(dir / "out.bin"));
        // The raw bytes are not checked.
        Bytes raw;
        EXPECT_TRUE(zipio::readRaw(r, 0, raw, 1 << 20, err)) << err;
    }
}

// Stored entries larger than a piece are read in several raw windows whose CRC-32 the zip
// layer checks itself: every way of opening the archive gives the bytes back within the
// piece bound, and a byte flipped in the first, a middle or the last window fails every
// checked read.
TEST_F(ZipIo, LargeStoredEntriesReadInPiecesAndStayChecked) {
    // Three full MiB plus 12345 bytes: with 1 MiB pieces that makes three full windows and a short
    // one.
    const Bytes big = pattern(3 * 1048576 + 12345, 21);
    const size_t dataAt = 30 + 3;  // local header and the name "big"
    std::string err;
    // Writes s.zip and then outer.zip around it. Empty data means an intact archive; otherwise
    // data must be as long as big, and replaces it in place while the CRC of the original stays
    // recorded.
    const auto build = [&](const Bytes& data) {
        {
            zipio::Writer w;
            ASSERT_TRUE(zipio::create(w, at("s.zip"), err));
            ASSERT_TRUE(zipio::addMemory(w, "big", big.data(), big.size(), zipio::Level::Store, err));
            ASSERT_TRUE(zipio::addMemory(w, "tiny", "0123456789", 10, zipio::Level::Store, err));
            ASSERT_TRUE(zipio::finish(w, err)) << err;
        }
        if (!data.empty()) {
            Bytes file = readFile(dir / "s.zip");
            // Confirms that dataAt really is where the member's bytes begin before they are
            // overwritten.
            ASSERT_TRUE(std::equal(big.begin(), big.end(), file.begin() + long(dataAt)));
            std::copy(data.begin(), data.end(), file.begin() + long(dataAt));
            writeFile(dir / "s.zip", file);
        }
        // Built after the patch, so outer.zip carries the damaged copy with a CRC that matches it.
        // Only the check on the inner "big" entry can then report the damage.
        zipio::Writer w;
        ASSERT_TRUE(zipio::create(w, at("outer.zip"), err));
        ASSERT_TRUE(zipio::addMemory(w, "pad", "xyz", 3, zipio::Level::Store, err));
        ASSERT_TRUE(zipio::addFile(w, "s.zip", at("s.zip"), zipio::Level::Store, err));
        ASSERT_TRUE(zipio::finish(w, err)) << err;
    };
    // Reads "big" every checked way from the archive as a file, from memory and in place
    // inside outer.zip; `intact` says what to expect.
    const auto readAll = [&](bool intact) {
        const Bytes bytes = readFile(dir / "s.zip");
        zipio::Reader file, memory, outer, nested;
        ASSERT_TRUE(zipio::openFile(file, at("s.zip"), err)) << err;
        ASSERT_TRUE(zipio::openMemory(memory, bytes.data(), bytes.size(), err)) << err;
        ASSERT_TRUE(zipio::openFile(outer, at("outer.zip"), err)) << err;
        ASSERT_TRUE(zipio::openNested(nested, outer, 1, err)) << err;
        for (zipio::Reader* r : {&file, &memory, &nested}) {
            SCOPED_TRACE(r == &file ? "file" : r == &memory ? "memory" : "nested");
            // 0 asks for the default piece, 4097 is just off a power of two, 1 MiB splits the
            // entry, and 8 MiB is larger than all of it.
            for (size_t piece : {size_t(0), size_t(4097), size_t(1) << 20, size_t(8) << 20}) {
                SCOPED_TRACE(piece);
                Bytes streamed;
                const bool ok = zipio::readToSink(*r, 0, [&](const uint8_t* p, size_t n) {
                    EXPECT_LE(n, piece ? piece : zipio::kSinkPiece);
                    streamed.insert(streamed.end(), p, p + n);
                    return true;
                }, err, piece);
                EXPECT_EQ(ok, intact) << err;
                EXPECT_EQ(streamed.size(), big.size());  // the sink saw every byte either way
                if (intact) {
                    EXPECT_TRUE(streamed == big);
                } else {
                    // A position of 0 means the message starts with these words.
                    EXPECT_EQ(err.find("damaged entry big"), 0u) << err;
                }
            }
            Bytes got;
            EXPECT_EQ(zipio::readToMemory(*r, 0, got, big.size(), err), intact) << err;
            EXPECT_TRUE(intact ? got == big : got.empty());
            EXPECT_EQ(zipio::readToFile(*r, 0, at("out.bin"), err), intact) << err;
            EXPECT_EQ(fs::exists(dir / "out.bin"), intact);
            if (intact) {
                EXPECT_TRUE(readFile(dir / "out.bin") == big);
            }
            // Removed so that the next reader's existence check can't see this one's output.
            fs::remove(dir / "out.bin");
            // The neighbouring entry must stay readable even when "big" is damaged: a bad entry
            // doesn't spoil the archive.
            ASSERT_TRUE(zipio::readToMemory(*r, 1, got, 10, err)) << err;
            EXPECT_EQ(got, Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
        }
    };
    build({});
    readAll(true);
    // With 1 MiB windows, offset 10 is in the first, 2097159 in the third, and the last byte,
    // 3158072, in the short tail.
    for (size_t flip : {size_t(10), size_t(2 * 1048576 + 7), big.size() - 1}) {
        SCOPED_TRACE(flip);
        // Starts from the intact data each time, so exactly one bit is wrong per round.
        Bytes damaged = big;
        damaged[flip] ^= 0x04;
        build(damaged);
        readAll(false);
    }
}

// Archives of several MiB pass through the writer's buffers many times over, with libzip
// seeking back to each local header: what comes back is what went in. A write that fails
// (a full device) fails the archive with the system's reason.
TEST_F(ZipIo, LargeArchivesWriteThroughTheBufferedTarget) {
    // The odd few bytes keep the sizes off whole MiB, so member ends don't line up with buffers of
    // a round size.
    const Bytes a = pattern(2 * 1048576 + 3, 31), b = pattern(1048576 + 5, 32), c = pattern(3 * 1048576 + 1, 33);
    std::string err;
    const auto fill = [&](zipio::Writer& w) {
        ASSERT_TRUE(zipio::addMemory(w, "a", a.data(), a.size(), zipio::Level::Store, err)) << err;
        ASSERT_TRUE(zipio::addMemory(w, "b", b.data(), b.size(), zipio::Level::Fast, err)) << err;
        size_t pos = 0;
        // pos is held by value in a mutable lambda because the source may be read only at finish,
        // after fill has returned and its locals are gone. c is declared outside fill, so a
        // reference to it is fine. The size of -1 means unknown.
        ASSERT_TRUE(zipio::addSource(w, "c", [&c, pos](uint8_t* buf, size_t cap) mutable -> int64_t {
            const size_t n = std::min(cap, c.size() - pos);
            std::copy(c.begin() + long(pos), c.begin() + long(pos + n), buf);
            pos += n;
            return int64_t(n);
        }, -1, zipio::Level::Store, 0, err)) << err;
    };
    {
        zipio::Writer w;
        ASSERT_TRUE(zipio::create(w, at("big.zip"), err)) << err;
        fill(w);
        ASSERT_TRUE(zipio::finish(w, err)) << err;
    }
    zipio::Reader r;
    ASSERT_TRUE(zipio::openFile(r, at("big.zip"), err)) << err;
    ASSERT_EQ(zipio::entryCount(r), 3u);
    const Bytes* want[] = {&a, &b, &c};
    for (uint64_t i = 0; i < 3; ++i) {
        Bytes got;
        ASSERT_TRUE(zipio::readToMemory(r, i, got, 1 << 24, err)) << err;
        EXPECT_TRUE(got == *want[i]) << i;
    }

    // /dev/full is a Linux device that opens normally but fails writes for lack of space. Where it
    // is absent, the round trip above has still been checked.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    zipio::Writer w;
    ASSERT_TRUE(zipio::create(w, "/dev/full", err)) << err;
    fill(w);
    // The adds inside fill are expected to succeed even here; the write error is reported by
    // finish.
    EXPECT_FALSE(zipio::finish(w, err));
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
}

TEST_F(ZipIo, CapsAndStoppingSinks) {
    const Bytes payload = pattern(10000, 12);
    std::string err;
    {
        zipio::Writer w;
        ASSERT_TRUE(zipio::create(w, at("c.zip"), err));
        ASSERT_TRUE(zipio::addMemory(w, "p", payload.data(), payload.size(), zipio::Level::Store, err));
        ASSERT_TRUE(zipio::finish(w, err)) << err;
    }
    zipio::Reader r;
    ASSERT_TRUE(zipio::openFile(r, at("c.zip"), err));
    Bytes got;
    // The limit is inclusive: 10000 bytes fit a limit of 10000 and are refused at 9999.
    EXPECT_TRUE(zipio::readToMemory(r, 0, got, payload.size(), err));
    EXPECT_FALSE(zipio::readToMemory(r, 0, got, payload.size() - 1, err));
    EXPECT_EQ(err, "p is too large");
    // The entry is stored, so its raw size is also 10000 and the same limit is one byte short.
    EXPECT_FALSE(zipio::readRaw(r, 0, got, payload.size() - 1, err));
    // A sink that returns false stops the read, and the caller sees that as a failure.
    EXPECT_FALSE(zipio::readToSink(r, 0, [](const uint8_t*, size_t) { return false; }, err));
    EXPECT_FALSE(zipio::readToMemory(r, 5, got, 1 << 20, err));
}

// Offset of the zip64 extra field (id 1) inside the local header at `off`, or -1.
long zip64ExtraAt(const Bytes& f, size_t off) {
    // Zip fields are little-endian: the low byte comes first.
    const auto u16 = [&](size_t p) { return unsigned(f[p] | (f[p + 1] << 8)); };
    // In a local header the name length is at offset 26 and the extra field length at 28. The name
    // starts at 30, with the extra records right behind it.
    size_t nameLen = u16(off + 26), extraLen = u16(off + 28);
    // A record is a two-byte id, a two-byte body length and the body. With off 0 and a one-byte
    // name the first is at 31; a five-byte body there moves p to 31 + 4 + 5 = 40. The p + 4 test
    // keeps the id and length inside the field.
    for (size_t p = off + 30 + nameLen; p + 4 <= off + 30 + nameLen + extraLen; p += 4 + u16(p + 2))
        if (u16(p) == 1) return long(p);
    return -1;
}

TEST_F(ZipIo, AMemberOfUnstatedSizeGetsZip64Records) {
    const Bytes payload = pattern(3000, 13);
    std::string err;
    // The same bytes are added once with their size stated and once with -1; only the second
    // should need the zip64 field.
    for (int64_t size : {int64_t(payload.size()), int64_t(-1)}) {
        SCOPED_TRACE(size);
        {
            zipio::Writer w;
            ASSERT_TRUE(zipio::create(w, at("z.zip"), err));
            bool done = false;
            ASSERT_TRUE(zipio::addSource(w, "p", [&](uint8_t* buf, size_t cap) -> int64_t {
                if (done) return 0;
                // This source hands over its whole payload in one call, so it needs a buffer of at
                // least 3000 bytes.
                EXPECT_GE(cap, payload.size());
                std::copy(payload.begin(), payload.end(), buf);
                done = true;
                return int64_t(payload.size());
            }, size, zipio::Level::Store, 1700000000, err));
            ASSERT_TRUE(zipio::finish(w, err)) << err;
        }
        const Bytes f = readFile(dir / "z.zip");
        // Compares two truth values, so the field must be present for the unknown size and absent
        // for the known one.
        EXPECT_EQ(zip64ExtraAt(f, 0) >= 0, size < 0);
        zipio::Reader r;
        ASSERT_TRUE(zipio::openFile(r, at("z.zip"), err)) << err;
        Bytes got;
        ASSERT_TRUE(zipio::readToMemory(r, 0, got, 1 << 20, err)) << err;
        EXPECT_EQ(got, payload);
        zipio::Entry e;
        ASSERT_TRUE(zipio::entryAt(r, 0, e));
        // DOS time has two-second steps and no zone: within a day.
        EXPECT_NEAR(double(e.mtime), 1700000000.0, 86400.0);
    }
}

TEST_F(ZipIo, RawCopyKeepsMethodCrcAndCompressedBytes) {
    const Bytes a = pattern(20000, 21), b = pattern(30000, 22);
    std::string err;
    {
        zipio::Writer w;
        ASSERT_TRUE(zipio::create(w, at("src.zip"), err));
        ASSERT_TRUE(zipio::addMemory(w, "a", a.data(), a.size(), zipio::Level::Fast, err));
        ASSERT_TRUE(zipio::addMemory(w, "b", b.data(), b.size(), zipio::Level::Store, err));
        ASSERT_TRUE(zipio::finish(w, err)) << err;
    }
    zipio::Reader src;
    ASSERT_TRUE(zipio::openFile(src, at("src.zip"), err));
    {
        zipio::Writer w;
        ASSERT_TRUE(zipio::create(w, at("dst.zip"), err));
        ASSERT_TRUE(zipio::addMemory(w, "new", "x", 1, zipio::Level::Default, err));
        // Copied in reverse order behind a new member, so the entries land at other positions than
        // a plain copy would give: source 1 goes to 1 and source 0 to 2.
        ASSERT_TRUE(zipio::addRawCopy(w, src, 1, err)) << err;
        ASSERT_TRUE(zipio::addRawCopy(w, src, 0, err)) << err;
        ASSERT_TRUE(zipio::finish(w, err)) << err;
    }
    zipio::Reader dst;
    ASSERT_TRUE(zipio::openFile(dst, at("dst.zip"), err));
    ASSERT_EQ(zipio::entryCount(dst), 3u);
    for (auto [from, to] : {std::pair<uint64_t, uint64_t>{1, 1}, {0, 2}}) {
        zipio::Entry es, ed;
        ASSERT_TRUE(zipio::entryAt(src, from, es));
        ASSERT_TRUE(zipio::entryAt(dst, to, ed));
        EXPECT_EQ(ed.name, es.name);
        EXPECT_EQ(ed.method, es.method);
        EXPECT_EQ(ed.crc, es.crc);
        EXPECT_EQ(ed.size, es.size);
        EXPECT_EQ(ed.compSize, es.compSize);
        Bytes rs, rd;
        ASSERT_TRUE(zipio::readRaw(src, from, rs, 1 << 20, err));
        ASSERT_TRUE(zipio::readRaw(dst, to, rd, 1 << 20, err));
        EXPECT_EQ(rs, rd);
        // Reading through the checked path as well shows that the copied CRC and method still fit
        // the copied bytes.
        ASSERT_TRUE(zipio::readToMemory(dst, to, rd, 1 << 20, err)) << err;
        EXPECT_EQ(rd, from == 0 ? a : b);
    }
}

TEST_F(ZipIo, WriterFailuresAndTheEmptyArchive) {
    std::string err;
    zipio::Writer w;
    // create doesn't make missing parent directories; it fails.
    EXPECT_FALSE(zipio::create(w, at("no/such/dir/x.zip"), err));
    EXPECT_NE(err.find("can't write"), std::string::npos);
    // Adding to a writer with no open archive returns false.
    EXPECT_FALSE(zipio::addMemory(w, "a", "a", 1, zipio::Level::Store, err));

    // The same writer can be used again after a failed create, and once more after finish further
    // down.
    ASSERT_TRUE(zipio::create(w, at("e.zip"), err));
    // A missing file and an empty name are refused at the add itself. Neither refusal spoils the
    // writer: finish still succeeds and leaves a valid archive with no entries.
    EXPECT_FALSE(zipio::addFile(w, "f", at("missing"), zipio::Level::Store, err));
    EXPECT_FALSE(zipio::addMemory(w, "", "a", 1, zipio::Level::Store, err));
    ASSERT_TRUE(zipio::finish(w, err)) << err;
    zipio::Reader r;
    ASSERT_TRUE(zipio::openFile(r, at("e.zip"), err)) << err;
    EXPECT_EQ(zipio::entryCount(r), 0u);

    // A source that fails makes the whole archive fail.
    ASSERT_TRUE(zipio::create(w, at("f.zip"), err));
    // The add succeeds although the source returns a negative count, its sign of failure; the
    // error comes out at finish.
    ASSERT_TRUE(zipio::addSource(w, "s", [](uint8_t*, size_t) -> int64_t { return -1; }, -1,
                                 zipio::Level::Store, 0, err));
    EXPECT_FALSE(zipio::finish(w, err));
    EXPECT_FALSE(err.empty());
    // After the failed finish, nothing that opens as an archive may be left under that name.
    EXPECT_FALSE(zipio::openFile(r, at("f.zip"), err));
}

}  // namespace
