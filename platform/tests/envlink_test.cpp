/*
 * Checks the compositor link from both ends within one process: path rules, exact byte layouts,
 * the sealed block, the socket exchange and the clock helpers. Layout tests compare raw offsets
 * with literal numbers instead of the header's constants, so a changed constant or a moved field
 * fails here. Socket tests bind a listener in a temporary folder and play the compositor
 * themselves. Calls that could hang run under a time limit, so a regression shows as a failed
 * test.
 */
#include "platform/envlink.h"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "testing/eventually.h"
#include "testing/test_files.h"

using namespace envlink;

namespace {

// A listening socket at `path` with backlog `backlog`; -1 on failure.
int listenAt(const std::string& path, int backlog) {
    // A failed socket() needs no check of its own: bind then fails on -1 and the function returns
    // -1.
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0) {
        close(s);
        return -1;
    }
    return s;
}

}  // namespace

// Uses a made-up uid, so the expected folder does not depend on who runs the test. Unset, empty
// and relative values must all give the fallback.
TEST(EnvLinkPath, FolderRules) {
    struct Case {
        const char* xdg;
        const char* dir;
    } cases[] = {
        {nullptr, "/run/user/1234"},
        {"", "/run/user/1234"},
        {"relative/dir", "/run/user/1234"},
        {"/tmp/xdg", "/tmp/xdg"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(socketDir(c.xdg, 1234), c.dir) << (c.xdg ? c.xdg : "(unset)");
        EXPECT_EQ(socketPath(c.xdg, 1234), std::string(c.dir) + "/orvelhome-env.sock");
    }
}

TEST(EnvLinkPath, LongPathIsNotCut) {
    // The slash and 106 letters make the longest path that fits; one more letter leaves no room
    // for the zero.
    const std::string fits = "/" + std::string(106, 'a');  // 107 bytes + zero = 108
    const std::string over = "/" + std::string(107, 'a');
    EXPECT_TRUE(fitsSunPath(fits));
    EXPECT_FALSE(fitsSunPath(over));
    int fd = -1;
    uint32_t uid = 0;
    // The path is rejected before a socket is made, so there is nothing to close afterwards.
    EXPECT_EQ(connectTo(over, geteuid(), fd, uid), ConnectResult::Failed);
    EXPECT_EQ(fd, -1);
}

TEST(EnvLinkBytes, HelloMatchesHandBuiltBuffer) {
    // The last size needs more than 32 bits, so a truncated field would show. Width and height
    // differ below for a similar reason: swapping them would change the bytes.
    const uint64_t sizes[4] = {0x1000, 0x2000, 0x3000, 0x123456789};
    uint8_t uuid[16];
    for (int i = 0; i < 16; ++i) uuid[i] = uint8_t(0xA0 + i);
    const EnvExportHello h = makeHello(264, 256, 3, sizes, uuid, 2, 23, 0x4000);
    // Bytes 92 to 95 are never written here, so the comparison also requires the hello's reserved
    // field to be zero.
    uint8_t want[96] = {};
    bytes::wr32(want + 0, 0x4F484556);
    bytes::wr32(want + 4, 5);
    bytes::wr32(want + 8, 264);
    bytes::wr32(want + 12, 256);
    bytes::wr32(want + 16, 2);
    bytes::wr32(want + 20, 43);
    bytes::wr32(want + 24, 3);
    bytes::wr32(want + 28, 1);
    for (int i = 0; i < 4; ++i) bytes::wr64(want + 32 + 8 * i, sizes[i]);
    std::memcpy(want + 64, uuid, 16);
    bytes::wr32(want + 80, 2);
    bytes::wr32(want + 84, 23);
    bytes::wr32(want + 88, 0x4000);
    EXPECT_EQ(std::memcmp(&h, want, 96), 0);
    // The magic is stored low byte first: 0x56, 0x45, 0x48, 0x4F spell the four letters.
    EXPECT_EQ(std::memcmp(&h, "VEHO", 4), 0);
}

TEST(EnvLinkBytes, BlockHeaderAndPublishedSlot) {
    alignas(8) uint8_t raw[768];
    // Filled with a nonzero pattern, so the zeros found below must come from initBlock. The buffer
    // is 8-byte aligned because the block's 64-bit fields are accessed atomically.
    std::memset(raw, 0xCD, sizeof raw);
    auto& b = *reinterpret_cast<EnvExportBlock*>(raw);
    initBlock(b);
    EXPECT_EQ(bytes::rd32(raw + 0), 0x4F484556u);
    EXPECT_EQ(bytes::rd32(raw + 4), 5u);
    EXPECT_EQ(bytes::rd32(raw + 8), 0xFFFFFFFFu);
    EXPECT_EQ(bytes::rd32(raw + 40), 1000u);
    EXPECT_EQ(bytes::rd32(raw + 44), 0u);
    // Bytes 0 to 11 were checked above, and 40 to 47 hold fade and visible. The rest, slots and
    // reserved fields included, must be zero.
    for (size_t i = 12; i < 768; ++i) {
        if (i >= 40 && i < 48) continue;
        ASSERT_EQ(raw[i], 0) << "byte " << i;
    }
    EXPECT_EQ(sinceSampled(b, 5'000'000'000ull), 1e9);

    float m[2][16], p[2][3] = {{1, 2, 3}, {4, 5, 6}};
    for (int e = 0; e < 2; ++e)
        for (int i = 0; i < 16; ++i) m[e][i] = float(e * 100 + i);
    publishSlot(b, 2, 7, 3, m, p, 123456789);
    // Slots start at byte 56 and take 176 bytes each, so slot 2 starts at byte 408.
    const uint8_t* slot = raw + 56 + 176 * 2;
    EXPECT_EQ(bytes::rd64(slot + 0), 7u);
    EXPECT_EQ(bytes::rd32(slot + 8), 3u);
    float f;
    // Matrices start at byte 12 of the slot with 16 floats per eye, so float 17 is the right eye's
    // element 1, filled above with 1 * 100 + 1.
    std::memcpy(&f, slot + 12 + 4 * 17, 4);
    EXPECT_EQ(f, 101.0f);  // right eye, element 1
    // Positions start at byte 140 with 16 bytes per eye; 16 + 8 more reaches the right eye's z,
    // which is 6.
    std::memcpy(&f, slot + 140 + 16 + 8, 4);
    EXPECT_EQ(f, 6.0f);
    std::memcpy(&f, slot + 140 + 12, 4);
    EXPECT_EQ(f, 1.0f);  // w
    EXPECT_EQ(bytes::rd64(raw + 16), 7u);
    EXPECT_EQ(bytes::rd32(raw + 8), 2u);
    EXPECT_EQ(bytes::rd64(raw + 24), 123456789u);

    // Starts outside the slot range, so the 2 expected below must have been written by readLatest.
    uint32_t latest = 9;
    EnvExportSlot copy{};
    ASSERT_TRUE(readLatest(b, latest, copy));
    EXPECT_EQ(latest, 2u);
    EXPECT_EQ(copy.sequence, 7u);
    storeSampled(b, 4'000'000'000ull);
    EXPECT_DOUBLE_EQ(sinceSampled(b, 5'500'000'000ull), 1.5);
}

// The peer holds the block's descriptor: it must not be able to shrink or grow it under
// the runtime's mapping (a store into a shrunk mapping is SIGBUS), while writes still work.
TEST(EnvLinkBlock, SealedAgainstResize) {
    SharedBlock sb;
    std::string error;
    ASSERT_TRUE(sb.create(error)) << error;
    struct stat st {};
    ASSERT_EQ(fstat(sb.fd, &st), 0);
    EXPECT_EQ(st.st_size, 768);
    // readlink adds no terminating zero; the cleared buffer and the size less one provide it.
    char link[64] = {};
    ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(sb.fd)).c_str(), link, sizeof link - 1), 0);
    // Compares only the start, because Linux appends a deleted marker to a memfd's link.
    EXPECT_EQ(std::string(link).rfind("/memfd:orvelhome-env", 0), 0u) << link;
    // A duplicate refers to the same open file, as a descriptor received over the socket would, so
    // the seals apply to it as well.
    const int peer = dup(sb.fd);
    EXPECT_NE(ftruncate(peer, 0), 0);
    EXPECT_NE(ftruncate(peer, 4096), 0);
    EXPECT_NE(fcntl(peer, F_ADD_SEALS, F_SEAL_WRITE), 0);  // no further seals
    void* p = mmap(nullptr, 768, PROT_READ | PROT_WRITE, MAP_SHARED, peer, 0);
    ASSERT_NE(p, MAP_FAILED);
    storeSampled(*static_cast<EnvExportBlock*>(p), 42);
    // The store went through a second mapping of the memfd, so seeing 42 here shows that both
    // mappings share memory.
    EXPECT_EQ(sb.block->sampledNs, 42u);
    munmap(p, 768);
    close(peer);
    EXPECT_EQ(sb.block->magic, kMagic);
    sb.close();
    EXPECT_EQ(sb.fd, -1);
    EXPECT_EQ(sb.block, nullptr);
}

TEST(EnvLinkSocket, HelloCarriesFiveDescriptorsAndProbeSeesClose) {
    testing_support::TempDir dir;
    const std::string path = (dir / "orvelhome-env.sock").string();
    const int l = listenAt(path, 4);
    ASSERT_GE(l, 0);
    int fd = -1;
    uint32_t uid = 0;
    ASSERT_EQ(connectTo(path, geteuid(), fd, uid), ConnectResult::Connected);
    // The connection is already queued by the kernel, so connecting first and accepting afterwards
    // on one thread does not deadlock.
    const int a = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(a, 0);
    EXPECT_FALSE(peerGone(fd));  // nothing to read yet

    int fds[5];
    for (int& f : fds) f = memfd_create("x", MFD_CLOEXEC);
    const uint64_t sizes[4] = {1, 2, 3, 4};
    const uint8_t uuid[16] = {};
    const EnvExportHello h = makeHello(256, 256, 0, sizes, uuid, 1, 7, 0);
    ASSERT_TRUE(sendHello(fd, h, fds));

    EnvExportHello got{};
    iovec iov{&got, sizeof got};
    // Has room for eight descriptors, so a surplus one would show in the length check instead of
    // being cut off.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ASSERT_EQ(recvmsg(a, &msg, MSG_CMSG_CLOEXEC), 96);
    EXPECT_EQ(std::memcmp(&got, &h, 96), 0);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    ASSERT_NE(c, nullptr);
    // On 64-bit Linux the control header takes 16 bytes and five 4-byte ints take 20, which gives
    // 36.
    EXPECT_EQ(c->cmsg_len, 36u);
    EXPECT_EQ(CMSG_NXTHDR(&msg, c), nullptr);
    int received[5];
    std::memcpy(received, CMSG_DATA(c), sizeof received);
    // Received descriptors are new numbers in this process, so they are closed separately from the
    // originals in fds.
    for (int r : received) close(r);

    // Bytes the compositor sends are read and ignored; a close is seen.
    ASSERT_EQ(send(a, "zz", 2, 0), 2);
    // The first two probes take one byte each and the third finds the queue empty; none of these
    // may count as a close.
    EXPECT_FALSE(peerGone(fd));
    EXPECT_FALSE(peerGone(fd));
    EXPECT_FALSE(peerGone(fd));
    close(a);
    EXPECT_TRUE(peerGone(fd));
    // A send to a closed peer fails without raising SIGPIPE.
    EXPECT_FALSE(sendHello(fd, h, fds));
    for (int f : fds) close(f);
    close(fd);
    close(l);
}

// A listener that never accepts, with its queue full: the connect must fail instead of waiting
// without end on the frame-loop thread.
TEST(EnvLinkSocket, FullListenerDoesNotBlockConnect) {
    testing_support::TempDir dir;
    const std::string path = (dir / "orvelhome-env.sock").string();
    // With backlog 0 Linux still queues one connection, so the first connect may succeed before a
    // later one fails.
    const int l = listenAt(path, 0);
    ASSERT_GE(l, 0);
    // The connections it made, the last entry -1 once one failed.
    std::vector<int> held;
    const bool ended = testing_support::endsWithin(
        [path] {
            // Works on its own copy of the path and returns its list by value, so it uses none of
            // the test's locals.
            std::vector<int> fds;
            // Bounded, so a listener that kept accepting connections would end in the check of the
            // last entry below, not in an endless loop.
            for (int i = 0; i < 16; ++i) {
                int fd = -1;
                uint32_t uid = 0;
                if (connectTo(path, geteuid(), fd, uid) != ConnectResult::Connected) {
                    fds.push_back(-1);
                    break;
                }
                fds.push_back(fd);
            }
            return fds;
        },
        held);
    ASSERT_TRUE(ended) << "connect blocked";
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held.back(), -1) << "every connect went through";
    for (int fd : held)
        if (fd >= 0) close(fd);
    close(l);
}

TEST(EnvLinkSocket, OtherUsersListenerGetsNothing) {
    testing_support::TempDir dir;
    const std::string path = (dir / "orvelhome-env.sock").string();
    const int l = listenAt(path, 4);
    ASSERT_GE(l, 0);
    // Starts at a number that is not -1, so the check below shows that connectTo reset it. This
    // value is not an open descriptor of the test.
    int fd = 5;
    uint32_t uid = 0;
    // Seen from a runtime of another uid, this listener belongs to someone else.
    EXPECT_EQ(connectTo(path, geteuid() + 1, fd, uid), ConnectResult::OtherUser);
    EXPECT_EQ(fd, -1);
    // The reported uid is the listener's real one, not the uid that was asked for.
    EXPECT_EQ(uid, geteuid());
    close(l);
}

TEST(EnvLinkClock, SleepUntilReachesTheTime) {
    // Twenty milliseconds ahead, so the early return for past times is not expected to be taken.
    const uint64_t t = monotonicNs() + 20'000'000;
    sleepUntilNs(t);
    EXPECT_GE(monotonicNs(), t);
    // A time already passed returns without sleeping to it (no wrap to a far future).
    const uint64_t before = monotonicNs();
    bool returned = false;
    EXPECT_TRUE(testing_support::endsWithin(
        [before] {
            // One millisecond in the past. A relative wait computed as target minus now would wrap
            // to a huge unsigned number, and the time limit would catch that.
            sleepUntilNs(before - 1'000'000);
            return true;
        },
        returned));
}
