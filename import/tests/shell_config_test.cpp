// The shell configuration reader: what it takes from the first-world reference, how it fails,
// and the fuzz target's seeds replayed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "import/shell_config.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;

// Passes the exact length, so the reader is given no terminating zero to rely on.
ShellConfigResult read(const std::string& text, AssetKey& key) {
    return readFirstWorldAssetId(reinterpret_cast<const uint8_t*>(text.data()), text.size(), key);
}

// Pins down what is accepted. Text after the object is ignored, an absent id reads as 0, and
// targetId may be a string or a number, with 2.9 cut to 2. A packageOrRemoteId given as a number
// is refused. 18446744073709551615 is the largest 64-bit value, and one more must give kBadIds
// instead of wrapping to 0.
TEST(ShellConfig, ReadsTheFirstWorldReferenceOrSaysWhyNot) {
    using R = ShellConfigResult;
    struct Case {
        const char* text;
        R result;
        AssetKey key;
    };
    const Case cases[] = {
        {"\r\n\t "
         "{\"firstWorldAssetId\":{\"packageOrRemoteId\":\"7\",\"ingestionId\":\"4294967296\","
         "\"targetId\":34}} trailing",
         R::kOk,
         {7, 4294967296ull, 34}},
        {R"({"firstWorldAssetId":{"targetId":"12"}})", R::kOk, {0, 0, 12}},
        {R"({"firstWorldAssetId":{"ingestionId":"18446744073709551615","targetId":2.9}})",
         R::kOk,
         {0, 18446744073709551615ull, 2}},
        {R"({"firstWorldAssetId":{"packageOrRemoteId":7,"ingestionId":"1"}})", R::kBadIds, {}},
        {R"({"firstWorldAssetId":{"ingestionId":"18446744073709551616"}})", R::kBadIds, {}},
        {R"({"firstWorldAssetId":{"ingestionId":"abc"}})", R::kBadIds, {}},
        {R"({"firstWorldAssetId": tru})", R::kMissingKey, {}},
        {R"({"other":{}})", R::kMissingKey, {}},
        {R"([1,2])", R::kMissingKey, {}},
        {"", R::kMissingKey, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The nines are a marker: a failed read must leave the caller's key untouched, even if
        // some ids were parsed first.
        AssetKey key{9, 9, 9};
        EXPECT_EQ(read(c.text, key), c.result);
        if (c.result == R::kOk)
            EXPECT_EQ(key, c.key);
        else
            EXPECT_EQ(key, (AssetKey{9, 9, 9}));
    }
}

TEST(ShellConfig, FuzzSeedsRead) {
    const fs::path dir = fs::path(ORVEL_SOURCE_DIR) / "import/tests/fuzz/seeds/shell_config";
    size_t n = 0, ok = 0;
    std::error_code ec;
    // With the error code a missing folder gives an empty walk instead of an exception, and the
    // count below then fails.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const auto bytes = testing_support::readFile(e.path());
        AssetKey key;
        ok += readFirstWorldAssetId(bytes.data(), bytes.size(), key) == ShellConfigResult::kOk;
        ++n;
    }
    // Adding or removing a seed file means updating these two counts.
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(ok, 2u);
}

}  // namespace
