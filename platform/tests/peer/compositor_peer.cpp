// compositor-peer: a bounded stand-in for the headset compositor. It listens on the link's
// socket, checks every hello, descriptor and published frame the runtime sends, samples the
// block at a fixed rate and writes a JSON report. Exit 0 when every check passed, 1 otherwise,
// 2 on a usage error.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/envlink.h"
#include "platform/tests/peer/peer_import.h"

namespace {

using namespace envlink;

constexpr double kNs = 1e9;
constexpr double kMaxSeconds = 300;
// Counted from the accept, and checked twice: when the hello arrives, and in the main loop while
// none has.
constexpr double kHelloWithinSeconds = 2;
// Once a connection has closed, the run ends early if no other replaces it for longer than this.
constexpr double kNoReconnectSeconds = 5;
// A fall of the fade counts against the ramp only within this time of the first sample.
constexpr double kFadeRampSeconds = 0.3;
constexpr uint32_t kMinSide = 256;
constexpr uint32_t kSideStep = 8;
// A hello's usage must equal one of these two values exactly; it is not tested as a mask.
constexpr uint32_t kUsageDirect = 23;
constexpr uint32_t kUsageCopy = 7;

// Times are seconds from the start of the main loop, apart from phaseMs (milliseconds) and
// connectTimeout, which is a limit on that same clock. A negative time or uid means the option was
// not given.
struct Options {
    std::string dir;
    double seconds = 30;
    double connectTimeout = 15;
    double sampleHz = 90;
    double phaseMs = 0;
    // A half-open window: with 5-8 the peer stops writing its sample times at t = 5 and writes
    // them again from t = 8. It keeps reading frames throughout.
    double silentFrom = -1, silentTo = -1;
    double disconnectAt = -1;
    uint32_t rejectFlags = 0;
    double rejectAt = -1;
    bool garbage = false;
    bool noAnswer = false;  // accept, then read nothing and never sample
    bool expectNoHello = false;
    bool import = false;
    long asUid = -1;
    std::string report;
};

// What is kept of each hello for the report and for comparison with the next one. fdKinds joins
// the kinds of its descriptors with commas, in the order received.
struct Hello {
    EnvExportHello h{};
    std::string fdKinds;
    int pid = 0;
};

// Everything one run gathers. It outlives single connections, so that a reconnection can be
// compared with what came before; only acceptAt, helloSeen and connPid start afresh with each
// accept.
struct State {
    std::vector<std::string> failures;
    int connections = 0;
    std::vector<Hello> hellos;
    int conn = -1;
    int connPid = 0;
    double acceptAt = -1;
    bool helloSeen = false;
    // Set by closeConn alone. It stays -1 when a new connection merely takes the place of an open
    // one.
    double lastCloseAt = -1;
    // A mapping owned by this struct. It survives the close of the connection, so sampling goes on
    // until the next hello brings a block or the run ends.
    EnvExportBlock* block = nullptr;
    ino_t blockInode = 0;  // which memfd the block is
    uint32_t generation = 0, previousGeneration = 0;
    uint64_t frames = 0, firstSeq = 0, lastSeq = 0, overruns = 0, staleSamples = 0;
    uint64_t lastPublishNs = 0;
    // All in milliseconds. The two interval lists are per published frame, split by whether the
    // sample fell in the silent window; leads are the ages of new frames when sampled.
    std::vector<double> intervals, silentIntervals, leads;
    // The widening of the left eye's projection in each new frame: 1 / the length of the
    // first row of its clip-from-tracking matrix (the view is rigid and, with the default
    // symmetric tangents, that row is the horizontal scale times a unit row).
    std::vector<double> widens;
    uint64_t samplesWritten = 0;
    bool fadeSeen = false;
    uint32_t fadeFirst = 0, fadeMin = 0, fadeMax = 0, fadeLast = 0;
    double fadeStartAt = -1;
    bool fadeMonotonic = true;
    uint32_t fadePrev = 0;
    int visibleFirst = -1, visibleLast = -1, visibleChanges = 0;
    bool rejectWritten = false;
    // Whether the rejected bits were among the create flags of the latest hello when the rejection
    // was written. If not, a further hello on that connection is a failure.
    bool rejectHits = false;
    bool garbageSent = false;
    peer::Importer importer;
    bool imported = false;
    bool uuidMatch = false;
    uint64_t importChecks = 0;
    struct Checked {
        uint64_t sequence;
        peer::LayerCheck layers[2];
    };
    std::vector<Checked> checked;  // the first few, for the report
};

constexpr uint64_t kCheckEvery = 5;   // imported frames read back: one in this many
constexpr size_t kReportedChecks = 8;

// Records each text once, so a check that fails at every sample gives one line in the report. A
// failure never stops the run; it only decides the exit code.
void fail(State& s, const std::string& what) {
    if (std::find(s.failures.begin(), s.failures.end(), what) == s.failures.end())
        s.failures.push_back(what);
}

// Takes a copy because it sorts. The index is q times the count, cut to a whole number and held to
// the last element: of 10 values, 0.5 picks index 5 and 0.95 picks index 9. An empty list gives 0.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// readlink adds no terminator, so the string is built from the length it returns. A failed read
// gives an empty string.
std::string fdLink(int fd) {
    char buf[256] = {};
    const std::string p = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Must run before s.block is given another mapping, or the old one would stay mapped. A null block
// is fine.
void dropBlock(State& s) {
    if (s.block) munmap(s.block, kBlockBytes);
    s.block = nullptr;
}

// Starts the clock for the wait for a reconnection. The block is left mapped on purpose of the
// callers' flow: main goes on sampling it.
void closeConn(State& s, double now) {
    if (s.conn >= 0) close(s.conn);
    s.conn = -1;
    s.lastCloseAt = now;
}

// Reads one hello with its descriptors; false when the connection closed.
bool readHello(State& s, const Options& o, double now) {
    EnvExportHello h{};
    iovec iov{&h, sizeof h};
    // Room for four descriptors more than a hello should carry, so that a few too many are
    // received and counted instead of cut off. The alignment is needed because the kernel's
    // headers are read in place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kHelloFds + 4))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // One receive is taken as one whole hello, although the socket is a stream: a short read fails
    // the size check below and is not completed by a second read.
    const ssize_t n = recvmsg(s.conn, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    // Nothing to read yet is not a close, so the connection stays. End of stream and every other
    // error return false, and the caller then closes.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    std::vector<int> fds;
    int messages = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        ++messages;
        // The length includes the header, which is taken off first: with a 16-byte header, a
        // cmsg_len of 36 leaves 20 bytes, or 5 descriptors.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
        }
    }
    Hello rec;
    rec.h = h;
    rec.pid = s.connPid;
    // The checks do not return early, so one bad hello can report several failures and its
    // descriptors are still dealt with below.
    if (n != ssize_t(kHelloBytes)) fail(s, "hello is not 96 bytes");
    if (msg.msg_flags & MSG_CTRUNC) fail(s, "hello control data truncated");
    if (messages != 1 || fds.size() != kHelloFds) fail(s, "hello does not carry exactly 5 descriptors");
    if (now - s.acceptAt > kHelloWithinSeconds && !s.helloSeen) fail(s, "hello later than 2 s");
    if (h.magic != kMagic || h.version != kVersion) fail(s, "hello magic or version");
    if (h.layers != kLayers || h.format != kFormatSrgb || h.one != 1 || h.reserved != 0)
        fail(s, "hello layers, format, one or reserved");
    if (h.width < kMinSide || h.height < kMinSide || h.width % kSideStep || h.height % kSideStep)
        fail(s, "hello eye size");
    for (uint64_t m : h.memorySizes)
        if (m == 0) fail(s, "hello memory size 0");
    if (h.usage != kUsageDirect && h.usage != kUsageCopy) fail(s, "hello usage");
    if (h.createFlags != 0 && h.createFlags != kSubsampledFlag) fail(s, "hello create flags");
    // Generations: +1 on the same connection, unchanged on a reconnection of the same process.
    if (s.helloSeen) {
        // After generation 4, the next hello on the same connection must say 5; another 4 or a 6
        // fails.
        if (h.generation != s.generation + 1) fail(s, "new hello on a connection is not generation + 1");
    } else if (!s.hellos.empty() && s.hellos.back().pid == s.connPid) {
        // Reached only when the pid is that of the last hello. A runtime with another pid may
        // start at any generation.
        if (h.generation != s.generation) fail(s, "reconnection changed the generation");
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        struct stat st {};
        fstat(fds[i], &st);
        const std::string link = fdLink(fds[i]);
        // "/memfd:NAME (deleted)" for a memfd; a driver's memory shows its own kind.
        std::string kind = link.rfind("/memfd:", 0) == 0 ? link.substr(1) : link;
        // Cuts at the first space, so "memfd:orvelhome-env (deleted)" becomes
        // "memfd:orvelhome-env", the form compared below.
        kind = kind.substr(0, kind.find(' '));
        rec.fdKinds += (i ? "," : "") + kind;
        // The block is the last descriptor; those before it are the image memories, one for each
        // slot.
        if (i + 1 == kHelloFds) {
            if (st.st_size != off_t(kBlockBytes) || kind != "memfd:orvelhome-env")
                fail(s, "descriptor 5 is not the 768-byte orvelhome-env memfd");
            // Shared and writable, because the peer stores its sample times and rejected flags
            // here for the runtime to read. The mapping stays valid after the descriptor is closed
            // below.
            void* p = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fds[i], 0);
            if (p == MAP_FAILED) {
                fail(s, "block cannot be mapped");
            } else {
                dropBlock(s);
                s.block = static_cast<EnvExportBlock*>(p);
                // A block of its own (a restarted runtime) numbers its frames from 1 again.
                if (st.st_ino != s.blockInode) s.lastSeq = 0;
                s.blockInode = st.st_ino;
                if (s.block->magic != kMagic || s.block->version != kVersion)
                    fail(s, "block magic or version");
                // kNoSlot is legal here: no frame has been published yet.
                const uint32_t l = s.block->latestSlot;
                if (l != kNoSlot && l >= kSlots) fail(s, "block latest slot out of range");
                // A shrink of the block must be refused (it is sealed).
                if (ftruncate(fds[i], 0) == 0) fail(s, "the block could be shrunk");
            }
        }
        // Image memories go to the importer, which owns them from here.
        if (!(o.import && i < kSlots && fds.size() == kHelloFds)) close(fds[i]);
    }
    // The set is imported only when the descriptor count is exact, since fds is then indexed by
    // slot. importSet runs only if open succeeded.
    if (o.import && fds.size() == kHelloFds) {
        std::string error;
        s.imported = s.importer.open(h.deviceUuid, error) && s.importer.importSet(h, fds.data(), error);
        s.uuidMatch = s.uuidMatch || error != "no device with the hello's UUID";
        if (!s.imported) {
            fail(s, "import: " + error);
            // After these errors the image descriptors are closed here; after any other they are
            // left to the importer. The errors are told apart by their text, so these strings must
            // stay the same as the importer's.
            if (error == "no device with the hello's UUID" || error == "no Vulkan instance" ||
                error == "no Vulkan device")
                for (uint32_t i = 0; i < kSlots; ++i) close(fds[i]);
        }
    }
    if (s.helloSeen && s.rejectWritten && !s.rejectHits)
        fail(s, "an unused rejected bit brought a new hello");
    // Frames made before this hello may still be in the slots, so sample accepts this generation
    // too. On the first hello of a connection there is no earlier one to allow, and both are
    // equal.
    s.previousGeneration = s.helloSeen ? s.generation : h.generation;
    s.generation = h.generation;
    s.helloSeen = true;
    // Added only now, because the checks above need hellos.back() to be the previous hello.
    s.hellos.push_back(rec);
    return true;
}

