/*
 * Turns the texture entries of a scene archive into small RGBA8 previews backed by their
 * compressed blocks. Entries are read serially, then decodeTexture runs for each on the pool and
 * hands the entry's buffer to decodeKtx, which validates the mip chain, packs it in place and
 * decodes one level or a mosaic. The packed blocks become a shared source, from which Tex::full
 * later rebuilds level 0 over the preview. decodeKtxBaseMip uses the same core without giving up a
 * buffer, so there the blocks are copied.
 */
#include "clay/ktx_textures.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "clay/opaa_container.h"
#include "core/ascii.h"
#include "core/bytes.h"
#include "core/par_pool.h"
#include "package/zip_io.h"
#include "package/zipsafety.h"
#include "shadertex/astc_decode.h"
#include "shadertex/ktx1.h"
#include "shadertex/tex_footprints.h"

namespace {

constexpr uint64_t kBlockBytes = 16;
constexpr uint64_t kImageSizeBytes = 4;

// Rounds up, so a partly covered block counts as a whole one: 10 texels in blocks of 4 need 3. `b`
// must not be 0.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Block bytes of a w x h image, in 64 bits; false when they do not fit.
bool levelBytes(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh, uint64_t& out) {
    // Two 32-bit block counts multiply within 64 bits, so only the step to bytes needs the
    // overflow check. A 10 x 6 image in 4 x 4 blocks takes 3 * 2 * 16 = 96 bytes.
    return !__builtin_mul_overflow(ceilDiv(w, bw) * ceilDiv(h, bh), kBlockBytes, &out);
}

// Widened before the multiplication, which could otherwise wrap in 32 bits.
uint64_t texels(uint32_t w, uint32_t h) { return uint64_t(w) * h; }

// One box-halving step of a w x h RGBA8 image (odd edges clamp).
std::vector<uint8_t> halve(const std::vector<uint8_t>& src, uint32_t w, uint32_t h, uint32_t& nw,
                           uint32_t& nh) {
    nw = std::max(1u, w / 2);
    nh = std::max(1u, h / 2);
    std::vector<uint8_t> out(size_t(nw) * nh * 4);
    for (uint32_t y = 0; y < nh; ++y) {
        // The clamp takes effect when a side is 1: both source rows are then row 0, and the
        // average still covers four valid texels.
        const uint32_t y0 = std::min(2 * y, h - 1), y1 = std::min(2 * y + 1, h - 1);
        for (uint32_t x = 0; x < nw; ++x) {
            const uint32_t x0 = std::min(2 * x, w - 1), x1 = std::min(2 * x + 1, w - 1);
            const uint8_t* a = &src[(size_t(y0) * w + x0) * 4];
            const uint8_t* b = &src[(size_t(y0) * w + x1) * 4];
            const uint8_t* c = &src[(size_t(y1) * w + x0) * 4];
            const uint8_t* d = &src[(size_t(y1) * w + x1) * 4];
            uint8_t* o = &out[(size_t(y) * nw + x) * 4];
            // Adding 2 rounds to nearest: 1, 2, 2, 2 sum to 7 and give 2, where plain truncation
            // would give 1.
            for (int k = 0; k < 4; ++k) o[k] = uint8_t((a[k] + b[k] + c[k] + d[k] + 2) >> 2);
        }
    }
    return out;
}

// decodeKtxBaseMip. With `file` (data and size then lie inside *file), a chain that checks
// out is compacted inside *file and swapped into keepBlocks instead of being copied.
bool decodeKtx(const uint8_t* data, size_t size, std::vector<uint8_t>& rgba, uint32_t& width,
               uint32_t& height, std::vector<uint8_t>* keepBlocks, uint32_t* blockWidth,
               uint32_t* blockHeight, uint32_t* levels, uint32_t maxSize, uint32_t* outWidth,
               uint32_t* outHeight, std::vector<uint8_t>* file) {
    ktx1::Header h;
    if (!ktx1::readHeader(data, size, h)) return false;
    // The first level's size field must lie inside the file before anything is decoded.
    if (uint64_t(size) < h.firstLevel() + kImageSizeBytes) return false;
    width = h.width;
    height = h.height;
    const int k = ktx1::astcFootprint(h.internalFormat);
    if (k < 0) {
        // An empty `keepBlocks` tells the caller that no compressed source exists for this format.
        if (keepBlocks) keepBlocks->clear();
        return ktx1::decodeLevelZero(data, size, h, rgba);
    }
    if (!keepBlocks) return ktx1::decodeLevelZero(data, size, h, rgba);

    const uint32_t bw = astc::kFootprints[k].w, bh = astc::kFootprints[k].h;
    // A level count of 0 still means one stored image.
    const uint32_t L = h.levels ? h.levels : 1;
    keepBlocks->clear();
    // Walk the chain first, then copy it into one allocation of its exact size.
    struct Level {
        uint64_t at;
        uint32_t bytes, w, h;
    };
    std::vector<Level> walk;
    uint64_t at = h.firstLevel(), total = 0;
    // Falls back to the last, smallest level when none is within maxSize.
    uint32_t chosen = L - 1;
    bool picked = false;
    try {
        // Nothing is moved until every level has passed, so the early return still finds the input
        // intact and `keepBlocks` empty. ASTC sizes are multiples of 16, so no padding needs
        // skipping between levels.
        for (uint32_t i = 0; i < L; ++i) {
            const uint32_t w = astc::levelSide(h.width, i), hh = astc::levelSide(h.height, i);
            uint64_t expect = 0;
            uint32_t imageSize = 0;
            if (!bytes::read32(data, size, size_t(at), imageSize) ||
                !levelBytes(w, hh, bw, bh, expect) || imageSize != expect ||
                !bytes::fits(size, size_t(at + kImageSizeBytes), imageSize))
                return ktx1::decodeLevelZero(data, size, h, rgba);
            // Sides shrink along the chain, so the first match is the largest level that fits:
            // 1024 x 512 with maxSize 256 picks level 2, 256 x 128.
            if (!picked && maxSize > 0 && std::max(w, hh) <= maxSize) {
                picked = true;
                chosen = i;
            }
            walk.push_back({at + kImageSizeBytes, imageSize, w, hh});
            total += imageSize;
            at += kImageSizeBytes + imageSize;
        }
        if (file) {
            // Levels move towards the front only, in order: no level overwrites a later one.
            uint8_t* base = file->data();
            // Level positions count from `data`, which may start after a container header inside
            // the buffer; the offset converts them to buffer positions.
            const size_t offset = size_t(data - base);
            size_t to = 0;
            for (const Level& lv : walk) {
                // Source and destination can overlap, hence memmove.
                std::memmove(base + to, base + offset + lv.at, lv.bytes);
                to += lv.bytes;
            }
            file->resize(to);
            keepBlocks->swap(*file);
            // After the swap the old pointer no longer describes the input. Null also tells the
            // code below to decode from the kept blocks.
            data = nullptr;
        } else {
            keepBlocks->reserve(size_t(total));
            for (const Level& lv : walk)
                keepBlocks->insert(keepBlocks->end(), data + lv.at, data + lv.at + lv.bytes);
        }
    } catch (...) {
        keepBlocks->clear();
        return false;
    }
    // Levels now lie back to back without size fields, so the chosen one starts at the sum of the
    // earlier sizes. For 1024 x 1024 in 4 x 4 blocks, level 2 starts at 1048576 + 262144 =
    // 1310720.
    uint64_t chosenAt = 0;
    for (uint32_t i = 0; i < chosen; ++i) chosenAt += walk[i].bytes;
    const uint64_t chosenBytes = walk[chosen].bytes;
    const uint32_t chosenW = walk[chosen].w, chosenH = walk[chosen].h;
    if (blockWidth) *blockWidth = bw;
    if (blockHeight) *blockHeight = bh;
    if (levels) *levels = L;
    const uint8_t* blocks = keepBlocks->data();
    if (maxSize == 0)
        return data ? ktx1::decodeLevelZero(data, size, h, rgba)
                    : astc::decodeBlocksLdr(blocks, walk[0].bytes, h.width, h.height, bw, bh,
                                            rgba, 0);

    // A single level up to twice maxSize is decoded whole; decodeTexture halves it afterwards.
    // Past this test the chain has exactly one level.
    if (chosen != 0 || std::max(h.width, h.height) <= uint64_t(2) * maxSize) {
        if (!astc::decodeBlocksLdr(blocks + chosenAt, uint32_t(chosenBytes), chosenW, chosenH, bw,
                                   bh, rgba, 0))
            return false;
        if (outWidth) *outWidth = chosenW;
        if (outHeight) *outHeight = chosenH;
        return true;
    }
    // One level far larger than the preview: keep every s-th block in both directions.
    const uint64_t bx = ceilDiv(h.width, bw), by = ceilDiv(h.height, bh);
    // ASTC blocks decode independently, so whole blocks can be dropped and the rest packed
    // together. For 2048 x 2048 in 4 x 4 blocks with maxSize 256: bx = by = 512, t = 128, s = 4,
    // which leaves 128 x 128 blocks, or 512 x 512 texels. `s` rounds down, so the mosaic can
    // exceed t blocks a side.
    const uint64_t t = std::max<uint64_t>(1, ceilDiv(uint64_t(2) * maxSize, bw));
    const uint64_t s = std::max<uint64_t>(1, std::max(bx, by) / t);
    const uint64_t cx = ceilDiv(bx, s), cy = ceilDiv(by, s);
    const uint64_t mw = bw * cx, mh = bh * cy;
    // The decoder takes 32-bit sides.
    if (mw > UINT32_MAX || mh > UINT32_MAX) return false;
    try {
        std::vector<uint8_t> mosaic(size_t(cx * cy * kBlockBytes));
        // Source rows are bx blocks wide and mosaic rows cx. Rounding cx and cy up keeps the last
        // index, (cy - 1) * s, below by.
        for (uint64_t r = 0; r < cy; ++r)
            for (uint64_t c = 0; c < cx; ++c)
                std::memcpy(&mosaic[size_t((r * cx + c) * kBlockBytes)],
                            blocks + ((r * s) * bx + c * s) * kBlockBytes, kBlockBytes);
        if (!astc::decodeBlocksLdr(mosaic.data(), uint32_t(mosaic.size()), uint32_t(mw),
                                   uint32_t(mh), bw, bh, rgba, 0))
            return false;
    } catch (...) {
        return false;
    }
    if (outWidth) *outWidth = uint32_t(mw);
    if (outHeight) *outHeight = uint32_t(mh);
    return true;
}

}  // namespace

