/*
 * Checks two hashes and a 4x4 matrix product by exact comparison, so a change of even one output
 * bit fails. The 32-bit hash is compared with a library implementation and the matrix product with
 * a fused multiply-add loop written out here, while the 64-bit hash is checked against its own
 * start value and step. Random inputs come from generators with fixed seeds, so a failure repeats
 * on the next run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include <murmurhash.h>

#include "core/hash_mat.h"

namespace {

uint32_t reference(const void* p, size_t n, uint32_t seed) {
    uint32_t out[1];
    lmmh_x86_32(p, unsigned(n), seed, out);
    return out[0];
}

TEST(Murmur3, MatchesTheReferenceForShortAndLongInputs) {
    EXPECT_EQ(murmur3_x86_32(nullptr, 0, 0), 0u);
    const std::string text = "LightMap_Tx.the quick brown fox jumps over the lazy dog";
    // Lengths 0 to 7 cover zero and one whole 4-byte block, each with a tail of 0 to 3 bytes.
    for (size_t len = 0; len <= 7; ++len)
        for (uint32_t seed : {0u, 1u, 0x9747b28cu})
            EXPECT_EQ(murmur3_x86_32(text.data(), len, seed), reference(text.data(), len, seed))
                << "len " << len << " seed " << seed;
    // 100003 is 4 * 25000 + 3, so the offsets 0, 1 and 3 below leave tails of 3, 2 and 0 bytes.
    std::vector<uint8_t> big(100003);
    std::mt19937 rng(5);
    for (auto& b : big) b = uint8_t(rng());
    for (size_t off : {0u, 1u, 3u})  // unaligned starts read the same bytes
        EXPECT_EQ(murmur3_x86_32(big.data() + off, big.size() - off, 0), reference(big.data() + off, big.size() - off, 0));
    // High bytes of the tail are read unsigned.
    const uint8_t high[3] = {0xff, 0x80, 0xfe};
    EXPECT_EQ(murmur3_x86_32(high, 3, 0), reference(high, 3, 0));
}

// Matrices are column-major: element (r, c) is at 4 * c + r. Each fma rounds once, so the order of
// the four steps is part of the expected result; adding the terms in another order can change the
// last bits.
void fmaReference(const float* a, const float* b, float* out) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            float s = 0;
            s = std::fma(a[r], b[4 * c], s);
            s = std::fma(a[4 + r], b[4 * c + 1], s);
            s = std::fma(a[8 + r], b[4 * c + 2], s);
            s = std::fma(a[12 + r], b[4 * c + 3], s);
            out[4 * c + r] = s;
        }
}

// Comparing bit patterns tells 0.0 from -0.0, which == on floats would not.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

TEST(Mat4Mul4, BitExactWithFusedStepsAndCloseToPlainProduct) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-100.0f, 100.0f);
    for (int iter = 0; iter < 2000; ++iter) {
        float a[16], b[16], out[16], ref[16];
        for (int i = 0; i < 16; ++i) {
            a[i] = d(rng);
            b[i] = d(rng);
        }
        mat4mul4(a, b, out);
        fmaReference(a, b, ref);
        for (int i = 0; i < 16; ++i) {
            ASSERT_EQ(bits(out[i]), bits(ref[i])) << "element " << i;
            double exact = 0;
            const int c = i / 4, r = i % 4;
            for (int k = 0; k < 4; ++k) exact += double(a[4 * k + r]) * double(b[4 * c + k]);
            float plain = 0;
            for (int k = 0; k < 4; ++k) plain += a[4 * k + r] * b[4 * c + k];
            // Both are within a few rounding steps of the exact value; compare against the magnitudes summed.
            double mag = 0;
            for (int k = 0; k < 4; ++k) mag += std::fabs(double(a[4 * k + r]) * double(b[4 * c + k]));
            // One float rounding step at the size of mag: for mag 1000, ilogb gives 9 and the step
            // is 2^-14. The sum of magnitudes is used because terms of opposite sign can cancel,
            // leaving a tiny exact value with rounding errors still as large as the terms.
            const double ulp = std::ldexp(1.0, std::ilogb(mag) - 23);
            EXPECT_LE(std::fabs(double(out[i]) - exact), 2 * ulp);
            EXPECT_LE(std::fabs(double(out[i]) - double(plain)), 4 * ulp);
        }
    }
}

TEST(Mat4Mul4, IdentityAndTranslations) {
    const float id[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float m[16];
    for (int i = 0; i < 16; ++i) m[i] = float(i) * 0.37f - 2.0f;
    float out[16];
    mat4mul4(id, m, out);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], m[i]);
    mat4mul4(m, id, out);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], m[i]);

    float t1[16], t2[16];
    std::memcpy(t1, id, sizeof id);
    std::memcpy(t2, id, sizeof id);
    // Elements 12 to 14 are the translation column; small whole numbers add exactly, so 1 + 10
    // must be 11.
    t1[12] = 1; t1[13] = 2; t1[14] = 3;
    t2[12] = 10; t2[13] = 20; t2[14] = 30;
    mat4mul4(t1, t2, out);
    EXPECT_EQ(out[12], 11);
    EXPECT_EQ(out[13], 22);
    EXPECT_EQ(out[14], 33);
    EXPECT_EQ(out[15], 1);
}

TEST(Fnv1a64, UsesTheProjectStartValue) {
    EXPECT_EQ(fnv1a64(nullptr, 0), kFnvStart);
    const uint8_t one = 'a';
    EXPECT_EQ(fnv1a64(&one, 1), (kFnvStart ^ 'a') * kFnvPrime);
    const char* s = "abcdef";
    // The third argument carries the running hash, so "abc" followed by "def" must equal "abcdef"
    // in one call.
    EXPECT_EQ(fnv1a64(s + 3, 3, fnv1a64(s, 3)), fnv1a64(s, 6));
}

}  // namespace