// Takes one sample as the compositor would: reads fade, visibility and the latest slot, checks a
// frame it has not seen before, then writes back the sample time. The block must be mapped; t is
// in seconds from the start of the run.
void sample(State& s, const Options& o, double t) {
    EnvExportBlock& b = *s.block;
    // The runtime changes these fields from another process while they are read, hence the atomic
    // loads.
    const uint32_t fade = std::atomic_ref<uint32_t>(b.fade).load(std::memory_order_acquire);
    const int visible = int(std::atomic_ref<uint32_t>(b.visible).load(std::memory_order_acquire));
    if (!s.fadeSeen) {
        s.fadeSeen = true;
        s.fadeFirst = s.fadeMin = s.fadeMax = s.fadePrev = fade;
        s.fadeStartAt = t;
    }
    s.fadeMin = std::min(s.fadeMin, fade);
    s.fadeMax = std::max(s.fadeMax, fade);
    if (t - s.fadeStartAt <= kFadeRampSeconds && fade < s.fadePrev) s.fadeMonotonic = false;
    s.fadePrev = s.fadeLast = fade;
    // -1 means not sampled yet, so the first value is not counted as a change: 0, 0, 1, 0 gives
    // first 0, last 0 and two changes.
    if (s.visibleFirst < 0) s.visibleFirst = visible;
    if (s.visibleLast >= 0 && visible != s.visibleLast) ++s.visibleChanges;
    s.visibleLast = visible;

    // Taken before the block is read, so a frame published in between can be newer than this time.
    const uint64_t now = monotonicNs();
    uint32_t slot = 0;
    EnvExportSlot copy{};
    if (readLatest(b, slot, copy)) {
        // Read after the slot was copied, so the block may already have moved on to a later frame.
        // That is why only a block sequence behind the slot's is a failure.
        const uint64_t blockSeq = std::atomic_ref<uint64_t>(b.sequence).load(std::memory_order_acquire);
        const uint64_t publishNs = std::atomic_ref<uint64_t>(b.publishNs).load(std::memory_order_acquire);
        if (blockSeq < copy.sequence) fail(s, "block sequence behind the slot's");
        if (copy.generation != s.generation && copy.generation != s.previousGeneration)
            fail(s, "slot generation matches no recent hello");
        if (copy.sequence != s.lastSeq) {
            // lastSeq is set to 0 when a different memfd arrives, so a restarted runtime counting
            // from 1 does not fail here.
            if (copy.sequence < s.lastSeq) fail(s, "sequence went down");
            // Frames go round the slots in order, counting from 1: with four slots, sequence 1 is
            // in slot 0, 4 in slot 3 and 6 in slot 1.
            if (slot != uint32_t((copy.sequence - 1) % kSlots)) fail(s, "latest slot out of step with the sequence");
            for (int e = 0; e < 2; ++e) {
                if (copy.eyePositions[e][3] != 1.0f) fail(s, "eye position w is not 1");
                for (float v : copy.clipFromTracking[e])
                    if (!std::isfinite(v)) fail(s, "matrix element not finite");
            }
            if (publishNs < s.lastPublishNs) fail(s, "publishNs went down");
            // The first frame, and the first one in a new block, have no predecessor to measure
            // from.
            if (s.frames > 0 && s.lastSeq > 0 && copy.sequence > s.lastSeq) {
                // Divided by the sequence step, so frames the sampler missed do not look like a
                // slow publisher: 33 ms over three sequences counts as 11 ms.
                const double gap = double(publishNs - s.lastPublishNs) / 1e6 /
                                   double(copy.sequence - s.lastSeq);
                const bool silent = o.silentFrom >= 0 && t >= o.silentFrom && t < o.silentTo;
                (silent ? s.silentIntervals : s.intervals).push_back(gap);
            }
            if (s.frames == 0) s.firstSeq = copy.sequence;
            // The matrix is stored by columns, so its first row is at elements 0, 4 and 8. A zero
            // row is skipped to avoid dividing by it.
            const float* m = copy.clipFromTracking[0];
            const double row = std::sqrt(double(m[0]) * m[0] + double(m[4]) * m[4] + double(m[8]) * m[8]);
            if (row > 0) s.widens.push_back(1.0 / row);
            ++s.frames;
            s.lastSeq = copy.sequence;
            s.lastPublishNs = publishNs;
            // The unsigned difference wraps when the frame is newer than now; the signed cast
            // turns that into a small negative lead.
            s.leads.push_back(double(int64_t(now - publishNs)) / 1e6);
            // The importer holds the images of the latest hello, so a frame of the previous
            // generation cannot be read back. As frames was just raised, the 1st, 6th, 11th and so
            // on are chosen.
            if (o.import && s.imported && copy.generation == s.generation &&
                s.frames % kCheckEvery == 1) {
                State::Checked c{copy.sequence, {}};
                std::string error;
                // The sequence is loaded again after the pixels are read. If it changed, the
                // layers are not judged, as they may mix two frames.
                if (!s.importer.read(slot, c.layers, error)) {
                    fail(s, "import: " + error);
                } else if (std::atomic_ref<uint64_t>(b.slots[slot].sequence)
                               .load(std::memory_order_acquire) != copy.sequence) {
                    ++s.overruns;  // rewritten while read: the pixels are not this frame's
                } else {
                    ++s.importChecks;
                    for (const peer::LayerCheck& l : c.layers) {
                        if (l.allZero) fail(s, "an imported layer is all zero");
                        if (visible == 1 && !l.alphaOpaque) fail(s, "alpha is not 255 while visible");
                    }
                    if (s.checked.size() < kReportedChecks) s.checked.push_back(c);
                }
            }
            // The slot must stay as it was while we would read its image.
            uint32_t again = 0;
            EnvExportSlot check{};
            // A new sequence in the same slot means the ring has come round: with four slots,
            // frame 2 replaced by frame 6 in slot 1.
            if (readLatest(b, again, check) && again == slot && check.sequence != copy.sequence &&
                b.slots[slot].sequence != copy.sequence)
                ++s.overruns;
        } else {
            // The latest frame was already counted, as happens when sampling runs faster than
            // publishing.
            ++s.staleSamples;
        }
    }
    const bool silent = o.silentFrom >= 0 && t >= o.silentFrom && t < o.silentTo;
    // In the silent window only this store is left out, so the effect of a quiet compositor on the
    // publish intervals can still be measured.
    if (!silent) {
        storeSampled(b, now);
        ++s.samplesWritten;
    }
}

