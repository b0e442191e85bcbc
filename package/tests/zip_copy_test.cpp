// The members the zip writer writes itself (stored members from memory, raw copies): the
// archives come out as libzip's would (same entries, order, contents and records as read back,
// valid for unzip), zip64 records where the values need them, and a raw copy of a damaged or
// crafted old archive either fails cleanly or copies exactly what the old archive held.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "package/zip_io.h"
#include "package/zip_io_detail.h"
#include "package/zip_layout.h"
#include "testing/temp_dir_test.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;

namespace {

using testing_support::Bytes;
using testing_support::pattern;
using testing_support::readFile;
using testing_support::writeFile;
using TempDir = testing_support::TempDirTest;

constexpr uint32_t kLocator64Sig = 0x07064b50;

Bytes deflateRaw(const Bytes& in) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&zs, uLong(in.size())));
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// An entry of a hand-made archive, as a streaming writer makes it: with `descriptor` set the
// local header holds no CRC or sizes and a data descriptor follows the bytes.
struct Crafted {
    std::string name;
    Bytes data;  // the contents
    uint16_t method = zipio::kStored;
    bool descriptor = false;
};

void add16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void add32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A zip of `entries` in order; `extra` (an extra field) goes into every central record.
Bytes craft(const std::vector<Crafted>& entries, const Bytes& extra = {}) {
    Bytes out, cd;
    for (const Crafted& e : entries) {
        const Bytes stored = e.method == zipio::kStored ? e.data : deflateRaw(e.data);
        const uint32_t crc = zipio::crc32(0, e.data.data(), e.data.size());
        const uint32_t local = uint32_t(out.size());
        const uint16_t flags = e.descriptor ? 0x0008 : 0;
        add32(out, 0x04034b50);
        add16(out, 20);
        add16(out, flags);
        add16(out, e.method);
        add16(out, 0x6000);  // 12:00
        add16(out, 0x5a21);  // 2025-01-01
        add32(out, e.descriptor ? 0 : crc);
        add32(out, e.descriptor ? 0 : uint32_t(stored.size()));
        add32(out, e.descriptor ? 0 : uint32_t(e.data.size()));
        add16(out, uint16_t(e.name.size()));
        add16(out, 0);
        out.insert(out.end(), e.name.begin(), e.name.end());
        out.insert(out.end(), stored.begin(), stored.end());
        if (e.descriptor) {
            add32(out, 0x08074b50);
            add32(out, crc);
            add32(out, uint32_t(stored.size()));
            add32(out, uint32_t(e.data.size()));
        }
        add32(cd, 0x02014b50);
        add16(cd, 0x0314);
        add16(cd, 20);
        add16(cd, flags);
        add16(cd, e.method);
        add16(cd, 0x6000);
        add16(cd, 0x5a21);
        add32(cd, crc);
        add32(cd, uint32_t(stored.size()));
        add32(cd, uint32_t(e.data.size()));
        add16(cd, uint16_t(e.name.size()));
        add16(cd, uint16_t(extra.size()));
        add16(cd, 0);
        add16(cd, 0);
        add16(cd, 0);
        add32(cd, 0100644u << 16);
        add32(cd, local);
        cd.insert(cd.end(), e.name.begin(), e.name.end());
        cd.insert(cd.end(), extra.begin(), extra.end());
    }
    const uint32_t cdAt = uint32_t(out.size());
    out.insert(out.end(), cd.begin(), cd.end());
    add32(out, 0x06054b50);
    add16(out, 0);
    add16(out, 0);
    add16(out, uint16_t(entries.size()));
    add16(out, uint16_t(entries.size()));
    add32(out, uint32_t(cd.size()));
    add32(out, cdAt);
    add16(out, 0);
    return out;
}

// What a reader sees of one entry.
struct Seen {
    std::string name;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t size = 0, compSize = 0;
    bool directory = false;
    int64_t mtime = 0;
    Bytes data, raw, streamed;
};

