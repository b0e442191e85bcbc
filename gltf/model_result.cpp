/*
 * Flattens one read's outcome into a single run of bytes and rebuilds it from them. encode sends
 * the fields in order through a Writer to the sink; decode walks the same order with a Reader
 * whose offset moves on only after a bounds check. The order is spelled out in both halves, so a
 * field added to one must be added at the same place in the other. decode builds into local
 * vectors and moves them to the caller's once the whole input has passed.
 */
#include "gltf/model_result.h"

#include <cstring>
#include <new>

#include "core/bytes.h"

namespace modelresult {

namespace {

// Stored low byte first, so the bytes 4F 52 4D 52 spell the letters in order.
constexpr uint32_t kMagic = 0x524D524F;  // "ORMR"
// decode accepts exactly this number: a change to the layout needs a new one, or a reader and a
// caller built apart would misread each other.
constexpr uint32_t kVersion = 1;
constexpr size_t kRgba = 4;
constexpr size_t kAlign = 4;  // strings are padded to this: every array starts aligned

// For n = 5 this is 4 - 1 = 3; for n = 8 it is 4 - 0 = 4, which the outer remainder turns into 0.
size_t padding(size_t n) { return (kAlign - n % kAlign) % kAlign; }

// The encoder's writes: small fields gathered, arrays passed through.
struct Writer {
    const Sink& sink;
    // Sticky: after the sink's first refusal raw does nothing more, so callers test it once, at
    // the end.
    bool ok = true;
    void raw(const void* p, size_t n) {
        if (ok && n) ok = sink(static_cast<const uint8_t*>(p), n);
    }
    void u32(uint32_t v) {
        uint8_t b[4];
        bytes::wr32(b, v);
        raw(b, 4);
    }
    void string(const std::string& s) {
        static const uint8_t kZeros[kAlign] = {};
        // The count is the length without padding; the Reader derives the padding from it.
        u32(uint32_t(s.size()));
        raw(s.data(), s.size());
        raw(kZeros, padding(s.size()));  // what follows stays 4-byte aligned
    }
    template <typename T>
    void array(const std::vector<T>& v) {
        u32(uint32_t(v.size()));
        raw(v.data(), v.size() * sizeof(T));  // little-endian host, as the reader
    }
};

// Bounds-checked reads over the hostile bytes.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool u32(uint32_t& v) {
        if (!bytes::read32(data, size, at, v)) return false;
        at += 4;
        return true;
    }
    bool raw(void* to, size_t n) {
        if (!bytes::fits(size, at, n)) return false;
        if (n) std::memcpy(to, data + at, n);
        at += n;
        return true;
    }
    bool string(std::string& s) {
        uint32_t n = 0;
        // Widened before the sum: with a 64-bit size_t, n = 0xFFFFFFFF plus its 1 byte of padding
        // does not wrap to 0.
        if (!u32(n) || !bytes::fits(size, at, size_t(n) + padding(n))) return false;
        s.assign(reinterpret_cast<const char*>(data + at), n);
        at += n;
        // The padding is zeros, as written: one outcome has one encoding.
        for (size_t end = at + padding(n); at < end; ++at)
            if (data[at]) return false;
        return true;
    }
    // An array of `count` elements announced by the bytes, checked against what is left
    // before it is sized.
    template <typename T>
    bool array(std::vector<T>& v) {
        uint32_t n = 0;
        // Dividing what is left avoids a product that could overflow: with 10 bytes left and
        // 4-byte elements, 10 / 4 = 2, so a count of 3 is refused.
        if (!u32(n) || n > (size - at) / sizeof(T)) return false;
        const uint8_t* p = data + at;
        if (reinterpret_cast<uintptr_t>(p) % alignof(T) == 0) {
            // One pass over the bytes, no zero-filled buffer first.
            const T* first = reinterpret_cast<const T*>(p);
            v.assign(first, first + n);
            at += size_t(n) * sizeof(T);
            return true;
        }
        // Bytes not aligned for T cannot be read through a T pointer, so they are copied into a
        // sized vector instead.
        v.resize(n);
        return raw(v.data(), size_t(n) * sizeof(T));
    }
};

