// A flat hash map from 64-bit keys to 32-bit values for the walk builder's cell tables: open
// addressing with linear probing, sized once up front. The key ~0 is reserved (never a key).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace walkhash {

class U64Map {
public:
    static constexpr uint64_t kNone = ~0ull;

    // Room for at least `count` keys at a load of one half or less.
    explicit U64Map(size_t count) {
        size_t cap = kMinSlots;
        while (cap < count * 2) cap *= 2;
        keys_.assign(cap, kNone);
        values_.resize(cap);
        mask_ = cap - 1;
        for (size_t c = cap; c > 1; c >>= 1) ++bits_;
    }

    // The value stored for `key`, or `fresh` stored (and returned) when the key is new;
    // `added` tells which. Grows when more keys arrive than the map was sized for.
    uint32_t findOrAdd(uint64_t key, uint32_t fresh, bool& added) {
        if (size_ * 2 >= keys_.size()) grow();
        size_t i = slot(key);
        for (;;) {
            const uint64_t k = keys_[i];
            if (k == key) {
                added = false;
                return values_[i];
            }
            if (k == kNone) {
                keys_[i] = key;
                values_[i] = fresh;
                ++size_;
                added = true;
                return fresh;
            }
            i = (i + 1) & mask_;
        }
    }

    // The value of `key`, or `missing`.
    uint32_t find(uint64_t key, uint32_t missing) const {
        size_t i = slot(key);
        for (;;) {
            const uint64_t k = keys_[i];
            if (k == key) return values_[i];
            if (k == kNone) return missing;
            i = (i + 1) & mask_;
        }
    }

    size_t size() const { return size_; }

private:
    static constexpr size_t kMinSlots = 16;
    static constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;  // Fibonacci hashing

    size_t slot(uint64_t key) const { return size_t((key * kMix) >> (64 - bits_)); }

    void grow() {
        std::vector<uint64_t> keys(keys_.size() * 2, kNone);
        std::vector<uint32_t> values(keys.size());
        keys.swap(keys_);
        values.swap(values_);
        mask_ = keys_.size() - 1;
        ++bits_;
        for (size_t j = 0; j < keys.size(); ++j) {
            if (keys[j] == kNone) continue;
            size_t i = slot(keys[j]);
            while (keys_[i] != kNone) i = (i + 1) & mask_;
            keys_[i] = keys[j];
            values_[i] = values[j];
        }
    }

    std::vector<uint64_t> keys_;
    std::vector<uint32_t> values_;
    size_t mask_ = 0;
    int bits_ = 0;
    size_t size_ = 0;
};

}  // namespace walkhash