// Every entry of the archive at `path` in order, read every way (each read checked).
std::vector<Seen> readBack(const std::string& path) {
    std::vector<Seen> out;
    std::string err;
    zipio::Reader r;
    EXPECT_TRUE(zipio::openFile(r, path, err)) << err;
    EXPECT_TRUE(r.directory) << "the zip layer's own reading of " << path;
    EXPECT_TRUE(zipio::checkLayout(r, err)) << err;
    for (uint64_t i = 0; i < zipio::entryCount(r); ++i) {
        zipio::Entry e;
        EXPECT_TRUE(zipio::entryAt(r, i, e));
        Seen s{e.name, e.method, e.crc, e.size, e.compSize, e.directory, e.mtime, {}, {}, {}};
        EXPECT_TRUE(zipio::readToMemory(r, i, s.data, 1 << 26, err)) << e.name << ": " << err;
        EXPECT_TRUE(zipio::readRaw(r, i, s.raw, 1 << 26, err)) << e.name << ": " << err;
        EXPECT_TRUE(zipio::readToSink(
            r, i,
            [&](const uint8_t* p, size_t n) {
                s.streamed.insert(s.streamed.end(), p, p + n);
                return true;
            },
            err, 1 << 20))
            << e.name << ": " << err;
        out.push_back(std::move(s));
    }
    return out;
}

// `copies` marks entries whose times are compared with their old entry's instead (libzip
// gives the copy of an empty entry the time of the copy).
void expectSame(const std::vector<Seen>& a, const std::vector<Seen>& b,
                const std::vector<bool>& copies = {}) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(a[i].name);
        EXPECT_EQ(a[i].name, b[i].name);
        EXPECT_EQ(a[i].method, b[i].method);
        EXPECT_EQ(a[i].crc, b[i].crc);
        EXPECT_EQ(a[i].size, b[i].size);
        EXPECT_EQ(a[i].compSize, b[i].compSize);
        EXPECT_EQ(a[i].directory, b[i].directory);
        if (i >= copies.size() || !copies[i]) {
            EXPECT_NEAR(double(a[i].mtime), double(b[i].mtime), 4.0);
        }
        EXPECT_EQ(a[i].data, b[i].data);
        EXPECT_EQ(a[i].raw, b[i].raw);
        EXPECT_EQ(a[i].streamed, a[i].data);
    }
}

bool haveUnzip() { return std::system("command -v unzip >/dev/null 2>&1") == 0; }