bool OpaLoader::decodeKtxBaseMip(const uint8_t* data, size_t size, std::vector<uint8_t>& rgba,
                                 uint32_t& width, uint32_t& height,
                                 std::vector<uint8_t>* keepBlocks, uint32_t* blockWidth,
                                 uint32_t* blockHeight, uint32_t* levels, uint32_t maxSize,
                                 uint32_t* outWidth, uint32_t* outHeight) {
    return decodeKtx(data, size, rgba, width, height, keepBlocks, blockWidth, blockHeight, levels,
                     maxSize, outWidth, outHeight, nullptr);
}

// Stored names are already lower-cased, so only the query needs folding. With duplicate names the
// earliest in archive order wins.
const OpaLoader::Tex* OpaLoader::texByBase(std::string_view base) const {
    const std::string key = asciiLower(base);
    for (const Tex& t : textures)
        if (t.name == key) return &t;
    return nullptr;
}

const std::vector<uint8_t>& OpaLoader::Tex::full() const {
    if (reduced) {
        bool ok = false;
        if (src) {
            uint64_t l0 = 0;
            const bool sized = astc::isFootprint(src->blockWidth, src->blockHeight) &&
                               levelBytes(width, height, src->blockWidth, src->blockHeight, l0);
            // Level 0 lies at the front of the chain, so a prefix of its size is enough, capped by
            // the bytes actually held.
            const uint64_t n = std::min<uint64_t>(sized ? l0 : 0, src->data.size());
            ok = sized && astc::decodeBlocksLdr(src->data.data(), uint32_t(n), width, height,
                                                src->blockWidth, src->blockHeight, rgba, 0);
        }
        if (!ok) rgba.clear();
        // Cleared even after a failed decode, so later calls return the empty image without trying
        // again.
        reduced = 0;
        previewWidth = 0;
        previewHeight = 0;
    }
    return rgba;
}

