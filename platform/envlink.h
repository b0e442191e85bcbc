// The compositor link's wire side, shared by the runtime and the test compositor: the 96-byte
// hello, the 768-byte shared block with its four frame slots, the socket path rules, the
// non-blocking connect with its peer check, the hello's send and the publish/consume order.
//
// Everything is little-endian; the u64 fields are 8-byte aligned so they are lock-free atomics
// in memory shared with another process.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

namespace envlink {

static_assert(std::endian::native == std::endian::little, "the link's layouts are little-endian");

constexpr uint32_t kMagic = 0x4F484556;  // the bytes "VEHO"
constexpr uint32_t kVersion = 5;
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
constexpr uint32_t kSlots = 4;
constexpr uint32_t kLayers = 2;
constexpr uint32_t kFormatSrgb = 43;  // VK_FORMAT_R8G8B8A8_SRGB
constexpr uint32_t kFadeShown = 1000;
constexpr uint32_t kSubsampledFlag = 0x4000;  // VK_IMAGE_CREATE_SUBSAMPLED_BIT_EXT
constexpr uint32_t kHelloFds = 5;             // four image memories, then the block
constexpr const char* kSocketName = "orvelhome-env.sock";
constexpr const char* kBlockName = "orvelhome-env";

struct EnvExportSlot {
    uint64_t sequence;
    uint32_t generation;
    float clipFromTracking[2][16];  // left, right: projection x view, column-major
    float eyePositions[2][4];       // tracking space, w = 1
    uint32_t reserved;
};
static_assert(sizeof(EnvExportSlot) == 176);
static_assert(offsetof(EnvExportSlot, sequence) == 0);
static_assert(offsetof(EnvExportSlot, generation) == 8);
static_assert(offsetof(EnvExportSlot, clipFromTracking) == 12);
static_assert(offsetof(EnvExportSlot, eyePositions) == 140);
static_assert(offsetof(EnvExportSlot, reserved) == 172);

struct EnvExportBlock {
    uint32_t magic;
    uint32_t version;
    uint32_t latestSlot;
    uint32_t reserved0;
    uint64_t sequence;
    uint64_t publishNs;
    uint64_t sampledNs;  // written by the compositor
    uint32_t fade;
    uint32_t visible;
    uint64_t reserved1;
    EnvExportSlot slots[kSlots];
    uint32_t rejectedFlags;  // written by the compositor
    uint32_t reserved2;
};
constexpr size_t kBlockBytes = 768;
static_assert(sizeof(EnvExportBlock) == kBlockBytes);
static_assert(offsetof(EnvExportBlock, magic) == 0);
static_assert(offsetof(EnvExportBlock, version) == 4);
static_assert(offsetof(EnvExportBlock, latestSlot) == 8);
static_assert(offsetof(EnvExportBlock, reserved0) == 12);
static_assert(offsetof(EnvExportBlock, sequence) == 16);
static_assert(offsetof(EnvExportBlock, publishNs) == 24);
static_assert(offsetof(EnvExportBlock, sampledNs) == 32);
static_assert(offsetof(EnvExportBlock, fade) == 40);
static_assert(offsetof(EnvExportBlock, visible) == 44);
static_assert(offsetof(EnvExportBlock, reserved1) == 48);
static_assert(offsetof(EnvExportBlock, slots) == 56);
static_assert(offsetof(EnvExportBlock, rejectedFlags) == 760);
static_assert(offsetof(EnvExportBlock, reserved2) == 764);

struct EnvExportHello {
    uint32_t magic;
    uint32_t version;
    uint32_t width;
    uint32_t height;
    uint32_t layers;
    uint32_t format;
    uint32_t memoryTypeIndex;
    uint32_t one;
    uint64_t memorySizes[kSlots];
    uint8_t deviceUuid[16];
    uint32_t generation;
    uint32_t usage;
    uint32_t createFlags;
    uint32_t reserved;
};
constexpr size_t kHelloBytes = 96;
static_assert(sizeof(EnvExportHello) == kHelloBytes);
static_assert(offsetof(EnvExportHello, width) == 8);
static_assert(offsetof(EnvExportHello, layers) == 16);
static_assert(offsetof(EnvExportHello, memoryTypeIndex) == 24);
static_assert(offsetof(EnvExportHello, one) == 28);
static_assert(offsetof(EnvExportHello, memorySizes) == 32);
static_assert(offsetof(EnvExportHello, deviceUuid) == 64);
static_assert(offsetof(EnvExportHello, generation) == 80);
static_assert(offsetof(EnvExportHello, usage) == 84);
static_assert(offsetof(EnvExportHello, createFlags) == 88);
static_assert(offsetof(EnvExportHello, reserved) == 92);

// The socket's folder: `xdgRuntimeDir` when it is an absolute path, else "/run/user/<euid>"
// (unset, empty and relative values all count as unset).
std::string socketDir(const char* xdgRuntimeDir, uint32_t euid);
// The folder's "orvelhome-env.sock".
std::string socketPath(const char* xdgRuntimeDir, uint32_t euid);
// True when `path` and its terminating zero fit sun_path; a longer path is never cut.
bool fitsSunPath(const std::string& path);

// CLOCK_MONOTONIC now in ns.
uint64_t monotonicNs();
// Sleeps until CLOCK_MONOTONIC reaches `t` (absolute), through interruptions; returns at once
// when `t` has passed.
void sleepUntilNs(uint64_t t);

// The memfd-backed block of one runtime process. `create` makes the 768-byte memfd, seals its
// size (the peer holds the descriptor and could otherwise shrink it under our mapping), maps it
// shared read-write and writes the header; false with `error` set, nothing left open.
struct SharedBlock {
    int fd = -1;
    EnvExportBlock* block = nullptr;
    bool create(std::string& error);
    void close();
    ~SharedBlock() { close(); }
};
// Zeros, magic, version, no slot, fade 1000, then visible 0 with release.
void initBlock(EnvExportBlock& b);

// The hello of one image set.
EnvExportHello makeHello(uint32_t width, uint32_t height, uint32_t memoryTypeIndex,
                         const uint64_t memorySizes[kSlots], const uint8_t deviceUuid[16],
                         uint32_t generation, uint32_t usage, uint32_t createFlags);

enum class ConnectResult { Connected, Failed, OtherUser };
// A non-blocking AF_UNIX stream socket connected to `path` (a connect that would block is a
// failure), whose peer's uid (SO_PEERCRED) is `euid`. Connected: `fd` is the open socket.
// OtherUser: the socket is closed and `peerUid` holds the listener's uid. Failed: closed.
ConnectResult connectTo(const std::string& path, uint32_t euid, int& fd, uint32_t& peerUid);
// One sendmsg of the hello with the five descriptors as one SCM_RIGHTS message, never blocking
// and never raising SIGPIPE; true only when all 96 bytes went out.
bool sendHello(int fd, const EnvExportHello& hello, const int fds[kHelloFds]);
// The per-frame probe: reads (and ignores) at most one byte; true when the peer closed the
// connection or the socket failed.
bool peerGone(int fd);

// Publishes slot `slot`: plain stores of the slot, then release stores of the block's
// sequence, latest slot and publish time, in that order. `positions` are xyz (w becomes 1).
void publishSlot(EnvExportBlock& b, uint32_t slot, uint64_t sequence, uint32_t generation,
                 const float matrices[2][16], const float positions[2][3], uint64_t nowNs);
// Seconds since the compositor last sampled (acquire load); 1e9 when it never did.
double sinceSampled(const EnvExportBlock& b, uint64_t nowNs);
uint32_t loadRejected(const EnvExportBlock& b);
void storeVisible(EnvExportBlock& b, bool visible);
void storeFade(EnvExportBlock& b, uint32_t fade);

// The consumer's side: copies the newest slot untorn (sequence read before and after an
// acquire fence). False when nothing was published yet or `latest` is out of range.
bool readLatest(const EnvExportBlock& b, uint32_t& slot, EnvExportSlot& out);
void storeSampled(EnvExportBlock& b, uint64_t ns);
void storeRejected(EnvExportBlock& b, uint32_t flags);

}  // namespace envlink