// unzip's test of every member (CRC-32s, headers, directory).
bool unzipPasses(const std::string& path) {
    const std::string cmd = "unzip -tqq '" + path + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Whether the archive `b` (without a comment) ends in zip64 records: the locator just before
// the end record.
bool endsZip64(const Bytes& b) {
    constexpr size_t kEnd = 22, kLocator = 20;
    return b.size() >= kEnd + kLocator &&
           bytes::rd32(b.data() + b.size() - kEnd - kLocator) == kLocator64Sig;
}

// One member to write: from memory at a level, or a raw copy of an entry of an old archive.
struct Add {
    std::string name;
    Bytes data;
    zipio::Level level = zipio::Level::Store;
    int copyOf = -1;  // entry index in the old archive, or -1
};

// Writes `adds` to `path` either way: `own` lets the zip layer write stored members and raw
// copies itself; otherwise libzip writes everything (stored bytes through a source of stated
// size, copies from a reader without the zip layer's directory). `limits` reach own records.
void writeArchive(const std::string& path, const std::vector<Add>& adds, const std::string& old,
                  bool own, const zipio::detail::Zip64Limits& limits = {}) {
    std::string err;
    zipio::Reader from;
    if (!old.empty()) {
        ASSERT_TRUE(zipio::openFile(from, old, err)) << err;
        if (!own) from.directory.reset();
    }
    zipio::Writer w;
    ASSERT_TRUE(zipio::create(w, path, err)) << err;
    for (const Add& a : adds) {
        SCOPED_TRACE(a.name);
        if (a.copyOf >= 0) {
            ASSERT_TRUE(zipio::addRawCopy(w, from, uint64_t(a.copyOf), err)) << err;
        } else if (own || a.level != zipio::Level::Store) {
            ASSERT_TRUE(zipio::addMemory(w, a.name, a.data.data(), a.data.size(), a.level, err))
                << err;
        } else {
            size_t pos = 0;
            const Bytes* d = &a.data;
            ASSERT_TRUE(zipio::addSource(
                w, a.name,
                [d, pos](uint8_t* buf, size_t cap) mutable -> int64_t {
                    const size_t n = std::min(cap, d->size() - pos);
                    if (n) std::memcpy(buf, d->data() + pos, n);
                    pos += n;
                    return int64_t(n);
                },
                int64_t(a.data.size()), zipio::Level::Store, 0, err))
                << err;
        }
    }
    ASSERT_TRUE(zipio::detail::finishWith(w, limits, err)) << err;
}

class ZipCopy : public TempDir {};

TEST_F(ZipCopy, OwnMembersReadBackAsLibzipWritesThem) {
    // The old archive of the copies: streamed entries with data descriptors, hand-made, and
    // one written by the zip layer (stored, deflated, empty, a UTF-8 name).
    const std::string streamed = (dir / "streamed.zip").string(),
                      written = (dir / "written.zip").string();
    ASSERT_TRUE(
        writeFile(streamed, craft({{"dd/stored.bin", pattern(70000, 1), zipio::kStored, true},
                                   {"dd/deflated.txt", pattern(90000, 2), zipio::kDeflated, true},
                                   {"dd/empty", {}, zipio::kStored, true},
                                   {"plain.bin", pattern(3000, 3), zipio::kStored, false}})));
    writeArchive(written,
                 {{"a.bin", pattern(50000, 4), zipio::Level::Store},
                  {"b.txt", pattern(60000, 5), zipio::Level::Default},
                  {"empty", {}, zipio::Level::Store},
                  {"d\xc3\xa9j\xc3\xa0/\xc3\xbc.bin", pattern(4000, 6), zipio::Level::Store}},
                 "", true);

    const Bytes big = pattern((size_t(9) << 20) + 123, 7);  // several write pieces
    struct Case {
        const char* what;
        std::vector<Add> adds;
        std::string old;
        zipio::detail::Zip64Limits limits;
    };
    const std::vector<Add> interleaved = {
        {"oenv.json", pattern(2000, 8), zipio::Level::Default},
        {"scene.bin.lz", pattern(300000, 9), zipio::Level::Store},
        {"edits.json", pattern(5000, 10), zipio::Level::Fast},
        {"thumb.png", {}, zipio::Level::Store},
        {"apks/d\xc3\xa9j\xc3\xa0.apk", big, zipio::Level::Store},
        {"name\xff\xfe", pattern(100, 11), zipio::Level::Store},  // not UTF-8
        {"sub/\xc3\xbc.txt", pattern(7000, 12), zipio::Level::Default}};
    std::vector<Add> rewriteStreamed = {{"oenv.json", pattern(2000, 13), zipio::Level::Default}};
    for (int i = 0; i < 4; ++i) rewriteStreamed.push_back({"", {}, zipio::Level::Store, i});
    std::vector<Add> rewriteWritten = {{"oenv.json", pattern(2000, 14), zipio::Level::Default}};
    for (int i = 0; i < 4; ++i) rewriteWritten.push_back({"", {}, zipio::Level::Store, i});
    const std::vector<Add> onlyOwn = {{"", {}, zipio::Level::Store, 2},
                                      {"x.bin", pattern(10000, 15), zipio::Level::Store},
                                      {"", {}, zipio::Level::Store, 0},
                                      {"y", {}, zipio::Level::Store}};
    std::vector<Add> manyEntries;
    for (int i = 0; i < 40; ++i)
        manyEntries.push_back({"m/" + std::to_string(i), pattern(size_t(i * 37), uint32_t(i)),
                               i % 3 ? zipio::Level::Store : zipio::Level::Fast});
    const zipio::detail::Zip64Limits tiny{64, 3};  // every offset, size and count past these
    const std::vector<Case> cases = {
        {"interleaved", interleaved, "", {}},
        {"rewrite of a streamed archive", rewriteStreamed, streamed, {}},
        {"rewrite of a written archive", rewriteWritten, written, {}},
        {"only own members", onlyOwn, streamed, {}},
        {"zip64 forced, interleaved", interleaved, "", tiny},
        {"zip64 forced, copies", rewriteStreamed, streamed, tiny},
        {"zip64 forced, many entries", manyEntries, "", {1 << 20, 20}},
    };
    const bool unzip = haveUnzip();
    if (!unzip) std::printf("unzip not found: its checks are skipped\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ours = (dir / "ours.zip").string(),
                          theirs = (dir / "theirs.zip").string();
        writeArchive(ours, c.adds, c.old, true, c.limits);
        writeArchive(theirs, c.adds, c.old, false);
        const std::vector<Seen> a = readBack(ours), b = readBack(theirs);
        std::vector<bool> copies;
        for (const Add& add : c.adds) copies.push_back(add.copyOf >= 0);
        expectSame(a, b, copies);
        // The copies hold the old entries' stored bytes and times.
        if (!c.old.empty()) {
            const std::vector<Seen> old = readBack(c.old);
            for (size_t i = 0; i < c.adds.size() && i < a.size(); ++i)
                if (c.adds[i].copyOf >= 0) {
                    const Seen& o = old[size_t(c.adds[i].copyOf)];
                    EXPECT_EQ(a[i].name, o.name);
                    EXPECT_EQ(a[i].raw, o.raw) << a[i].name;
                    EXPECT_EQ(a[i].mtime, o.mtime) << a[i].name;
                }
        }
        const Bytes file = readFile(ours);
        EXPECT_EQ(endsZip64(file), c.limits.count < zipio::detail::Zip64Limits{}.count);
        if (unzip) {
            EXPECT_TRUE(unzipPasses(ours));
            EXPECT_TRUE(unzipPasses(theirs));
        }
        // The archive written here copies again (its own records, zip64 or not).
        if (c.limits.count < zipio::detail::Zip64Limits{}.count) {
            std::vector<Add> again;
            for (size_t i = 0; i < a.size(); ++i)
                again.push_back({"", {}, zipio::Level::Store, int(i)});
            const std::string copy = (dir / "again.zip").string();
            writeArchive(copy, again, ours, true);
            expectSame(readBack(copy), a);
            EXPECT_FALSE(endsZip64(readFile(copy)));
            if (unzip) {
                EXPECT_TRUE(unzipPasses(copy));
            }
        }
    }
}

// Where each entry of a crafted archive ends: its local header and stored bytes (the data
// descriptor after them is not counted).
std::vector<size_t> dataEnds(const std::vector<Crafted>& entries) {
    std::vector<size_t> ends;
    size_t at = 0;
    for (const Crafted& e : entries) {
        const size_t stored =
            e.method == zipio::kStored ? e.data.size() : deflateRaw(e.data).size();
        at += 30 + e.name.size() + stored;
        ends.push_back(at);
        if (e.descriptor) at += 16;
    }
    return ends;
}

// The central records of `b` (a crafted archive of `n` entries) and its end record, kept
// apart: the records start at `cdAt`.
struct Tail {
    std::vector<Bytes> records;
    size_t cdAt = 0;
};
Tail tailOf(const Bytes& b, size_t n) {
    Tail t;
    t.cdAt = bytes::rd32(b.data() + b.size() - 22 + 16);
    size_t at = t.cdAt;
    for (size_t i = 0; i < n; ++i) {
        const size_t len = 46 + bytes::rd16(b.data() + at + 28) + bytes::rd16(b.data() + at + 30) +
                           bytes::rd16(b.data() + at + 32);
        t.records.emplace_back(b.begin() + long(at), b.begin() + long(at + len));
        at += len;
    }
    return t;
}

// `data` followed by a central directory of `records` and its end record.
Bytes withDirectory(Bytes data, const std::vector<Bytes>& records) {
    const uint32_t cdAt = uint32_t(data.size());
    uint32_t cdSize = 0;
    for (const Bytes& r : records) {
        data.insert(data.end(), r.begin(), r.end());
        cdSize += uint32_t(r.size());
    }
    add32(data, 0x06054b50);
    add16(data, 0);
    add16(data, 0);
    add16(data, uint16_t(records.size()));
    add16(data, uint16_t(records.size()));
    add32(data, cdSize);
    add32(data, cdAt);
    add16(data, 0);
    return data;
}

const std::vector<Crafted>& smallOld() {
    static const std::vector<Crafted> entries = {
        {"e0.bin", pattern(150, 21), zipio::kStored, false},
        {"e1.txt", pattern(300, 22), zipio::kDeflated, true},
        {"e2", {}, zipio::kStored, false},
        {"e3.bin", pattern(100, 23), zipio::kStored, true}};
    return entries;
}

// Copies every entry of the archive at `old` after one new member; returns which copies
// were taken and checks that what was taken reads back exactly as the old entry held it.
std::vector<bool> copyAll(const std::string& old, const std::string& out,
                          const std::vector<Crafted>& want) {
    std::string err;
    zipio::Reader from;
    std::vector<bool> taken;
    if (!zipio::openFile(from, old, err)) return taken;
    zipio::Writer w;
    EXPECT_TRUE(zipio::create(w, out, err)) << err;
    EXPECT_TRUE(zipio::addMemory(w, "new", "new", 3, zipio::Level::Default, err)) << err;
    std::vector<size_t> copied;
    for (uint64_t i = 0; i < zipio::entryCount(from); ++i) {
        const bool ok = zipio::addRawCopy(w, from, i, err);
        if (!ok) {
            EXPECT_EQ(err.rfind("couldn't copy ", 0), 0u) << err;
        } else {
            copied.push_back(size_t(i));
        }
        taken.push_back(ok);
    }
    EXPECT_TRUE(zipio::finish(w, err)) << err;
    const std::vector<Seen> got = readBack(out);
    EXPECT_EQ(got.size(), copied.size() + 1);
    for (size_t k = 0; k < copied.size() && k + 1 < got.size(); ++k) {
        const Crafted& e = want[copied[k]];
        EXPECT_EQ(got[k + 1].name, e.name);
        EXPECT_EQ(got[k + 1].data, e.data) << e.name;
    }
    return taken;
}

TEST_F(ZipCopy, EveryCutOfAnOldArchiveFailsCleanlyOrCopiesExactly) {
    const std::vector<Crafted>& entries = smallOld();
    const Bytes whole = craft(entries);
    const Tail tail = tailOf(whole, entries.size());
    const std::vector<size_t> ends = dataEnds(entries);
    const std::string old = (dir / "old.zip").string(), out = (dir / "out.zip").string();
    size_t refused = 0, opened = 0;
    // The file cut short anywhere (its stored bytes in steps: only the directory's cuts open).
    constexpr size_t kStep = 7;
    for (size_t cut = 0; cut <= whole.size(); cut += cut < tail.cdAt ? kStep : 1) {
        ASSERT_TRUE(writeFile(old, Bytes(whole.begin(), whole.begin() + long(cut))));
        const std::vector<bool> taken = copyAll(old, out, entries);
        if (!taken.empty()) ++opened;
    }
    // The stored bytes cut short anywhere, with a central directory after them listing the
    // entries whose local header starts before the cut: an entry cut short runs into the
    // directory, and one whose header is cut reads the directory as its header.
    for (size_t cut = 0; cut <= tail.cdAt; ++cut) {
        SCOPED_TRACE(cut);
        std::vector<Bytes> records;
        for (const Bytes& r : tail.records)
            if (bytes::rd32(r.data() + 42) < cut) records.push_back(r);
        ASSERT_TRUE(writeFile(
            old, withDirectory(Bytes(whole.begin(), whole.begin() + long(cut)), records)));
        const std::vector<bool> taken = copyAll(old, out, entries);
        if (taken.empty()) continue;
        ++opened;
        ASSERT_EQ(taken.size(), records.size());
        // Nothing cut short is copied; when every listed entry is whole, all are.
        bool whole = true;
        for (size_t i = 0; i < taken.size(); ++i) whole = whole && ends[i] <= cut;
        for (size_t i = 0; i < taken.size(); ++i) {
            EXPECT_TRUE(!taken[i] || ends[i] <= cut) << entries[i].name;
            EXPECT_TRUE(taken[i] || !whole) << entries[i].name;
            if (!taken[i]) ++refused;
        }
    }
    EXPECT_GT(opened, tail.cdAt / 2);
    EXPECT_GT(refused, 0u);
}

// A damage of an old archive and the entry whose copy it must stop (every other entry still
// copies exactly).
struct Damage {
    const char* what;
    std::function<void(Bytes&, const Tail&)> apply;
    std::vector<size_t> refused;  // entries whose copy fails
};

TEST_F(ZipCopy, CraftedOldArchivesAreRefusedEntryByEntry) {
    const std::vector<Crafted>& entries = smallOld();
    const Bytes whole = craft(entries);
    const Tail tail = tailOf(whole, entries.size());
    const auto central = [&](size_t i) {
        size_t at = tail.cdAt;
        for (size_t k = 0; k < i; ++k) at += tail.records[k].size();
        return at;
    };
    const auto local = [&](size_t i) { return size_t(bytes::rd32(tail.records[i].data() + 42)); };
    const std::vector<Damage> damages = {
        {"a broken local signature",
         [&](Bytes& b, const Tail&) { b[local(0)] ^= 1; },
         {0, 1, 2, 3}},  // checkLayout refuses all
        {"a local name that differs", [&](Bytes& b, const Tail&) { b[local(1) + 30] = 'X'; }, {1}},
        {"a local method that differs",
         [&](Bytes& b, const Tail&) { bytes::wr16(b.data() + local(3) + 8, zipio::kDeflated); },
         {3}},
        {"a stored size running into the central directory",
         [&](Bytes& b, const Tail&) {
             bytes::wr32(b.data() + central(3) + 20, uint32_t(entries[3].data.size() + 40));
             bytes::wr32(b.data() + central(3) + 24, uint32_t(entries[3].data.size() + 40));
         },
         {3}},
        {"two records of one local header",
         [&](Bytes& b, const Tail&) {
             bytes::wr32(b.data() + central(2) + 42, uint32_t(local(0)));
         },
         {0, 1, 2, 3}},
        {"a local header past the archive",
         [&](Bytes& b, const Tail&) { bytes::wr32(b.data() + central(2) + 42, 0x7fffff00); },
         {0, 1, 2, 3}},
    };
    const std::string old = (dir / "old.zip").string(), out = (dir / "out.zip").string();
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        Bytes b = whole;
        d.apply(b, tail);
        ASSERT_TRUE(writeFile(old, b));
        const std::vector<bool> taken = copyAll(old, out, entries);
        if (taken.empty()) {
            std::printf("%s: libzip does not open it\n", d.what);
            continue;
        }
        for (size_t i = 0; i < taken.size(); ++i) {
            const bool refused =
                std::find(d.refused.begin(), d.refused.end(), i) != d.refused.end();
            EXPECT_EQ(taken[i], !refused) << entries[i].name;
        }
    }
}

}  // namespace