void OpaLoader::loadTextures(const std::vector<uint8_t>& archive) {
    zipio::Reader zr;
    std::string err;
    if (!zipio::openMemory(zr, archive.data(), archive.size(), err)) return;
    loadTextures(zr);
    zipio::close(zr);
}

void OpaLoader::loadTextures(zipio::Reader& zr) {
    // The entries are read one after the other (the reader is not shared between threads),
    // then decoded on the worker pool, each into its own slot, and kept in archive order.
    struct Pending {
        std::string name;
        std::vector<uint8_t> file;
        uint64_t start = 0;
        Tex tex;
        bool ok = false;
    };
    std::vector<Pending> pending;
    std::string err;
    const uint64_t n = zipio::entryCount(zr);
    for (uint64_t i = 0; i < n; ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(zr, i, e)) continue;
        const size_t slash = e.name.rfind('/');
        const std::string_view base =
            slash == std::string::npos ? std::string_view(e.name)
                                       : std::string_view(e.name).substr(slash + 1);
        // The name is what precedes the tag, without its folder: "a/Wall.png.opa" becomes "wall".
        const size_t tag = base.find(claytex::kTextureTag);
        if (tag == std::string_view::npos) continue;

        std::vector<uint8_t> file;
        if (!zipio::readToMemory(zr, i, file, hslcook::zipsafety::kSceneReadLimits.maxEntryBytes,
                                 err))
            continue;
        if (file.size() <= opaa::kMinBytes || !opaa::isContainer(file.data(), file.size()))
            continue;
        const uint64_t start = opaa::payloadStart(file.data(), file.size());
        try {
            Pending p;
            p.name = asciiLower(base.substr(0, tag));
            p.file = std::move(file);
            p.start = start;
            pending.push_back(std::move(p));
        } catch (...) {
            continue;  // an allocation failure drops this texture only
        }
    }
    // `pending` keeps its size while the workers run, so references to its slots stay valid.
    par::Pool::get().forEach(
        pending.size(),
        [&](uint64_t k) {
            Pending& p = pending[k];
            p.ok = decodeTexture(p.name, p.file, p.start, p.tex);
        },
        1);
    for (Pending& p : pending)
        if (p.ok) textures.push_back(std::move(p.tex));
    log("decoded %zu textures", textures.size());
}

