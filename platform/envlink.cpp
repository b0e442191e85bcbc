/*
 * Connects a runtime process to a compositor over a Unix socket, hands it one hello with five
 * descriptors, and from then on passes frame data through shared memory. A runtime creates the
 * sealed block, connects, sends the hello, then publishes slots and polls the socket for a close.
 * The consumer reads the newest slot and writes back its sampling time and rejected flags. Fields
 * that both processes touch while running go through atomic references, with release stores paired
 * to acquire loads.
 */
#include "platform/envlink.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace envlink {

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;
// About 31 years: a block without a sample then reads as very old, not as just sampled.
constexpr double kNeverSampledSeconds = 1e9;

// Gives atomic access to a plain struct field, so the shared structs keep their fixed layout. The
// field must be aligned for its type, which the offset asserts in the header ensure for a block
// that is itself 8-byte aligned.
template <class T>
std::atomic_ref<T> atomicField(T& field) {
    return std::atomic_ref<T>(field);
}

}  // namespace

std::string socketDir(const char* xdgRuntimeDir, uint32_t euid) {
    if (xdgRuntimeDir && xdgRuntimeDir[0] == '/') return xdgRuntimeDir;
    return "/run/user/" + std::to_string(euid);
}

// Does not check the length; connectTo rejects a path that does not fit.
std::string socketPath(const char* xdgRuntimeDir, uint32_t euid) {
    return socketDir(xdgRuntimeDir, euid) + "/" + kSocketName;
}

// Strictly less, because the terminating zero needs a byte too: with Linux's 108-byte sun_path,
// 107 characters pass and 108 do not.
bool fitsSunPath(const std::string& path) {
    return !path.empty() && path.size() < sizeof(sockaddr_un::sun_path);
}

uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * kNsPerSecond + uint64_t(ts.tv_nsec);
}

// Takes a deadline on the clock monotonicNs reads. For example, 2500000000 becomes 2 s and
// 500000000 ns.
void sleepUntilNs(uint64_t t) {
    if (monotonicNs() >= t) return;
    timespec ts{};
    ts.tv_sec = time_t(t / kNsPerSecond);
    ts.tv_nsec = long(t % kNsPerSecond);
    // The deadline is absolute, so sleeping again after a signal does not lengthen the wait.
    // clock_nanosleep returns the error number itself and leaves errno alone.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

bool SharedBlock::create(std::string& error) {
    // Drops an earlier block first, so a second create leaks neither its descriptor nor its
    // mapping.
    close();
    // Without MFD_ALLOW_SEALING the memfd starts out sealed against seals, and the F_ADD_SEALS
    // below would fail.
    fd = memfd_create(kBlockName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        error = std::string("memfd_create: ") + std::strerror(errno);
        return false;
    }
    // Must come before the seals: the memfd starts at zero bytes, and F_SEAL_GROW would refuse
    // this resize. In the failure branches the message is built before close(), which could change
    // errno.
    if (ftruncate(fd, off_t(kBlockBytes)) != 0) {
        error = std::string("ftruncate: ") + std::strerror(errno);
        close();
        return false;
    }
    // The compositor gets this descriptor: a shrink would turn our stores into SIGBUS.
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        error = std::string("sealing the block: ") + std::strerror(errno);
        close();
        return false;
    }
    void* p = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        error = std::string("mmap: ") + std::strerror(errno);
        close();
        return false;
    }
    block = static_cast<EnvExportBlock*>(p);
    initBlock(*block);
    return true;
}

// Resets both members, so a repeated call, or the destructor after an explicit close, does
// nothing.
void SharedBlock::close() {
    if (block) munmap(block, kBlockBytes);
    block = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void initBlock(EnvExportBlock& b) {
    std::memset(&b, 0, sizeof b);
    b.magic = kMagic;
    b.version = kVersion;
    // Zero is a valid slot index, so the cleared field must be overwritten or readLatest would
    // return slot 0 before anything was published.
    b.latestSlot = kNoSlot;
    b.fade = kFadeShown;
    atomicField(b.visible).store(0, std::memory_order_release);
}

EnvExportHello makeHello(uint32_t width, uint32_t height, uint32_t memoryTypeIndex,
                         const uint64_t memorySizes[kSlots], const uint8_t deviceUuid[16],
                         uint32_t generation, uint32_t usage, uint32_t createFlags) {
    // Value-initialised so that the reserved field goes out as zero.
    EnvExportHello h{};
    h.magic = kMagic;
    h.version = kVersion;
    h.width = width;
    h.height = height;
    h.layers = kLayers;
    h.format = kFormatSrgb;
    h.memoryTypeIndex = memoryTypeIndex;
    h.one = 1;
    for (uint32_t i = 0; i < kSlots; ++i) h.memorySizes[i] = memorySizes[i];
    std::memcpy(h.deviceUuid, deviceUuid, sizeof h.deviceUuid);
    h.generation = generation;
    h.usage = usage;
    h.createFlags = createFlags;
    return h;
}

ConnectResult connectTo(const std::string& path, uint32_t euid, int& fd, uint32_t& peerUid) {
    // Set before the first check, so callers see -1 on each path except Connected.
    fd = -1;
    if (!fitsSunPath(path)) return ConnectResult::Failed;
    // Non-blocking: a listener whose queue is full must not hold the frame loop.
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return ConnectResult::Failed;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // On a non-blocking Unix socket a full queue gives EAGAIN at once, which is treated like a
    // missing listener.
    if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return ConnectResult::Failed;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        ::close(s);
        return ConnectResult::Failed;
    }
    // Checked before the socket reaches the caller, so no descriptors can be sent to another
    // user's process. peerUid is written only here.
    if (uint32_t(cred.uid) != euid) {
        peerUid = uint32_t(cred.uid);
        ::close(s);
        return ConnectResult::OtherUser;
    }
    fd = s;
    return ConnectResult::Connected;
}

