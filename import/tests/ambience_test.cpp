/*
 * Checks which ambience findAmbientOgg picks from a home's scene archive, and how much memory the
 * pick takes. The fixture packs the given members into a scene.zip inside an APK; the tests then
 * compare the returned bytes, the kind, the name and the log captured from stderr. For memory, the
 * global operator new and delete are replaced by counting forms that peakOf switches on around a
 * call. The bank tests build their input with the fsbw writer and are skipped when the table of
 * setup packets is incomplete.
 */
#include "import/ambience.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "import/fsb5.h"
#include "import/tests/fsb5_writer.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"
#include "testing/zip_fixture.h"

// Live and peak bytes taken through operator new while `g_watch` is set: the bank search must
// hold one bank at a time and nothing per audio packet. Each block carries its size before it.
namespace {
std::atomic<bool> g_watch{false};
// Signed, because blocks made before the watch began may be released during it and take the count
// below zero.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
// The head is as wide as the strictest basic alignment, so the address handed out after it is
// aligned as malloc's was.
constexpr size_t kHead = alignof(std::max_align_t);

// Writes the size into the head even while nothing is watched, since the block may be released
// during a later watch and release() reads the size from there.
void* tracked(size_t n) noexcept {
    auto* p = static_cast<unsigned char*>(std::malloc(n + kHead));
    if (!p) return nullptr;
    std::memcpy(p, &n, sizeof n);
    if (g_watch.load(std::memory_order_relaxed)) {
        // fetch_add returns the value before the addition, so `n` is added again to get the new
        // total.
        const int64_t now = g_live.fetch_add(int64_t(n)) + int64_t(n);
        int64_t seen = g_peak.load();
        // A failed exchange reloads `seen` with the current peak; the loop ends once the peak is
        // stored or another thread has stored a higher one.
        while (now > seen && !g_peak.compare_exchange_weak(seen, now)) {}
    }
    return p + kHead;
}
// Steps back over the head to the address malloc gave, which is the one free() needs.
void release(void* q) noexcept {
    if (!q) return;
    auto* p = static_cast<unsigned char*>(q) - kHead;
    size_t n;
    std::memcpy(&n, p, sizeof n);
    if (g_watch.load(std::memory_order_relaxed)) g_live.fetch_sub(int64_t(n));
    std::free(p);
}
}  // namespace