bool readMesh(Reader& r, MeshData& m) {
    if (!r.string(m.name) || !r.string(m.sourceId) || !r.array(m.positions) || !r.array(m.uv0) ||
        !r.array(m.colors) || !r.array(m.indices))
        return false;
    // Three floats a vertex: 10 floats give n = 3, and 3 * 3 != 10 refuses the mesh. Colours may
    // be absent, but if present must cover every vertex.
    const size_t n = m.positions.size() / 3;
    if (m.positions.size() != n * 3 || m.uv0.size() != n * 2 ||
        (!m.colors.empty() && m.colors.size() != n * kRgba))
        return false;
    if (n == 0 || n > UINT32_MAX || m.indices.size() > UINT32_MAX) return false;
    for (uint32_t i : m.indices)
        if (i >= n) return false;
    m.vertexCount = uint32_t(n);
    m.indexCount = uint32_t(m.indices.size());
    uint8_t flags[4];
    if (!r.raw(m.placement, sizeof m.placement) || !r.raw(m.colorFactor, sizeof m.colorFactor) ||
        !r.raw(flags, 4) || !r.raw(&m.alphaCutoff, sizeof m.alphaCutoff) ||
        !r.u32(m.baseColorWidth) || !r.u32(m.baseColorHeight) || !r.array(m.baseColorPixels))
        return false;
    if (flags[0] > 1 || flags[1] > 1 || flags[2] || flags[3]) return false;
    m.blend = flags[0];
    m.cutout = flags[1];
    // The image is required, since hasBaseColor is set for every mesh below; 2 by 3 texels need
    // exactly 24 bytes.
    if (uint64_t(m.baseColorWidth) * m.baseColorHeight * kRgba != m.baseColorPixels.size() ||
        m.baseColorPixels.empty())
        return false;
    // These members are not in the encoding: color repeats colorFactor, and the three switches are
    // fixed at 1 whatever the encoded mesh held.
    std::memcpy(m.color, m.colorFactor, sizeof m.color);
    m.usePlacement = 1;
    m.hasBaseColor = 1;
    m.doubleSided = 1;
    return true;
}

}  // namespace

bool encode(bool ok, const std::vector<MeshData>& meshes, const std::vector<std::string>& sideFiles,
            const std::string& error, const Sink& sink) {
    Writer w{sink};
    w.u32(kMagic);
    w.u32(kVersion);
    w.u32(ok ? 1 : 0);
    w.u32(uint32_t(sideFiles.size()));
    // Written before the branch on ok, so a failed read still reports the files it used.
    for (const std::string& s : sideFiles) w.string(s);
    if (!ok) {
        w.string(error);
        return w.ok;
    }
    w.u32(uint32_t(meshes.size()));
    for (const MeshData& m : meshes) {
        w.string(m.name);
        w.string(m.sourceId);
        w.array(m.positions);
        w.array(m.uv0);
        w.array(m.colors);
        w.array(m.indices);
        w.raw(m.placement, sizeof m.placement);
        w.raw(m.colorFactor, sizeof m.colorFactor);
        const uint8_t flags[4] = {m.blend, m.cutout, 0, 0};  // padded: the next arrays stay aligned
        w.raw(flags, sizeof flags);
        w.raw(&m.alphaCutoff, sizeof m.alphaCutoff);
        w.u32(m.baseColorWidth);
        w.u32(m.baseColorHeight);
        w.array(m.baseColorPixels);
    }
    return w.ok;
}

void encode(bool ok, const std::vector<MeshData>& meshes, const std::vector<std::string>& sideFiles,
            const std::string& error, std::vector<uint8_t>& out) {
    encode(ok, meshes, sideFiles, error, [&out](const uint8_t* p, size_t n) {
        out.insert(out.end(), p, p + n);
        return true;
    });
}

bool decode(const uint8_t* data, size_t size, bool& ok, std::vector<MeshData>& meshes,
            std::vector<std::string>& sideFiles, std::string& error) {
    Reader r{data, size};
    uint32_t magic = 0, version = 0;
    uint32_t okByte = 0;
    if (!r.u32(magic) || magic != kMagic || !r.u32(version) || version != kVersion ||
        !r.u32(okByte) || okByte > 1)
        return false;
    try {
        uint32_t sides = 0, count = 0;
        std::vector<std::string> files;
        // A string takes at least its 4-byte count, which bounds the number of strings before the
        // vector is sized.
        if (!r.u32(sides) || sides > (size - r.at) / 4) return false;
        files.resize(sides);
        for (std::string& s : files)
            if (!r.string(s)) return false;
        if (!okByte) {
            std::string e;
            // A failure needs a message of one line, and nothing may follow it.
            if (!r.string(e) || r.at != size || e.empty() || e.find('\n') != std::string::npos)
                return false;
            ok = false;
            error = std::move(e);
            sideFiles.insert(sideFiles.end(), std::make_move_iterator(files.begin()),
                             std::make_move_iterator(files.end()));
            return true;
        }
        // Each mesh takes at least its fixed members: the count cannot claim more meshes than fit.
        constexpr size_t kMinMeshBytes = 4 * 6 + 64 + 16 + 4 + 4 + 8 + 4;
        // The minimum is six counts, placement, colour factor, flags, cutoff, image size and pixel
        // count: 124 bytes, so 1000 bytes left allow at most 8 meshes. A field taken out of the
        // layout must leave the sum too, or small valid meshes would be refused.
        if (!r.u32(count) || count > (size - r.at) / kMinMeshBytes) return false;
        std::vector<MeshData> got(count);
        for (MeshData& m : got)
            if (!readMesh(r, m)) return false;
        // A success without meshes is malformed, as are bytes left over after the last one.
        if (r.at != size || got.empty()) return false;
        ok = true;
        sideFiles.insert(sideFiles.end(), std::make_move_iterator(files.begin()),
                         std::make_move_iterator(files.end()));
        meshes.insert(meshes.end(), std::make_move_iterator(got.begin()),
                      std::make_move_iterator(got.end()));
        return true;
    } catch (const std::bad_alloc&) {
        // Counts that fit the input can still exceed free memory; the caller sees that as a result
        // that did not decode.
        return false;
    }
}

}  // namespace modelresult
