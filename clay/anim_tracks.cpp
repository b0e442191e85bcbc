// Clay node, UV and tint tracks (".sanim.opa", ".mat.sanim.opa") and skeletal clips
// (".anim.opa" with ".skel.opa").
//
// Track files are not read as structured containers: a byte scan finds name tokens (FF FF,
// u16 length 1..64, that many printable bytes), and a channel token's data (u32, u32 key count,
// u32 value count N, N f32) belongs to the node named by the last other token.
//
// A skeleton file after its version: 4 bytes above version 1031, u32 n and n x 8 bytes, u32 m
// and m strings, u32 P and P i32 parents, u32 J (= P, at least 1) and J bind transforms of 40
// bytes. A clip file after its version: the bone count B (after one skipped u32 unless a
// string starts right after it), B bone names, then somewhere the string "Transform", two
// u32, u32 N and N f32: F frames of B column-major matrices, N = F x B x 16, F above 1.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "clay/loader_record.h"
#include "clay/opaa_container.h"
#include "core/ascii.h"
#include "core/bytes.h"
#include "package/zip_io.h"
#include "package/zipsafety.h"

namespace {

constexpr size_t kTrackMinBytes = 52;
constexpr uint64_t kScanTail = 8;      // the scan needs H + 8 bytes
constexpr uint64_t kScanStart = 4;     // bytes after H where the scan starts
constexpr uint64_t kTokenHead = 4;     // FF FF and the u16 length
constexpr uint32_t kTokenMax = 64;
constexpr uint64_t kChannelHead = 12;  // u32, u32 key count, u32 value count
constexpr uint64_t kValueCountAt = 8;  // inside the channel head
constexpr float kSameFrame = 1e-5f;
constexpr float kRateLow = 0.5f;
constexpr float kRateHigh = 480.0f;
constexpr char kFrameRate[] = "FrameRate";
constexpr size_t kFrameRateLen = sizeof(kFrameRate) - 1;
constexpr uint32_t kUvFloats = 6;
constexpr uint32_t kTintFloats = 4;
constexpr uint32_t kRotationStride = 4;
constexpr uint32_t kVectorStride = 3;
constexpr uint32_t kMatrixFloats = 16;
constexpr uint32_t kSkeletonVersionTail = 1031;  // above it 4 more bytes follow the version
constexpr uint64_t kSkippedRecord = 8;
constexpr uint64_t kBindTransform = 40;
constexpr size_t kClipMinBytes = 48;
constexpr char kTransform[] = "Transform";
constexpr size_t kTransformLen = sizeof(kTransform) - 1;
constexpr uint64_t kStringHead = 4;
constexpr uint64_t kTransformGap = 8;  // two u32 before the value count

constexpr char kSceneSuffix[] = ".sanim.opa";
constexpr char kMaterialSuffix[] = ".mat.sanim.opa";
constexpr char kSkeletonSuffix[] = ".skel.opa";
constexpr char kClipSuffix[] = ".anim.opa";
constexpr char kTrackInfix[] = ".sanim.";

bool sanimDebug() { return std::getenv("QMB_SANIMDBG") != nullptr; }

bool isTrackFile(const uint8_t* data, size_t size) {
    return size >= kTrackMinBytes && opaa::isContainer(data, size);
}

// The token at `p`: true with its text when one is there.
bool tokenAt(const uint8_t* d, uint64_t size, uint64_t p, std::string_view& text) {
    if (!bytes::fits(size, p, kTokenHead) || d[p] != 0xFF || d[p + 1] != 0xFF) return false;
    const uint32_t len = bytes::rd16(d + p + 2);
    if (len < 1 || len > kTokenMax || !bytes::fits(size, p + kTokenHead, len)) return false;
    for (uint32_t i = 0; i < len; ++i) {
        const uint8_t c = d[p + kTokenHead + i];
        if (c < 0x20 || c > 0x7E) return false;
    }
    text = std::string_view(reinterpret_cast<const char*>(d + p + kTokenHead), len);
    return true;
}

// A channel after a token ending at `end`: its value count and where its values start, when
// the head lies inside the file; `valuesFit` tells whether the N values do too.
struct Channel {
    bool head = false;
    bool valuesFit = false;
    uint32_t words[3] = {0, 0, 0};
    uint32_t count = 0;
    uint64_t values = 0;
    uint64_t end = 0;
};

Channel channelAt(const uint8_t* d, uint64_t size, uint64_t end) {
    Channel c;
    if (!bytes::fits(size, end, kChannelHead)) return c;
    c.head = true;
    for (int i = 0; i < 3; ++i) c.words[i] = bytes::rd32(d + end + 4 * uint64_t(i));
    c.count = c.words[kValueCountAt / 4];
    c.values = end + kChannelHead;
    // 4 x N in 64 bits: a count near 2^32 cannot wrap past the check.
    c.valuesFit = bytes::fits(size, c.values, uint64_t(c.count) * 4);
    c.end = c.values + uint64_t(c.count) * 4;
    return c;
}

std::vector<float> floatsAt(const uint8_t* d, uint64_t at, uint32_t n) {
    std::vector<float> v(n);
    if (n) std::memcpy(v.data(), d + at, size_t(n) * 4);
    return v;
}

// Frames up to the last one that differs from its predecessor (at least 2 of 3 or more).
int32_t lastDistinct(const std::vector<float>& v, uint32_t stride, int32_t frames) {
    if (frames < 3) return frames;
    int32_t k = frames;
    while (k > 2) {
        const float* a = v.data() + size_t(k - 1) * stride;
        const float* b = a - stride;
        bool same = true;
        for (uint32_t s = 0; s < stride && same; ++s) same = std::fabs(a[s] - b[s]) <= kSameFrame;
        if (!same) break;
        --k;
    }
    return k;
}

std::string_view baseName(std::string_view name) {
    const size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The base name cut at the last `suffix`, lower-cased.
std::string stemKey(std::string_view name, const char* suffix) {
    std::string_view b = baseName(name);
    const size_t cut = b.rfind(suffix);
    if (cut != std::string_view::npos) b = b.substr(0, cut);
    return asciiLower(b);
}

bool readEntry(zipio::Reader& zr, uint64_t i, std::vector<uint8_t>& out) {
    std::string err;
    try {
        return zipio::readToMemory(zr, i, out, hslcook::zipsafety::kSceneReadLimits.maxEntryBytes,
                                   err);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The token scan of one track file from H + 4: `onToken(text, end)` is called for every token
// (ending at `end`) and returns where the scan goes on; bytes without a token are stepped over.
// False when the file is no container of at least 52 bytes.
template <class F>
bool scanTokens(const uint8_t* data, size_t size, F&& onToken) {
    if (!isTrackFile(data, size)) return false;
    const uint64_t h = opaa::payloadStart(data, size);
    if (uint64_t(size) < h + kScanTail) return true;
    uint64_t cur = h + kScanStart;
    while (cur + 4 <= size) {
        std::string_view tok;
        if (tokenAt(data, size, cur, tok))
            cur = onToken(tok, cur + kTokenHead + tok.size());
        else
            ++cur;
    }
    return true;
}

}  // namespace

bool OpaLoader::findFrameRate(const uint8_t* data, size_t size) {
    if (!data || size < kFrameRateLen + 4 + 4) return false;
    for (size_t p = 4; p + kFrameRateLen + 4 <= size; ++p) {
        if (data[p - 4] != 0xFF || data[p - 3] != 0xFF || bytes::rd16(data + p - 2) != kFrameRateLen ||
            std::memcmp(data + p, kFrameRate, kFrameRateLen) != 0)
            continue;
        float r;
        std::memcpy(&r, data + p + kFrameRateLen, 4);
        if (r > kRateLow && r < kRateHigh) {
            frameRate = r;
            return true;
        }
    }
    return false;
}

bool OpaLoader::readSceneTracks(const uint8_t* data, size_t size) {
    if (!isTrackFile(data, size)) return false;
    if (findFrameRate(data, size))
        std::fprintf(stderr, "[OPA] sanim FrameRate (from data) = %.2f\n", double(frameRate));
    const bool debug = sanimDebug();
    std::string node;
    return scanTokens(data, size, [&](std::string_view tok, uint64_t end) -> uint64_t {
        const bool translation = tok == "Translation", rotation = tok == "Rotation";
        if (translation || rotation || tok == "Scale") {
            const Channel c = channelAt(data, size, end);
            if (!c.head) return end;
            if (debug) {
                const uint8_t* w = data + end;
                std::fprintf(stderr,
                             "[SANIM] node='%s' ch=%.*s hdr@kp[+0]=0x%08X(%u) nKeys=%u nVals=%u  "
                             "bytes[+0..+3]=%02X %02X %02X %02X\n",
                             node.c_str(), int(tok.size()), tok.data(), c.words[0], c.words[0],
                             c.words[1], c.count, w[0], w[1], w[2], w[3]);
            }
            const uint32_t stride = rotation ? kRotationStride : kVectorStride;
            if (c.count < stride || c.count % stride != 0 || !c.valuesFit) return end;
            if (node.empty()) return c.end;
            NodeTracks& nt = nodeTracks[node];
            Track& t = translation ? nt.translation : rotation ? nt.rotation : nt.scale;
            t.stride = int32_t(stride);
            t.frames = int32_t(c.count / stride);
            t.values = floatsAt(data, c.values, c.count);
            t.lastDistinct = lastDistinct(t.values, stride, t.frames);
            return c.end;
        }
        if (tok == "UVTransform") {
            const Channel c = channelAt(data, size, end);
            if (!c.head || node.empty() || !c.valuesFit || c.count <= kUvFloats - 1 ||
                c.count % kUvFloats != 0)
                return end;
            UVTrack& u = uvTracks[node];
            u = UVTrack{};
            u.frames = int32_t(c.count / kUvFloats);
            u.values = floatsAt(data, c.values, c.count);
            if (debug)
                std::fprintf(stderr, "[SANIM-UV] node='%s' UVTransform frames=%d\n", node.c_str(),
                             u.frames);
            return c.end;
        }
        node.assign(tok);
        return end;
    });
}

void OpaLoader::trimTracks() {
    animMaxFrames = 0;
    for (auto& [name, nt] : nodeTracks) {
        int32_t n = 2;
        for (const Track* t : {&nt.translation, &nt.rotation, &nt.scale})
            if (t->frames > 0) n = std::max(n, t->lastDistinct);
        for (Track* t : {&nt.translation, &nt.rotation, &nt.scale}) {
            if (t->frames <= 0) continue;
            t->frames = t->stride == 0 ? 0
                                       : int32_t(std::min<uint64_t>(
                                             uint64_t(n), t->values.size() / uint64_t(t->stride)));
        }
        animMaxFrames = std::max(animMaxFrames, n);
    }
    for (const auto& [name, u] : uvTracks) animMaxFrames = std::max(animMaxFrames, u.frames);
    for (const auto& [name, t] : tintTracks) animMaxFrames = std::max(animMaxFrames, t.frames);
}

bool OpaLoader::readMaterialTracks(const uint8_t* data, size_t size) {
    if (!isTrackFile(data, size)) return false;
    findFrameRate(data, size);
    std::string node;
    return scanTokens(data, size, [&](std::string_view tok, uint64_t end) -> uint64_t {
        const bool uv = tok == "UVTransform";
        if (!uv && tok != "MaterialTint") {
            node.assign(tok);
            return end;
        }
        const Channel c = channelAt(data, size, end);
        if (!c.head || !c.valuesFit) return end;
        const uint32_t per = uv ? kUvFloats : kTintFloats;
        if (c.count <= per - 1 || c.count % per != 0 || node.empty()) return c.end;
        const int32_t frames = int32_t(c.count / per);
        if (uv) {
            UVTrack& u = uvTracks[node];
            u = UVTrack{};
            u.frames = frames;
            u.values = floatsAt(data, c.values, c.count);
        } else {
            TintTrack& t = tintTracks[node];
            t.frames = frames;
            t.values = floatsAt(data, c.values, c.count);
        }
        animMaxFrames = std::max(animMaxFrames, frames);
        return c.end;
    });
}

void OpaLoader::loadTracks(zipio::Reader& zr) {
    const uint64_t n = zipio::entryCount(zr);
    std::vector<uint8_t> file;
    for (uint64_t i = 0; i < n; ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(zr, i, e)) continue;
        if (!e.name.ends_with(kSceneSuffix) || e.name.ends_with(kMaterialSuffix)) continue;
        // Only the first scene track file counts, read or not.
        if (readEntry(zr, i, file) && readSceneTracks(file.data(), file.size())) {
            trimTracks();
            log("sanim: %zu animated nodes, %zu UV tracks, maxFrames=%d (%.1fs @%.0ffps)",
                nodeTracks.size(), uvTracks.size(), animMaxFrames,
                animMaxFrames < 2 ? 0.0 : double(animMaxFrames) / double(frameRate),
                double(frameRate));
        }
        break;
    }
    size_t files = 0;
    for (uint64_t i = 0; i < n; ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(zr, i, e) || !e.name.ends_with(kMaterialSuffix)) continue;
        ++files;
        if (readEntry(zr, i, file)) readMaterialTracks(file.data(), file.size());
    }
    log("mat.sanim: %zu UV-animated meshes (from %zu files)", uvTracks.size(), files);
}

bool OpaLoader::readSkeleton(const uint8_t* data, size_t size, std::vector<int32_t>& parents) {
    if (!data || size < kTrackMinBytes || !opaa::isContainer(data, size)) return false;
    Cur c{data, size, opaa::payloadStart(data, size)};
    const uint32_t version = c.u32();
    if (version > kSkeletonVersionTail) c.skip(4);
    c.skip(uint64_t(c.u32()) * kSkippedRecord);
    const uint32_t names = c.u32();
    for (uint32_t i = 0; i < names && c.ok; ++i) c.str();
    const uint32_t p = c.u32();
    if (!c.ok || !bytes::fits(size, c.pos, uint64_t(p) * 4)) return false;
    std::vector<int32_t> out(p);
    for (uint32_t i = 0; i < p; ++i) out[i] = c.i32();
    const uint32_t joints = c.u32();
    if (!c.ok || joints < 1 || joints != p) return false;
    if (!bytes::fits(size, c.pos, uint64_t(joints) * kBindTransform)) return false;
    parents = std::move(out);
    return true;
}

bool OpaLoader::readClip(const uint8_t* data, size_t size, AnimClip& clip) {
    if (!data || size < kClipMinBytes || !opaa::isContainer(data, size)) return false;
    const uint64_t h = opaa::payloadStart(data, size);
    Cur c{data, size, h};
    c.u32();  // version
    uint16_t mark = 0;
    if (!bytes::read16(data, size, h + 8, mark)) return false;
    if (mark != opaa::kStringMarker) c.skip(4);
    const uint32_t bones = c.u32();
    if (!c.ok || bones < 1 || bones > uint32_t(INT32_MAX)) return false;
    std::vector<std::string> names;
    names.reserve(std::min<uint64_t>(bones, (size - c.pos) / kStringHead));
    for (uint32_t i = 0; i < bones; ++i) {
        names.push_back(c.str());
        if (!c.ok) return false;
    }
    // The string header precedes the 9 bytes, so they start at least 4 bytes past the names.
    const uint64_t from = c.pos + kStringHead;
    if (from > size) return false;
    const std::string_view rest(reinterpret_cast<const char*>(data + from), size - from);
    const size_t at = rest.find(std::string_view(kTransform, kTransformLen));
    if (at == std::string_view::npos) return false;
    c.pos = from + at + kTransformLen;
    c.skip(kTransformGap);
    const uint32_t n = c.u32();
    const uint64_t perFrame = uint64_t(kMatrixFloats) * bones;
    if (!c.ok || n == 0 || n % perFrame != 0 || n / perFrame <= 1) return false;
    // The N floats must lie in the file.
    if (!bytes::fits(size, c.pos, uint64_t(n) * 4)) return false;
    clip.boneNames = std::move(names);
    clip.matrices = floatsAt(data, c.pos, n);
    clip.parents.clear();
    clip.bones = int32_t(bones);
    clip.frames = int32_t(n / perFrame);
    return true;
}

void OpaLoader::loadAnimClips(zipio::Reader& zr) {
    const uint64_t n = zipio::entryCount(zr);
    std::vector<uint8_t> file;
    for (uint64_t i = 0; i < n; ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(zr, i, e) || !e.name.ends_with(kSkeletonSuffix)) continue;
        std::vector<int32_t> parents;
        if (readEntry(zr, i, file) && readSkeleton(file.data(), file.size(), parents))
            skeletons[stemKey(e.name, kSkeletonSuffix)] = std::move(parents);
    }
    for (uint64_t i = 0; i < n; ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(zr, i, e) || !e.name.ends_with(kClipSuffix) ||
            e.name.find(kTrackInfix) != std::string::npos)
            continue;
        AnimClip clip;
        if (!readEntry(zr, i, file) || !readClip(file.data(), file.size(), clip)) continue;
        auto sk = skeletons.find(stemKey(e.name, kClipSuffix));
        if (sk != skeletons.end() && sk->second.size() == size_t(clip.bones))
            clip.parents = sk->second;
        const int32_t index = int32_t(clips.size());
        for (int32_t b = 0; b < clip.bones; ++b) clipBones[clip.boneNames[size_t(b)]] = {index, b};
        animMaxFrames = std::max(animMaxFrames, clip.frames);
        clips.push_back(std::move(clip));
    }
    log("loaded %zu skeletal anim clips (%zu skeletons)", clips.size(), skeletons.size());
}