// An empty list prints as zeros with count 0, which tells it apart from measured zeros.
std::string jsonList(const std::vector<double>& v) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "{\"count\": %zu, \"p50\": %.3f, \"p95\": %.3f, \"max\": %.3f}",
                  v.size(), percentile(v, 0.5), percentile(v, 0.95),
                  v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
    return buf;
}

// Escapes quotes and backslashes only, so texts given to it must hold no control characters.
std::string escape(const std::string& t) {
    std::string o;
    for (char c : t) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o;
}

// Builds the JSON by hand and reads only what State has copied, so it can run after the block is
// unmapped. Without a report path it goes to standard output.
void writeReport(const State& s, const Options& o) {
    std::string r = "{\n";
    r += "  \"connections\": " + std::to_string(s.connections) + ",\n  \"hellos\": [";
    for (size_t i = 0; i < s.hellos.size(); ++i) {
        const EnvExportHello& h = s.hellos[i].h;
        char buf[512];
        std::snprintf(buf, sizeof buf,
                      "%s\n    {\"width\": %u, \"height\": %u, \"layers\": %u, \"format\": %u, "
                      "\"memoryTypeIndex\": %u, \"generation\": %u, \"usage\": %u, "
                      "\"createFlags\": %u, \"memorySizes\": [%llu, %llu, %llu, %llu], "
                      "\"descriptors\": \"%s\"}",
                      i ? "," : "", h.width, h.height, h.layers, h.format, h.memoryTypeIndex,
                      h.generation, h.usage, h.createFlags, (unsigned long long)h.memorySizes[0],
                      (unsigned long long)h.memorySizes[1], (unsigned long long)h.memorySizes[2],
                      (unsigned long long)h.memorySizes[3], escape(s.hellos[i].fdKinds).c_str());
        r += buf;
    }
    r += "],\n";
    r += "  \"frames\": {\"count\": " + std::to_string(s.frames) + ", \"first\": " +
         std::to_string(s.firstSeq) + ", \"last\": " + std::to_string(s.lastSeq) +
         ", \"overruns\": " + std::to_string(s.overruns) + "},\n";
    char buf[256];
    r += "  \"publishIntervalsMs\": " + jsonList(s.intervals) + ",\n";
    r += "  \"silentIntervalsMs\": " + jsonList(s.silentIntervals) + ",\n";
    r += "  \"leadMs\": " + jsonList(s.leads) + ",\n";
    // Each value tests for an empty list first, since front, back and the dereferenced minimum and
    // maximum need at least one element.
    std::snprintf(buf, sizeof buf,
                  "  \"widen\": {\"first\": %.4f, \"min\": %.4f, \"max\": %.4f, \"last\": %.4f},\n",
                  s.widens.empty() ? 0.0 : s.widens.front(),
                  s.widens.empty() ? 0.0 : *std::min_element(s.widens.begin(), s.widens.end()),
                  s.widens.empty() ? 0.0 : *std::max_element(s.widens.begin(), s.widens.end()),
                  s.widens.empty() ? 0.0 : s.widens.back());
    r += buf;
    r += "  \"samplesWithoutNewFrame\": " + std::to_string(s.staleSamples) + ",\n";
    std::snprintf(buf, sizeof buf,
                  "  \"fade\": {\"first\": %u, \"min\": %u, \"max\": %u, \"last\": %u, "
                  "\"risingFirst300ms\": %s},\n",
                  s.fadeFirst, s.fadeMin, s.fadeMax, s.fadeLast, s.fadeMonotonic ? "true" : "false");
    r += buf;
    // All of these keep their starting values, -1, -1 and 0, when no sample was taken.
    std::snprintf(buf, sizeof buf, "  \"visible\": {\"first\": %d, \"last\": %d, \"changes\": %d},\n",
                  s.visibleFirst, s.visibleLast, s.visibleChanges);
    r += buf;
    r += "  \"imported\": {\"uuidMatch\": " + std::string(s.uuidMatch ? "true" : "false") +
         ", \"checks\": " + std::to_string(s.importChecks) + ", \"frames\": [";
    for (size_t i = 0; i < s.checked.size(); ++i) {
        const State::Checked& c = s.checked[i];
        char line[400];
        std::snprintf(line, sizeof line,
                      "%s{\"sequence\": %llu, \"layers\": [{\"mean\": [%.1f, %.1f, %.1f, %.1f], "
                      "\"fnv\": \"%016llx\"}, {\"mean\": [%.1f, %.1f, %.1f, %.1f], \"fnv\": "
                      "\"%016llx\"}]}",
                      i ? ", " : "", (unsigned long long)c.sequence, c.layers[0].mean[0],
                      c.layers[0].mean[1], c.layers[0].mean[2], c.layers[0].mean[3],
                      (unsigned long long)c.layers[0].fnv, c.layers[1].mean[0], c.layers[1].mean[1],
                      c.layers[1].mean[2], c.layers[1].mean[3], (unsigned long long)c.layers[1].fnv);
        r += line;
    }
    r += "]},\n";
    r += "  \"samplesWritten\": " + std::to_string(s.samplesWritten) + ",\n  \"failed\": [";
    for (size_t i = 0; i < s.failures.size(); ++i)
        r += std::string(i ? ", " : "") + "\"" + escape(s.failures[i]) + "\"";
    r += "]\n}\n";
    if (o.report.empty()) {
        std::fputs(r.c_str(), stdout);
        return;
    }
    FILE* f = std::fopen(o.report.c_str(), "w");
    if (f) {
        std::fputs(r.c_str(), f);
        std::fclose(f);
    }
}