bool sendHello(int fd, const EnvExportHello& hello, const int fds[kHelloFds]) {
    iovec iov{const_cast<EnvExportHello*>(&hello), sizeof hello};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kHelloFds)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // cmsg_len counts the header and the five ints without tail padding, while the buffer size
    // from CMSG_SPACE includes it.
    c->cmsg_len = CMSG_LEN(sizeof(int) * kHelloFds);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * kHelloFds);
    ssize_t n;
    do {
        n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // A short send counts as failure too; the remainder is not sent later.
    return n == ssize_t(kHelloBytes);
}

// Takes one byte per call, so a close behind unread bytes is reported only after later calls have
// drained them. An empty queue (EAGAIN) means the peer is still there.
bool peerGone(int fd) {
    char byte;
    ssize_t n;
    do {
        n = recv(fd, &byte, 1, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return false;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK;
}

void publishSlot(EnvExportBlock& b, uint32_t slot, uint64_t sequence, uint32_t generation,
                 const float matrices[2][16], const float positions[2][3], uint64_t nowNs) {
    // The index wraps, so slot 6 lands in slot 2; latestSlot below stores the same wrapped value.
    EnvExportSlot& s = b.slots[slot % kSlots];
    atomicField(s.sequence).store(sequence, std::memory_order_relaxed);
    s.generation = generation;
    // Sized by the destination, because the array parameter is really a pointer and its sizeof
    // would not cover both matrices.
    std::memcpy(s.clipFromTracking, matrices, sizeof s.clipFromTracking);
    for (int e = 0; e < 2; ++e) {
        for (int k = 0; k < 3; ++k) s.eyePositions[e][k] = positions[e][k];
        s.eyePositions[e][3] = 1.0f;
    }
    atomicField(b.sequence).store(sequence, std::memory_order_release);
    // Stored after the slot's fields, so a reader that acquires this index also sees what was
    // written to the slot before it.
    atomicField(b.latestSlot).store(slot % kSlots, std::memory_order_release);
    atomicField(b.publishNs).store(nowNs, std::memory_order_release);
}

double sinceSampled(const EnvExportBlock& b, uint64_t nowNs) {
    const uint64_t sampled =
        atomicField(const_cast<uint64_t&>(b.sampledNs)).load(std::memory_order_acquire);
    if (sampled == 0) return kNeverSampledSeconds;
    // Subtracts the smaller from the larger, since the unsigned difference would wrap when the
    // sample is later than nowNs. A sample at 4 s gives 1.5 at 5.5 s and -1.5 at 2.5 s.
    return nowNs >= sampled ? double(nowNs - sampled) / double(kNsPerSecond)
                            : -double(sampled - nowNs) / double(kNsPerSecond);
}

uint32_t loadRejected(const EnvExportBlock& b) {
    return atomicField(const_cast<uint32_t&>(b.rejectedFlags)).load(std::memory_order_acquire);
}

void storeVisible(EnvExportBlock& b, bool visible) {
    atomicField(b.visible).store(visible ? 1u : 0u, std::memory_order_release);
}

void storeFade(EnvExportBlock& b, uint32_t fade) {
    atomicField(b.fade).store(fade, std::memory_order_release);
}

// Starts over from latestSlot when the slot's sequence changed during the copy, so a retry can
// pick a newer slot. There is no retry limit.
bool readLatest(const EnvExportBlock& b, uint32_t& slot, EnvExportSlot& out) {
    auto& block = const_cast<EnvExportBlock&>(b);
    for (;;) {
        slot = atomicField(block.latestSlot).load(std::memory_order_acquire);
        if (slot >= kSlots) return false;
        EnvExportSlot& s = block.slots[slot];
        const uint64_t s1 = atomicField(s.sequence).load(std::memory_order_acquire);
        std::memcpy(&out, &s, sizeof out);
        std::atomic_thread_fence(std::memory_order_acquire);
        const uint64_t s2 = atomicField(s.sequence).load(std::memory_order_relaxed);
        if (s1 == s2) {
            // Replaces the sequence copied by the plain memcpy with the one loaded atomically.
            out.sequence = s1;
            return true;
        }
    }
}

void storeSampled(EnvExportBlock& b, uint64_t ns) {
    atomicField(b.sampledNs).store(ns, std::memory_order_release);
}

void storeRejected(EnvExportBlock& b, uint32_t flags) {
    atomicField(b.rejectedFlags).store(flags, std::memory_order_release);
}

}  // namespace envlink
