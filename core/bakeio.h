// Little-endian byte-stream primitives of the baked scene and the animation stream inside it.
//
// Writer appends to a caller's vector; Reader takes values off a byte range it does not own.
// The reader never throws and never reads past its range: the first short read sets `failed`,
// which stays set, and every later read returns zero or empty without moving. Callers read a
// whole record and test `failed` once. One thread at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace bakeio {

struct Writer {
    std::vector<uint8_t>* out = nullptr;  // owned by the caller

    explicit Writer(std::vector<uint8_t>& o) : out(&o) {}

    void u8(uint8_t v) { out->push_back(v); }
    void u32(uint32_t v);
    void i32(int32_t v) { u32(uint32_t(v)); }
    void f32(float v);
    void u64(uint64_t v);
    // `n` floats with no count.
    void fa(const float* v, size_t n);
    // Raw bytes with no count.
    void raw(const void* p, size_t n);
    void str(const std::string& s);
    // Element count (not bytes) as u32, then the elements' bytes.
    template <class T>
    void vec(const T* p, size_t n) {
        static_assert(std::is_trivially_copyable_v<T>);
        u32(uint32_t(n));
        raw(p, n * sizeof(T));
    }
    template <class T>
    void vec(const std::vector<T>& v) {
        vec(v.data(), v.size());
    }
};

struct Reader {
    const uint8_t* cur = nullptr;
    const uint8_t* end = nullptr;
    bool failed = false;

    Reader(const uint8_t* begin, const uint8_t* stop) : cur(begin), end(stop) {}

    size_t remaining() const { return size_t(end - cur); }

    uint8_t u8();
    bool boolean() { return u8() != 0; }
    uint32_t u32();
    int32_t i32() { return int32_t(u32()); }
    float f32();
    uint64_t u64();
    // `n` floats; from the first short read on, the rest are 0 and `failed` is set.
    void fa(float* v, size_t n);
    std::string str();
    // A record count: fails the reader (and gives 0) when more than the bytes after it could
    // hold at `leastBytes` (above 0) an entry.
    uint32_t count(size_t leastBytes);

    // A counted array; a count whose bytes are not all there fails without allocating.
    template <class T>
    std::vector<T> vec() {
        static_assert(std::is_trivially_copyable_v<T>);
        std::vector<T> v;
        const uint32_t n = u32();
        if (failed || n == 0) return v;
        const uint64_t bytes = uint64_t(n) * sizeof(T);
        if (bytes > remaining()) {
            failed = true;
            return v;
        }
        v.resize(n);
        std::memcpy(v.data(), cur, size_t(bytes));
        cur += bytes;
        return v;
    }
};

}  // namespace bakeio
