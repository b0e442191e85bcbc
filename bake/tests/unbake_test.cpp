// The baked scene reader's header checks: magic, version range, and what is left in the scene.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bake/unbake.h"
#include "core/bytes.h"

namespace {

// Small hand-built buffers go through unbakeScene, and each has to fail with an exact error text.
// A marker placed in the scene beforehand shows whether the failed call kept the old content or
// cleared it. The buffers are magic plus version, cut or zero-padded to the wanted size.
std::vector<uint8_t> header(uint32_t version, size_t size = 8) {
    std::vector<uint8_t> b = {'O', 'S', 'C', 'N'};
    bytes::put32(b, version);
    b.resize(size);
    return b;
}

TEST(Unbake, HeaderChecksLeaveTheSceneAsTheySay) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        const char* error;
        bool untouched;
    };
    // Versions 1 and 14 fall just outside the accepted range; 2 and 13 pass the header check and
    // fail only for want of a body, by which time the sources are cleared.
    const Case cases[] = {
        {"empty", {}, "not a baked scene", true},
        {"other magic", {'O', 'S', 'C', 'X', 13, 0, 0, 0}, "not a baked scene", true},
        {"magic alone", header(13, 4), "baked scene from a different Orvel Studio version", true},
        {"version 1", header(1), "baked scene from a different Orvel Studio version", true},
        {"version 14", header(14), "baked scene from a different Orvel Studio version", true},
        {"version 13, no body", header(kBakedSceneVersion), "baked scene is truncated or damaged",
         false},
        {"version 2, no body", header(2), "baked scene is truncated or damaged", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HslScene scene;
        scene.sources = {"kept"};
        std::string error;
        EXPECT_FALSE(unbakeScene(c.data.data(), c.data.size(), scene, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(scene.sources.empty(), !c.untouched);
    }
}

}  // namespace
