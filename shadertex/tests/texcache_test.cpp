/*
 * Checks a disk cache that stores a compressed texture with its full mip chain, in a file named by
 * a key of the base level. The fixture points ORVEL_TEX_CACHE at a scratch folder, so write, load,
 * prune and the background builder all meet in the same files, which fileFor finds from a texture.
 * The direct tests write made-up chains, since loading checks the header and sizes and not the
 * texels. The builder works on its own thread, so its tests queue a texture and wait for the
 * outcome, often through the file of a marker queued last.
 */
#include "shadertex/texcache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "shadertex/tex_footprints.h"
#include "testing/env_guard.h"
#include "testing/eventually.h"
#include "tex_test_util.h"

namespace {

using namespace textest;
using namespace std::chrono_literals;

// An eligible base-level texture whose blocks are `fill` repeated.
TexSource baseTex(uint32_t w, uint32_t h, uint8_t fill, uint32_t bw = 8, uint32_t bh = 8) {
    TexSource t;
    t.width = w;
    t.height = h;
    t.blockWidth = bw;
    t.blockHeight = bh;
    t.levels = 1;
    t.data.assign(astc::imageBytes(w, h, bw, bh), fill);
    return t;
}

// A complete chain for `t` (level 0 copied, later levels filled with 0x77).
TexSource fakeChain(const TexSource& t) {
    TexSource c = t;
    c.levels = astc::chainLevels(t.width, t.height);
    // resize keeps the level 0 bytes and fills only what it adds, so the chain has the same key as
    // its base.
    c.data.resize(astc::chainBytes(t.width, t.height, t.blockWidth, t.blockHeight, c.levels), 0x77);
    return c;
}

std::string nameOf(uint64_t k) {
    char buf[32];
    // Sixteen zero-padded hex digits, so key 1 gives 0000000000000001.otxm. The name is built here
    // and not asked of the cache, which pins the naming on disk.
    std::snprintf(buf, sizeof buf, "%016llx.otxm", static_cast<unsigned long long>(k));
    return buf;
}

void setMtime(const fs::path& p, time_t secs) {
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

time_t mtimeOf(const fs::path& p) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return 0;
    return st.st_mtime;
}

void makeSparse(const fs::path& p, uint64_t size) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << p;
    // Sets the size without writing data, so a gigabyte takes almost no disk where the file system
    // supports holes.
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    ::close(fd);
}

class TexCache : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        // The base class sets up first because dir must name the scratch folder before it goes
        // into the variable.
        TempDirTest::SetUp();
        setenv("ORVEL_TEX_CACHE", dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ORVEL_TEX_CACHE");
        TempDirTest::TearDown();
    }
    fs::path fileFor(const TexSource& t) const { return dir / nameOf(texcache::key(t)); }
};

