// Every sample record cut at every byte and with each byte flipped is refused or read within
// bounds (the sanitized build checks the bounds) and within the readers' promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "import/tests/fuzz/record_checks.h"
#include "import/tests/sample_records.h"

namespace {

using homerec::Bytes;

bool check(const std::string& target, const Bytes& b, bool& accepted) {
    // An exact-size copy so that reading one byte past the end is caught.
    const std::unique_ptr<uint8_t[]> copy(new uint8_t[b.size() ? b.size() : 1]);
    std::copy(b.begin(), b.end(), copy.get());
    if (target == "asmh") return recordcheck::asmh(copy.get(), b.size(), accepted);
    if (target == "rendmesh") return recordcheck::rendmesh(copy.get(), b.size(), accepted);
    if (target == "rendtxtr") return recordcheck::rendtxtr(copy.get(), b.size(), accepted);
    return recordcheck::matl(copy.get(), b.size(), accepted);
}

// The mesh reader's dropped-part lines are not what these tests look at.
struct RecordsRobust : testing::Test {
    void SetUp() override { testing::internal::CaptureStderr(); }
    void TearDown() override { testing::internal::GetCapturedStderr(); }
};

TEST_F(RecordsRobust, EveryPrefixIsRefusedOrReadWithinBounds) {
    for (const char* t : homerec::kRecordTargets)
        for (const homerec::Sample& s : homerec::samplesOf(t)) {
            SCOPED_TRACE(s.name);
            ASSERT_LE(s.bytes.size(), 4096u);
            for (size_t n = 0; n <= s.bytes.size(); ++n) {
                bool accepted = false;
                ASSERT_TRUE(check(t, Bytes(s.bytes.begin(), s.bytes.begin() + n), accepted)) << n;
                if (n == s.bytes.size()) {
                    EXPECT_TRUE(accepted);
                }
            }
        }
}

TEST_F(RecordsRobust, FlippedBytesAreRefusedOrReadWithinBounds) {
    for (const char* t : homerec::kRecordTargets)
        for (const homerec::Sample& s : homerec::samplesOf(t)) {
            SCOPED_TRACE(s.name);
            for (size_t i = 0; i < s.bytes.size(); ++i)
                for (uint8_t mask : {0x01, 0x80, 0xFF}) {
                    Bytes b = s.bytes;
                    b[i] ^= mask;
                    bool accepted = false;
                    ASSERT_TRUE(check(t, b, accepted)) << i << " ^ " << int(mask);
                }
        }
}

}  // namespace