// Options without a value are tested first. The branch that calls next() then takes the following
// argument for all the rest, so a new option without a value must go above it and one with a value
// below.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--garbage") o.garbage = true;
        else if (a == "--no-answer") o.noAnswer = true;
        else if (a == "--expect-no-hello") o.expectNoHello = true;
        else if (a == "--import") o.import = true;
        else if (!(v = next())) return false;
        else if (a == "--dir") o.dir = v;
        else if (a == "--seconds") o.seconds = std::min(kMaxSeconds, std::atof(v));
        else if (a == "--connect-timeout") o.connectTimeout = std::atof(v);
        else if (a == "--sample-hz") o.sampleHz = std::atof(v);
        else if (a == "--phase-ms") o.phaseMs = std::atof(v);
        else if (a == "--silent") {
            if (std::sscanf(v, "%lf-%lf", &o.silentFrom, &o.silentTo) != 2) return false;
        } else if (a == "--disconnect-at") o.disconnectAt = std::atof(v);
        else if (a == "--reject") {
            unsigned flags = 0;
            // %i takes the base from the prefix, so "0x4@10" and "4@10" both reject flag 4 at 10
            // seconds. It needs an int pointer, hence the cast.
            if (std::sscanf(v, "%i@%lf", reinterpret_cast<int*>(&flags), &o.rejectAt) != 2)
                return false;
            o.rejectFlags = flags;
        } else if (a == "--as-uid") o.asUid = std::atol(v);
        else if (a == "--report") o.report = v;
        else if (a == "--dump") {
            std::fprintf(stderr, "compositor-peer: %s is not available in this build\n", a.c_str());
            return false;
        } else return false;
    }
    // The sample period is a division by sampleHz. atof gives 0 for text that is no number, so
    // that is refused here as well.
    return o.sampleHz > 0 && o.seconds > 0;
}

}  // namespace