// Every plain form is replaced, so that each pairs with its own release.
void* operator new(size_t n) {
    if (void* p = tracked(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    if (void* p = tracked(n)) return p;
    throw std::bad_alloc();
}
// The nothrow forms hand the null on where the plain forms throw.
void* operator new(size_t n, const std::nothrow_t&) noexcept { return tracked(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return tracked(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// The size argument isn't needed, as the block's head holds the size.
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::TempDir;

// The most bytes live at once through operator new while `f` runs (blocks made before it
// count from zero: only growth is measured).
template <class F>
int64_t peakOf(F&& f) {
    // The counters are cleared before the watch starts. If `f` first releases a 100-byte block
    // made earlier and then takes 300 bytes, the live count goes to -100 and then 200, and the
    // peak is 200.
    g_live = 0;
    g_peak = 0;
    g_watch = true;
    f();
    g_watch = false;
    return g_peak.load();
}

// The setup id given to the samples that the tests expect to be rebuilt; 0x12345678 below is the
// id that the table doesn't hold.
constexpr uint32_t kMono48k = 0x355295CAu;

// Only the "OggS" mark and a tag byte, not a playable stream. The tag differs between the members
// of a case, so comparing bytes shows which one was picked.
Bytes oggFile(uint8_t tag) {
    return {'O', 'g', 'g', 'S', tag};
}

class Ambience : public ::testing::Test {
protected:
    TempDir tmp{"orvel-ambience"};
    int n = 0;

    // Writes the members to scene.zip, which each call overwrites, and then stores that file in an
    // APK. The counter gives each APK its own path, so no call is answered from another case's
    // archive. With `deflate` the inner members are compressed, which keeps an archive of large
    // zero banks small on disk.
    std::string apk(std::vector<ztest::Member> members, bool deflate = false) {
        if (deflate)
            for (ztest::Member& m : members) m.level = zipio::Level::Fast;
        const auto scene = tmp / "scene.zip";
        ztest::writeZip(scene, members);
        const auto path = tmp / ("home" + std::to_string(n++) + ".apk");
        ztest::writeZip(path, {{"assets/scene.zip", testing_support::readFile(scene)}});
        return path.string();
    }
};

TEST_F(Ambience, ChoosesAnOggMemberByItsName) {
    struct Case {
        const char* what;
        std::vector<ztest::Member> members;
        Bytes ogg;
        std::string name;
    };
    // Together the cases fix the order of choice: the first member with a preferred word in its
    // name, otherwise the first plain one. Empty members are passed over, the suffix matches in
    // either case, and an Ogg member wins even when a bank comes before it. The reported name has
    // neither folder nor suffix.
    const Case cases[] = {
        {"a loop after a plain one",
         {{"sounds/wind.ogg", oggFile(1)}, {"sounds/ambience_loop.ogg", oggFile(2)}},
         oggFile(2),
         "ambience_loop"},
        {"a plain one after a loop",
         {{"sounds/forest_loop.ogg", oggFile(1)}, {"sounds/wind.ogg", oggFile(2)}},
         oggFile(1),
         "forest_loop"},
        {"the first of two preferred",
         {{"a/Background.ogg", oggFile(1)}, {"b/loop.ogg", oggFile(2)}},
         oggFile(1),
         "Background"},
        {"the first of two plain", {{"a.ogg", oggFile(1)}, {"b.ogg", oggFile(2)}}, oggFile(1), "a"},
        {"upper-case suffix", {{"Wind.OGG", oggFile(3)}}, oggFile(3), "Wind"},
        {"an empty member is no pick",
         {{"loop.ogg", {}}, {"wind.ogg", oggFile(4)}},
         oggFile(4),
         "wind"},
        {"ogg before a bank", {{"Master.bank/a.fsb", {1}}, {"x.ogg", oggFile(5)}}, oggFile(5), "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string kind, name;
        EXPECT_EQ(findAmbientOgg(apk(c.members), kind, name), c.ogg);
        // The kind is the same for a plain member such as "wind" as for a loop.
        EXPECT_EQ(kind, "Ogg loop");
        EXPECT_EQ(name, c.name);
    }
}

TEST_F(Ambience, RebuildsTheBedOfTheHomesBanks) {
    // A shorter table means that some setup packets couldn't be made with the library in use, and
    // the samples below might then not be rebuilt.
    if (fsb5::kSetups.size() != std::size(fsb5::kSetupSpecs))
        GTEST_SKIP() << "this libvorbis writes other setup packets";
    const Bytes audio = {0, 1, 2, 3};  // a short-block audio packet
    fsbw::Bank bank;
    // The click is longer, 30 s against 20 s, so choosing by length alone would fail here.
    bank.samples = {fsbw::vorbis("ui_click", kMono48k, 48000 * 30, {audio}),
                    fsbw::vorbis("Room_Tone", kMono48k, 48000 * 20, {audio, audio})};
    fsbw::Bank unknown;
    unknown.samples = {fsbw::vorbis("bed_loop", 0x12345678u, 48000 * 30, {audio})};
    const Bytes bankBytes = fsbw::build(bank), unknownBytes = fsbw::build(unknown);

    std::string kind, name;
    ::testing::internal::CaptureStderr();
    // The strings bank comes first and holds the same samples; the single log line expected below
    // shows that it isn't searched.
    const Bytes ogg = findAmbientOgg(
        apk({{"fmod/Master.strings.bank/0", bankBytes}, {"fmod/Master.bank/0", bankBytes}}), kind,
        name);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(ogg.empty());
    EXPECT_EQ(kind, "FMOD bank");
    EXPECT_EQ(name, "Room_Tone");
    // 48000 * 20 samples at 48000 Hz give the 20.0s.
    EXPECT_EQ(log,
              "[scene] ambience from the FMOD bank: Ogg Vorbis rebuilt (\"Room_Tone\", 1 ch x "
              "1 layer(s), 20.0s)\n");

    kind = name = "";
    ::testing::internal::CaptureStderr();
    // An unknown setup gives no ambience, but it does give a log line that names the setup.
    EXPECT_TRUE(findAmbientOgg(apk({{"fmod/Music.bank/0", unknownBytes}}), kind, name).empty());
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "[scene] ambience from the FMOD bank: unsupported (1 samples, setup packet "
              "0x12345678 not in the table)\n");

    // Only a strings bank, or nothing: no ambience and no log line.
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(
        findAmbientOgg(apk({{"fmod/Master.strings.bank/0", bankBytes}}), kind, name).empty());
    EXPECT_TRUE(findAmbientOgg(apk({{"readme.txt", {1}}}), kind, name).empty());
    EXPECT_TRUE(findAmbientOgg((tmp / "missing.apk").string(), kind, name).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Banks read one at a time: the chosen sample, its bytes and the log are those of the same
// banks searched together, whichever bank holds it and whatever lies between.
TEST_F(Ambience, BanksOneAtATimeChooseAsTogether) {
    if (fsb5::kSetups.size() != std::size(fsb5::kSetupSpecs))
        GTEST_SKIP() << "this libvorbis writes other setup packets";
    // In a Vorbis packet the lowest bit of the first byte is 0 for audio and the mode number
    // follows: 0 selects mode 0 and 2 selects mode 1.
    const Bytes shortPacket = {0, 1, 2, 3}, longPacket = {2, 9, 9};
    auto bank = [](std::vector<fsbw::Sample> samples) {
        fsbw::Bank b;
        b.samples = std::move(samples);
        return fsbw::build(b);
    };
    // The 3 s wind_lp is expected to beat the 10 s Room_A, and also the 20 s Room_B of the next
    // bank, so the name outweighs the length.
    const Bytes first = bank({fsbw::vorbis("Room_A", kMono48k, 48000 * 10, {shortPacket}),
                              fsbw::vorbis("wind_lp", kMono48k, 48000 * 3, {longPacket})});
    const Bytes later = bank({fsbw::vorbis("Room_B", kMono48k, 48000 * 20, {shortPacket}),
                              fsbw::vorbis("wind_lp2", kMono48k, 48000 * 3, {shortPacket})});
    // Same name and length as in `first` but another packet, so the rebuilt bytes differ and
    // comparing them shows which bank won the tie.
    const Bytes tie = bank({fsbw::vorbis("wind_lp", kMono48k, 48000 * 3, {shortPacket})});
    const Bytes unknown = bank({fsbw::vorbis("bed_loop", 0x12345678u, 48000 * 30, {shortPacket})});
    const Bytes layered =
        bank({fsbw::vorbis("Environment", kMono48k, 48000 * 30, {longPacket, shortPacket}, 2)});
    // Ranks above wind_lp but has no packets. When it is the best sample the result is empty, with
    // no return to the second best.
    const Bytes broken = bank({fsbw::vorbis("big_loop", kMono48k, 48000 * 60, {})});
    const struct Case {
        const char* what;
        std::vector<const Bytes*> banks;
        const char* name;  // null: nothing rebuilt
    } cases[] = {
        {"the first bank's loop", {&first, &later}, "wind_lp"},
        {"a tie stays with the earlier bank", {&first, &tie}, "wind_lp"},
        {"a later bank's better sample", {&first, &unknown, &layered}, "Environment"},
        {"a best sample without packets gives nothing", {&first, &broken}, nullptr},
        {"a later better sample after a broken one", {&broken, &later, &layered}, "Environment"},
        {"only unknown setups", {&unknown}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ztest::Member> members;
        // Numbered names added in order keep the banks in the archive in the order that `c.banks`
        // has, which the tie case depends on.
        for (size_t i = 0; i < c.banks.size(); ++i)
            members.push_back({"fmod/B" + std::to_string(i) + ".bank/0", *c.banks[i]});
        std::string together;
        // The reference result: all banks searched in one call. `together` receives the summary
        // that the log line must repeat in brackets.
        const Bytes expected = fsb5::ambienceOgg(c.banks, &together);
        std::string kind, name;
        ::testing::internal::CaptureStderr();
        const Bytes got = findAmbientOgg(apk(members), kind, name);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, expected);
        EXPECT_NE(log.find("(" + together + ")"), std::string::npos) << log;
        // With nothing rebuilt there is no name to check and no sample to look for.
        if (!c.name) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        EXPECT_EQ(name, c.name);
        // The same bytes as the sample rebuilt from its own bank.
        bool seen = false;
        for (const Bytes* b : c.banks) {
            std::vector<fsb5::Sample> list;
            fsb5::listSamples(*b, list);
            for (const fsb5::Sample& s : list)
                if (!seen && s.name == c.name && fsb5::sampleOgg(s) == got) seen = true;
        }
        // Ties the result to a sample of the expected name in one of the banks, which comparing
        // two searches with each other would not do.
        EXPECT_TRUE(seen);
    }
}

// A small home of large banks of zeros: the search holds one bank at a time (the old search
// held them all), and a bank past the budget is not read, only logged. A sample of a million
// one-byte packets is rebuilt with nothing held per packet beyond its file.
TEST_F(Ambience, LargeBanksStayWithinTheBudget) {
    if (fsb5::kSetups.size() != std::size(fsb5::kSetupSpecs))
        GTEST_SKIP() << "this libvorbis writes other setup packets";
    constexpr size_t kMiB = size_t(1) << 20;
    // Four banks of 40 MiB come to 167,772,160 bytes, and three already to 125,829,120, so holding
    // them all fails the limit, while one takes 41,943,040.
    constexpr int64_t kPeakLimit = 100 * 1000 * 1000;
    const Bytes audio = {0, 1, 2, 3};
    fsbw::Bank small;
    small.samples = {fsbw::vorbis("Room_Tone", kMono48k, 48000 * 20, {audio})};
    std::vector<ztest::Member> members;
    for (int i = 0; i < 4; ++i)
        members.push_back({"fmod/Zeros" + std::to_string(i) + ".bank/0", Bytes(40 * kMiB, 0)});
    // 65 MiB is 68,157,440 bytes, just above the budget of 67,108,864 (64 MiB) that the log line
    // names.
    members.push_back({"fmod/Huge.bank/0", Bytes(65 * kMiB, 0)});
    // Comes last, so the search has to get past the zero banks and the skipped one to find the
    // only sample.
    members.push_back({"fmod/Master.bank/0", fsbw::build(small)});
    const std::string path = apk(std::move(members), true);

    std::string kind, name, log;
    Bytes ogg;
    // The APK was built before this call, so its own large buffers don't count towards the peak.
    const int64_t peak = peakOf([&] {
        ::testing::internal::CaptureStderr();
        ogg = findAmbientOgg(path, kind, name);
        log = ::testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ(name, "Room_Tone");
    EXPECT_FALSE(ogg.empty());
    EXPECT_LT(peak, kPeakLimit);
    EXPECT_GT(peak, int64_t(40 * kMiB));  // a whole bank was read
    EXPECT_NE(log.find("[scene] ambience: bank fmod/Huge.bank/0 skipped (68157440 bytes, budget "
                       "67108864)"),
              std::string::npos)
        << log;

    // A million one-byte packets: the rebuild holds its file, nothing per packet.
    constexpr size_t kPackets = 1000000;
    fsbw::Sample many = fsbw::vorbis("Many_Loop", kMono48k, 48000 * 30, {});
    many.data.reserve(3 * kPackets);
    // Each packet is a 16-bit little-endian length of 1 and one zero byte, so a million of them
    // take 3,000,000 bytes.
    for (size_t i = 0; i < kPackets; ++i) many.data.insert(many.data.end(), {1, 0, 0});
    fsbw::Bank dense;
    dense.samples = {many};
    const Bytes denseBank = fsbw::build(dense);
    const std::string densePath = apk({{"fmod/Dense.bank/0", denseBank}}, true);
    const int64_t densePeak = peakOf([&] {
        ::testing::internal::CaptureStderr();
        ogg = findAmbientOgg(densePath, kind, name);
        ::testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ(name, "Many_Loop");
    ASSERT_FALSE(ogg.empty());
    constexpr int64_t kPerPacket = 2;  // the old rebuild held about 75
    // Allows one copy of the bank, the finished file, 1 MiB for the rest and 2,000,000 bytes for
    // the packets. Even one 4-byte offset kept per packet would take 4,000,000.
    EXPECT_LT(densePeak, int64_t(denseBank.size() + ogg.size() + kMiB + kPerPacket * kPackets))
        << densePeak << " for a bank of " << denseBank.size() << " and a file of " << ogg.size();

    // A sample whose rebuilt file passes the budget is passed over; one that fits is chosen.
    for (const uint64_t budget : {uint64_t(ogg.size()) - 1, uint64_t(ogg.size())}) {
        fsb5::BedSearch search;
        search.budget = budget;
        fsb5::searchBlob(search, denseBank);
        // The budget is inclusive: a file of exactly that size is chosen, and with one byte less
        // it is listed in `overBudget` with the size it would have had.
        const bool fits = budget == ogg.size();
        EXPECT_EQ(search.ogg.empty(), !fits) << budget;
        ASSERT_EQ(search.overBudget.size(), fits ? 0u : 1u) << budget;
        if (!fits) {
            EXPECT_EQ(search.overBudget[0].name, "Many_Loop");
            EXPECT_EQ(search.overBudget[0].bytes, ogg.size());
        }
    }
    // The budget is a setting: a bank past it is not read.
    testing_support::EnvGuard guard("OH_AMBIENCE_BUDGET_MB");
    // The value counts MiB, as the 1048576 in the log shows, and the dense bank has more than
    // 3,000,000 bytes. The same APK was accepted above, so the setting has to take effect after
    // earlier searches in the process.
    setenv("OH_AMBIENCE_BUDGET_MB", "1", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(findAmbientOgg(densePath, kind, name).empty());
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[scene] ambience: bank fmod/Dense.bank/0 skipped (" +
                       std::to_string(denseBank.size()) + " bytes, budget 1048576)"),
              std::string::npos)
        << log;
}

}  // namespace