TEST(TexCacheDir, Precedence) {
    const testing_support::EnvGuard cache("ORVEL_TEX_CACHE"), xdg("XDG_CACHE_HOME"), home("HOME");
    // Set but empty is not the same as unset: the empty value still wins over the other variables.
    setenv("ORVEL_TEX_CACHE", "", 1);
    EXPECT_EQ(texcache::dir(), fs::path(""));
    setenv("ORVEL_TEX_CACHE", "rel/cache", 1);
    EXPECT_EQ(texcache::dir(), fs::path("rel/cache"));
    unsetenv("ORVEL_TEX_CACHE");
    setenv("XDG_CACHE_HOME", "/x/cache", 1);
    EXPECT_EQ(texcache::dir(), fs::path("/x/cache/orvel-home/texmips"));
    // A relative XDG_CACHE_HOME is ignored and HOME is used instead, whereas a relative
    // ORVEL_TEX_CACHE above is taken as it is.
    setenv("XDG_CACHE_HOME", "relative", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(texcache::dir(), fs::path("/home/someone/.cache/orvel-home/texmips"));
}

TEST(TexCacheKey, KnownValueAndBaseLevelOnly) {
    TexSource t = baseTex(512, 512, 0);
    ASSERT_EQ(t.data.size(), 65536u);
    // The value is pinned because keys name files on disk: a changed hash would miss every chain
    // cached so far.
    EXPECT_EQ(texcache::key(t), 0x6d5318a042d6e546ull);
    EXPECT_EQ(nameOf(texcache::key(t)), "6d5318a042d6e546.otxm");
    // The chain has more levels and more data, yet the same key. This is how a texture with just
    // its base level finds the stored chain.
    EXPECT_EQ(texcache::key(fakeChain(t)), 0x6d5318a042d6e546ull);

    // Every part of the key matters: size, footprint, any byte of level 0, the length.
    TexSource u = t;
    u.data[65535] = 1;
    EXPECT_NE(texcache::key(u), texcache::key(t));
    u = t;
    u.data[3] = 1;
    EXPECT_NE(texcache::key(u), texcache::key(t));
    u = t;
    u.data.resize(65533);
    EXPECT_NE(texcache::key(u), texcache::key(t));
    u = t;
    u.width = 511;
    EXPECT_NE(texcache::key(u), texcache::key(t));
    u = t;
    u.blockWidth = 0;  // no data step; still a key
    EXPECT_NE(texcache::key(u), texcache::key(t));
}

TEST_F(TexCache, WriteThenLoad) {
    const TexSource t = baseTex(700, 300, 0x42);
    EXPECT_EQ(texcache::load(t), nullptr);
    const TexSource chain = fakeChain(t);
    ASSERT_TRUE(texcache::write(texcache::key(t), chain));
    ASSERT_TRUE(fs::exists(fileFor(t)));
    EXPECT_EQ(fs::file_size(fileFor(t)), 40 + chain.data.size());
    auto got = texcache::load(t);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data, chain.data);
    EXPECT_EQ(got->levels, astc::chainLevels(700, 300));
    EXPECT_EQ(got->width, 700u);
    EXPECT_EQ(got->height, 300u);
    EXPECT_EQ(got->layers, 1u);
    // Nothing but the final file is left behind.
    size_t files = 0;
    // An .otxm file adds 1 and anything else 100, so the sum is 1 only for a single final file; a
    // leftover part file would make it 101.
    for (const auto& e : fs::directory_iterator(dir))
        files += e.path().extension() == ".otxm" ? 1 : 100;
    EXPECT_EQ(files, 1u);
}

TEST_F(TexCache, MissRules) {
    const TexSource t = baseTex(512, 512, 0x11);
    const TexSource chain = fakeChain(t);
    ASSERT_TRUE(texcache::write(texcache::key(t), chain));
    const std::vector<uint8_t> good = readFile(fileFor(t));
    ASSERT_EQ(good.size(), 40 + chain.data.size());

    // Writes one little-endian header field. As the cases below show, the 40-byte header has the
    // magic at 0, the version at 4, width and height at 8 and 12, the block size at 16 and 20, the
    // levels at 24, a reserved field at 28 and a 64-bit data size at 32.
    auto put32 = [](std::vector<uint8_t>& f, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
    };
    struct Case {
        const char* what;
        void (*edit)(std::vector<uint8_t>&, decltype(put32)&);
    } cases[] = {
        {"magic", [](std::vector<uint8_t>& f, decltype(put32)&) { f[0] = 'X'; }},
        {"version 2", [](std::vector<uint8_t>& f, decltype(put32)& p) { p(f, 4, 2); }},
        {"width", [](std::vector<uint8_t>& f, decltype(put32)& p) { p(f, 8, 511); }},
        {"height", [](std::vector<uint8_t>& f, decltype(put32)& p) { p(f, 12, 513); }},
        {"block width", [](std::vector<uint8_t>& f, decltype(put32)& p) { p(f, 16, 6); }},
        {"block height", [](std::vector<uint8_t>& f, decltype(put32)& p) { p(f, 20, 6); }},
        {"one level less", [](std::vector<uint8_t>& f, decltype(put32)& p) { p(f, 24, 9); }},
        {"short file", [](std::vector<uint8_t>& f, decltype(put32)&) { f.pop_back(); }},
        {"over-long file", [](std::vector<uint8_t>& f, decltype(put32)&) { f.push_back(0); }},
        {"header only", [](std::vector<uint8_t>& f, decltype(put32)&) { f.resize(40); }},
        {"short header", [](std::vector<uint8_t>& f, decltype(put32)&) { f.resize(39); }},
        {"empty", [](std::vector<uint8_t>& f, decltype(put32)&) { f.clear(); }},
        {"data size one more than the levels, file to match",
         [](std::vector<uint8_t>& f, decltype(put32)& p) {
             // The size is read before the byte is added, so the field gives the length the data
             // is about to have. Header and file then agree, and only the size worked out from the
             // levels can refuse it.
             p(f, 32, uint32_t(f.size() - 40 + 1));
             f.push_back(0);
         }},
        {"data size one less than the levels, file to match",
         [](std::vector<uint8_t>& f, decltype(put32)& p) {
             p(f, 32, uint32_t(f.size() - 40 - 1));
             f.pop_back();
         }},
        {"data size above 2^31 - 1",
         [](std::vector<uint8_t>& f, decltype(put32)& p) { p(f, 36, 1); }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> f = good;
        c.edit(f, put32);
        {
            // The stream closes with the inner scope, so the damaged bytes are in the file before
            // load reads it.
            std::ofstream o(fileFor(t), std::ios::binary | std::ios::trunc);
            o.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
        }
        EXPECT_EQ(texcache::load(t), nullptr) << c.what;
        EXPECT_EQ(texcache::fromBytes(t, f.data(), f.size()), nullptr) << c.what;
    }
    // The in-memory reader gives what the file reader gives.
    auto mem = texcache::fromBytes(t, good.data(), good.size());
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mem->data, chain.data);
    EXPECT_EQ(mem->levels, chain.levels);
    EXPECT_EQ(texcache::fromBytes(t, nullptr, good.size()), nullptr);
    TexSource small = t;
    small.width = small.height = 256;
    EXPECT_EQ(texcache::fromBytes(small, good.data(), good.size()), nullptr);
    // The reserved field is not read.
    std::vector<uint8_t> f = good;
    put32(f, 28, 0xDEADBEEF);
    {
        std::ofstream o(fileFor(t), std::ios::binary | std::ios::trunc);
        o.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    }
    EXPECT_NE(texcache::load(t), nullptr);
    // A directory of that name is a miss.
    fs::remove(fileFor(t));
    // On Linux a directory can be opened for reading, so a successful open alone must not count as
    // a hit.
    fs::create_directory(fileFor(t));
    EXPECT_EQ(texcache::load(t), nullptr);
}