// Sets up the listening socket, then runs one loop that accepts, reads hellos, injects the
// requested disturbances and samples, all on one thread with calls that do not block. Failures
// gather in State and are turned into the exit code at the end.
int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: compositor-peer [--dir D] [--seconds N] [--connect-timeout S] "
                     "[--sample-hz F] [--phase-ms P] [--silent A-B] [--disconnect-at T] "
                     "[--reject FLAGS@T] [--garbage] [--no-answer] [--as-uid U] [--expect-no-hello] "
                     "[--report FILE]\n");
        return 2;
    }
    // The default directory and myUid are worked out before any switch of uid, so both belong to
    // the user who started the peer.
    if (o.dir.empty()) o.dir = socketDir(std::getenv("XDG_RUNTIME_DIR"), uint32_t(geteuid()));
    const uint32_t myUid = uint32_t(geteuid());
    if (o.asUid >= 0) {
        if (geteuid() != 0) {
            std::fprintf(stderr, "compositor-peer: --as-uid needs root\n");
            return 2;
        }
        // Only the effective uid changes; the process stays root underneath, which lets it switch
        // back after listen().
        if (seteuid(uid_t(o.asUid)) != 0) {
            std::perror("compositor-peer: seteuid");
            return 2;
        }
    }
    const std::string path = o.dir + "/" + kSocketName;
    // Guards the copy into sun_path below, which includes the terminator.
    if (!fitsSunPath(path)) {
        std::fprintf(stderr, "compositor-peer: socket path too long: %s\n", path.c_str());
        return 2;
    }
    // A socket file left by an earlier run would make bind fail.
    unlink(path.c_str());
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0) {
        std::perror("compositor-peer: listen");
        return 2;
    }
    // The listener's credentials are taken at listen(): the runtime now sees the other uid.
    // Back to our own uid (and dumpable again, which the switch cleared) for the rest of the run.
    if (o.asUid >= 0 && (seteuid(0) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0)) {
        std::perror("compositor-peer: seteuid back");
        return 2;
    }
    State s;
    const uint64_t start = monotonicNs();
    // At 90 Hz this is 11,111,111 ns. The phase only moves the first sample.
    const uint64_t periodNs = uint64_t(kNs / o.sampleHz);
    uint64_t nextSample = start + uint64_t(o.phaseMs * 1e6);
    bool disconnected = false;
    for (;;) {
        const double t = double(monotonicNs() - start) / kNs;
        if (t >= o.seconds) break;
        // With --expect-no-hello, a runtime that never connects is the wanted result, so the run
        // ends without a failure.
        if (s.connections == 0 && t > o.connectTimeout) {
            if (!o.expectNoHello) fail(s, "no connection within the connect time-out");
            break;
        }
        if (s.conn < 0 && s.lastCloseAt >= 0 && t - s.lastCloseAt > kNoReconnectSeconds) break;
        // New connections.
        const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) {
            ucred cred{};
            socklen_t len = sizeof cred;
            getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len);
            if (o.asUid < 0 && uint32_t(cred.uid) != myUid) fail(s, "runtime uid differs from the peer's");
            // The newer connection wins. closeConn is not used, because this is no disconnection
            // to wait after.
            if (s.conn >= 0) close(s.conn);
            s.conn = c;
            s.connPid = cred.pid;
            ++s.connections;
            s.acceptAt = t;
            s.helloSeen = false;
        }
        // With --no-answer the hello stays unread, so no block is ever mapped and nothing is
        // sampled.
        if (s.conn >= 0 && !o.noAnswer) {
            pollfd pf{s.conn, POLLIN, 0};
            // A hang-up also makes poll return a positive count; readHello then finds the end of
            // the stream and the connection is closed.
            if (poll(&pf, 1, 0) > 0) {
                if (!readHello(s, o, t)) closeConn(s, t);
            }
            if (s.conn >= 0 && !s.helloSeen && t - s.acceptAt > kHelloWithinSeconds && !o.expectNoHello)
                fail(s, "no hello within 2 s of accept");
        }
        if (o.expectNoHello && !s.hellos.empty()) fail(s, "a hello came although none was expected");
        if (s.conn >= 0 && o.garbage && s.helloSeen && !s.garbageSent) {
            const char junk[] = "garbage the runtime must ignore";
            // Tried again on the next pass if nothing could be sent. MSG_NOSIGNAL keeps a closed
            // peer from ending the process with SIGPIPE.
            if (send(s.conn, junk, sizeof junk, MSG_NOSIGNAL | MSG_DONTWAIT) > 0) s.garbageSent = true;
        }
        if (o.disconnectAt >= 0 && !disconnected && t >= o.disconnectAt && s.conn >= 0) {
            // Done once only, or the connection that follows would be closed as well.
            disconnected = true;
            closeConn(s, t);
        }
        if (s.block && o.rejectAt >= 0 && !s.rejectWritten && t >= o.rejectAt) {
            storeRejected(*s.block, o.rejectFlags);
            s.rejectWritten = true;
            // Noted now, while the last hello is still the one the rejection applies to.
            s.rejectHits = !s.hellos.empty() && (s.hellos.back().h.createFlags & o.rejectFlags);
        }
        if (s.block && monotonicNs() >= nextSample) {
            sample(s, o, t);
            // Advanced from the planned time and not from the present, so small delays do not add
            // up. Overdue samples are taken one per pass.
            nextSample += periodNs;
        }
        // Sleeps at most 1 ms, so that connections and hellos are served promptly even at a low
        // sample rate.
        sleepUntilNs(std::min(nextSample, monotonicNs() + 1000000));
    }
    // Must come before the report is written, so that this failure is in it.
    if (s.importer.errors() > 0) fail(s, "the validation layer reported errors in the peer");
    if (s.conn >= 0) close(s.conn);
    close(listener);
    unlink(path.c_str());
    dropBlock(s);
    writeReport(s, o);
    for (const std::string& f : s.failures) std::fprintf(stderr, "compositor-peer: %s\n", f.c_str());
    return s.failures.empty() ? 0 : 1;
}
