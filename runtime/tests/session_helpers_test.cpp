// The session's helpers: word splitting of extension lists, file text, and system mode's
// export extensions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/vr_session.h"
#include "testing/test_files.h"

namespace {

using V = std::vector<std::string>;

// Checks the session's text helpers, which split on runs of spaces, tabs and newlines and read a
// file without its trailing whitespace, and the step that adds the export extensions to a list. A
// missing file reads as an empty string.
TEST(SessionHelpers, SplitAndReadText) {
    EXPECT_EQ(split(""), V{});
    EXPECT_EQ(split(" \t\n"), V{});
    EXPECT_EQ(split("VK_A  VK_B\tVK_C\nVK_D "), (V{"VK_A", "VK_B", "VK_C", "VK_D"}));
    testing_support::TempDir tmp("orvel-session");
    testing_support::writeFile(tmp / "a.json", "{\"view\":1}\n \r\n\t");
    EXPECT_EQ(readText((tmp / "a.json").string()), "{\"view\":1}");
    EXPECT_EQ(readText((tmp / "missing").string()), "");
}

TEST(SessionHelpers, ExportExtensionsAppendedOnlyWhenMissing) {
    struct Case {
        V given;
        V want;
    };
    const Case cases[] = {
        {{}, {"VK_KHR_external_memory", "VK_KHR_external_memory_fd"}},
        {{"VK_KHR_external_memory", "VK_KHR_dedicated_allocation"},
         {"VK_KHR_external_memory", "VK_KHR_dedicated_allocation", "VK_KHR_external_memory_fd"}},
        {{"VK_KHR_external_memory_fd"}, {"VK_KHR_external_memory_fd", "VK_KHR_external_memory"}},
        {{"VK_KHR_external_memory_fd", "VK_KHR_external_memory"},
         {"VK_KHR_external_memory_fd", "VK_KHR_external_memory"}},
    };
    for (const Case& c : cases) {
        V list = c.given;
        // Edits the list in place: given names keep their order and missing ones go at the end.
        // VK_KHR_external_memory is a prefix of VK_KHR_external_memory_fd, so names must be
        // compared whole; a substring search would find the shorter one in the third case and not
        // add it.
        appendExportExtensions(list);
        EXPECT_EQ(list, c.want);
    }
}

}  // namespace