TEST_F(TexCache, IneligibleTexturesAreNeverLookedUp) {
    for (TexSource t : {baseTex(256, 256, 3), baseTex(257, 257, 3)}) {
        TexSource c = fakeChain(t);
        // The file is written for both sizes, so a miss comes from the texture being turned down
        // and not from a missing file.
        ASSERT_TRUE(texcache::write(texcache::key(t), c));
        EXPECT_EQ(texcache::load(t) != nullptr, t.width == 257) << t.width;
        TexSource hdr = t;
        hdr.hdr = 1;
        EXPECT_EQ(texcache::load(hdr), nullptr);
        TexSource twoLevels = t;
        twoLevels.levels = 2;
        EXPECT_EQ(texcache::load(twoLevels), nullptr);
    }
}

TEST_F(TexCache, HitTouchesTheFileSoPruneKeepsIt) {
    const TexSource a = baseTex(300, 300, 1), b = baseTex(300, 300, 2);
    ASSERT_TRUE(texcache::write(texcache::key(a), fakeChain(a)));
    ASSERT_TRUE(texcache::write(texcache::key(b), fakeChain(b)));
    // a starts out older than b, so it would be pruned first if load did not refresh its time.
    setMtime(fileFor(a), 1000000);
    setMtime(fileFor(b), 2000000);
    ASSERT_NE(texcache::load(a), nullptr);
    EXPECT_GT(mtimeOf(fileFor(a)), time(nullptr) - 60);
    texcache::prune(fs::file_size(fileFor(a)));
    EXPECT_TRUE(fs::exists(fileFor(a)));
    EXPECT_FALSE(fs::exists(fileFor(b)));
}