bool OpaLoader::decodeTexture(const std::string& name, std::vector<uint8_t>& file, uint64_t start,
                              Tex& t) {
    try {
        t.name = name;
        auto src = std::make_shared<TexSource>();
        src->blockWidth = 4;
        src->blockHeight = 4;
        src->levels = 1;
        // Both stay 0 when level 0 was decoded directly, which leaves the preview size unset
        // below.
        uint32_t ow = 0, oh = 0;
        // The file's own buffer becomes the source's blocks (no second copy).
        if (!decodeKtx(file.data() + start, file.size() - start, t.rgba, t.width, t.height,
                       &src->data, &src->blockWidth, &src->blockHeight, &src->levels,
                       claytex::kPreviewMax, &ow, &oh, &file) ||
            t.rgba.empty())
            return false;
        const uint64_t fullBytes = texels(t.width, t.height) * 4;
        if (!src->data.empty()) {
            src->width = t.width;
            src->height = t.height;
            t.src = src;
        }
        if (ow && oh && t.rgba.size() >= texels(ow, oh) * 4 && (ow != t.width || oh != t.height)) {
            t.previewWidth = ow;
            t.previewHeight = oh;
            t.reduced = 1;
        }
        if (t.rgba.size() < fullBytes) t.reduced = 1;

        if (t.rgba.size() >= 4) {
            const size_t count = t.rgba.size() / 4;
            size_t below = 0;
            // Counted before the halving below, whose averaging would blend cut-out texels with
            // their neighbours.
            for (size_t p = 0; p < count; ++p) below += t.rgba[p * 4 + 3] < claytex::kAlphaBelow;
            // Integer form of the share test: of 65536 texels, 1966 below the limit do not set the
            // flag and 1967 do.
            t.alphaCut = uint64_t(below) * 100 > uint64_t(count) * claytex::kAlphaCutPercent;
        }

        // Shrinking needs a source to restore from; without one, `rgba` is the only copy of level
        // 0 and stays whole.
        if (t.src) {
            uint32_t w = t.previewWidth ? t.previewWidth : t.width;
            uint32_t hh = t.previewHeight ? t.previewHeight : t.height;
            // A lone 512 x 512 level arrives here at full size and is halved once to 256 x 256.
            // The byte check ensures halve has every texel it reads.
            while (std::max(w, hh) > claytex::kPreviewMax && t.rgba.size() >= texels(w, hh) * 4) {
                uint32_t nw = 0, nh = 0;
                t.rgba = halve(t.rgba, w, hh, nw, nh);
                w = nw;
                hh = nh;
                t.previewWidth = w;
                t.previewHeight = hh;
            }
            if (t.rgba.size() < fullBytes) t.reduced = 1;
        }
        return true;
    } catch (...) {
        return false;  // an allocation failure drops this texture only
    }
}