TEST_F(TexCache, PruneOldestFirstIgnoringPartFiles) {
    const uint64_t GiB = 1ull << 30;
    const fs::path f1 = dir / "0000000000000001.otxm", f2 = dir / "0000000000000002.otxm",
                   f3 = dir / "0000000000000003.otxm", part = dir / "0000000000000004.otxm.part",
                   other = dir / "notes.OTXM";
    for (const fs::path& p : {f1, f2, f3}) makeSparse(p, GiB);
    makeSparse(part, 3 * GiB);
    makeSparse(other, 3 * GiB);
    // The times run against the name order, so pruning by name would take f1 where f2 is due.
    setMtime(f1, 3000000);
    setMtime(f2, 1000000);  // the oldest
    setMtime(f3, 2000000);
    setMtime(part, 10);
    setMtime(other, 10);
    // The three .otxm files hold 3 GiB; one goes and two stay, so the budget must lie from 2 GiB
    // to just below 3 GiB. If the part file or notes.OTXM counted, f1 and f3 would have to go as
    // well.
    texcache::prune(texcache::kPruneBudget);
    EXPECT_TRUE(fs::exists(f1));
    EXPECT_FALSE(fs::exists(f2));
    EXPECT_TRUE(fs::exists(f3));
    EXPECT_TRUE(fs::exists(part));
    EXPECT_TRUE(fs::exists(other));

    // Within budget nothing goes; equal times go in path order.
    texcache::prune(texcache::kPruneBudget);
    EXPECT_TRUE(fs::exists(f1));
    EXPECT_TRUE(fs::exists(f3));
    setMtime(f1, 5000000);
    setMtime(f3, 5000000);
    // Two 1 GiB files against a 1 GiB budget: one must go, and with equal times the lower path,
    // f1, goes first.
    texcache::prune(GiB);
    EXPECT_FALSE(fs::exists(f1));
    EXPECT_TRUE(fs::exists(f3));
    texcache::prune(0);
    EXPECT_FALSE(fs::exists(f3));
    EXPECT_TRUE(fs::exists(part));
}

TEST_F(TexCache, RelativeCacheFolder) {
    const fs::path keep = fs::current_path();
    fs::current_path(dir);
    // Neither folder exists yet, so the write has to create both levels.
    setenv("ORVEL_TEX_CACHE", "rel/texmips", 1);
    const TexSource t = baseTex(400, 400, 9);
    const bool wrote = texcache::write(texcache::key(t), fakeChain(t));
    const bool hit = texcache::load(t) != nullptr;
    fs::current_path(keep);
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(hit);
    EXPECT_TRUE(fs::exists(dir / "rel" / "texmips" / nameOf(texcache::key(t))));
}

TEST_F(TexCache, ConcurrentWritersOfOneKey) {
    const TexSource t = baseTex(1024, 1024, 5);
    const TexSource chain = fakeChain(t);
    std::vector<std::thread> th;
    for (int i = 0; i < 6; ++i)
        th.emplace_back([&] {
            // The results are not checked. What must hold after 30 competing writes is that the
            // file is whole and that nothing but .otxm files is left.
            for (int j = 0; j < 5; ++j) texcache::write(texcache::key(t), chain);
        });
    for (auto& x : th) x.join();
    auto got = texcache::load(t);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data, chain.data);
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().extension(), ".otxm") << e.path();
}

// ---- The background builder ----

using Ref = std::shared_ptr<const TexSource>;

// Each call copies the texture and makes a new owner, so two calls with the same contents give the
// builder two distinct objects.
Ref shared(const TexSource& t) { return std::make_shared<const TexSource>(t); }

// The builders of these tests run at normal priority: one at kBuilderNice gets no CPU at all
// while the machine is busy, and its files would never come.
constexpr int kNormalNice = 0;

bool waitFor(const fs::path& p) {
    return testing_support::eventually([&] { return fs::exists(p); });
}

// The niceness of every thread of this process, from /proc/self/task/*/stat.
std::vector<int> threadNiceness() {
    constexpr int kNiceAfterState = 16;  // field 19 of stat, counted from the state (field 3)
    std::vector<int> out;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(t.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), {});
        // The thread name stands in parentheses and may itself hold spaces or a parenthesis, so
        // the fields are counted from the last one.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string f;
        // Pass 0 reads the state (field 3) and pass 16 the niceness (field 19). A line that ends
        // sooner leaves the stream failed and is skipped.
        for (int i = 0; i <= kNiceAfterState && fields >> f; ++i) {}
        if (fields) out.push_back(std::atoi(f.c_str()));
    }
    return out;
}

TEST_F(TexCache, ProcessBuilderWorksAtTheLowestPriority) {
    const auto count = [](int nice) {
        const std::vector<int> n = threadNiceness();
        return long(std::count(n.begin(), n.end(), nice));
    };
    // (More than none when the tests themselves run at that niceness.)
    const long before = count(texcache::kBuilderNice);
    // The worker lowers its priority before anything else, so this needs no CPU at that
    // priority; the texture itself may never be built while the machine is busy.
    Ref t = shared(baseTex(300, 300, 41));
    texcache::Builder::get().add(t);
    EXPECT_TRUE(testing_support::eventually([&] { return count(texcache::kBuilderNice) > before; }))
        << "no thread at niceness " << texcache::kBuilderNice;
}

TEST_F(TexCache, BuilderQueuesEachObjectOnce) {
    texcache::Builder b(kNormalNice);
    // Each marker needs its own fill byte and so its own file; a repeated one would already be on
    // disk and end the wait at once.
    uint8_t seed = 100;
    // A marker texture: once its file is there, everything queued before it was handled.
    std::vector<Ref> keep;
    auto drain = [&] {
        // keep holds on to the marker, because the builder skips a texture that nobody else owns
        // any more.
        keep.push_back(shared(baseTex(300, 300, seed++)));
        b.add(keep.back());
        ASSERT_TRUE(waitFor(fileFor(*keep.back()))) << "builder did not finish";
    };

    const TexSource content = baseTex(320, 288, 7);
    const fs::path file = fileFor(content);
    Ref a = shared(content);
    b.add(a);
    b.add(a);
    drain();
    ASSERT_TRUE(fs::exists(file));
    auto built = texcache::load(content);
    ASSERT_NE(built, nullptr);
    EXPECT_TRUE(std::equal(content.data.begin(), content.data.end(), built->data.begin()));

    // The same object again is not queued, even with its file gone.
    fs::remove(file);
    // With the file gone a rebuild would show, so its absence proves that the builder remembers
    // the object itself.
    b.add(a);
    drain();
    EXPECT_FALSE(fs::exists(file));

    // Another object with the same contents is queued and rebuilds the file.
    Ref a2 = shared(content);
    b.add(a2);
    drain();
    EXPECT_TRUE(fs::exists(file));

    // ... and when the file is there and sound, a third such object is skipped.
    setMtime(file, 1000000);
    Ref a3 = shared(content);
    b.add(a3);
    drain();
    // The old time set above acts as a mark: a rebuild or a touch would have moved it to the
    // present.
    EXPECT_EQ(mtimeOf(file), 1000000);

    // A file that fails the checks is rebuilt rather than kept.
    {
        std::ofstream o(file, std::ios::binary | std::ios::trunc);
        // These sixteen bytes are shorter than the 40-byte header, so the file exists but cannot
        // pass as a chain.
        o << "not a cache file";
    }
    Ref a4 = shared(content);
    b.add(a4);
    drain();
    EXPECT_NE(texcache::load(content), nullptr);
}

TEST_F(TexCache, BuilderKeysByOwnerNotAddress) {
    texcache::Builder b(kNormalNice);
    // Static, so that the storage outlives the builder and both owners, whose deleters do nothing.
    static TexSource storage;  // one address, two unrelated owners
    storage = baseTex(300, 260, 21);
    const fs::path file = fileFor(storage);
    Ref first(&storage, [](const TexSource*) {});
    Ref holdFirst = first;
    b.add(first);
    Ref marker = shared(baseTex(300, 300, 200));
    b.add(marker);
    ASSERT_TRUE(waitFor(fileFor(*marker)));
    ASSERT_TRUE(fs::exists(file));
    fs::remove(file);
    first.reset();
    holdFirst.reset();

    // A new owner at the old address. A builder that remembered the bare pointer would take this
    // for a texture already handled and never write the file.
    Ref second(&storage, [](const TexSource*) {});
    ASSERT_EQ(second.get(), &storage);
    b.add(second);
    EXPECT_TRUE(waitFor(file));
}

TEST_F(TexCache, BuilderSkipsReleasedAndIneligibleTextures) {
    texcache::Builder b(kNormalNice);
    const TexSource released = baseTex(300, 300, 31), small = baseTex(256, 256, 32);
    b.add(shared(released));  // the queue holds the only reference
    Ref smallRef = shared(small);
    b.add(smallRef);
    // Null must be ignored without stopping the worker, which the marker queued after it shows.
    b.add(nullptr);
    Ref marker = shared(baseTex(300, 300, 33));
    b.add(marker);
    // Once the marker's file is there, the earlier entries have been dealt with, so the files
    // missing below are not merely late.
    ASSERT_TRUE(waitFor(fileFor(*marker)));
    EXPECT_FALSE(fs::exists(fileFor(released)));
    EXPECT_FALSE(fs::exists(fileFor(small)));
}

}  // namespace
