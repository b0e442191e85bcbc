/*
 * Replaces a file in two steps and checks what is on disk after each. createPart opens a new file
 * beside the target and hands back a descriptor and the part's path; the test writes and closes
 * it, and publishPart then renames it onto the target. The cases cover the shared part name, the
 * per-writer name, and what is left behind when either step fails.
 */
#include "core/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Writes `text` through the descriptor and closes it.
void fill(int fd, const std::string& text) {
    // ASSERT_EQ needs a function that returns void, and on failure it leaves only fill, not the
    // test that called it.
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ASSERT_EQ(::close(fd), 0);
}

TEST(ReplaceFile, PartIsANewFileAndOneRenamePublishesIt) {
    TempDir t;
    const std::string target = (t / "env.oenv").string();
    ASSERT_TRUE(writeFile(target, std::string_view("old")));
    std::string part, err;
    const int fd = replacefile::createPart(target, replacefile::PartName::Shared, part, err);
    ASSERT_GE(fd, 0) << err;
    EXPECT_EQ(part, target + ".part");
    EXPECT_EQ(readText(target), "old");  // untouched until published
    fill(fd, "new");
    ASSERT_TRUE(replacefile::publishPart(part, target, err)) << err;
    EXPECT_EQ(readText(target), "new");
    EXPECT_FALSE(fs::exists(part));

    // A stale part of a writer that died is replaced.
    ASSERT_TRUE(writeFile(target + ".part", std::string_view("stale")));
    const int again = replacefile::createPart(target, replacefile::PartName::Shared, part, err);
    ASSERT_GE(again, 0) << err;
    fill(again, "fresh");
    EXPECT_EQ(readText(part), "fresh");
}

TEST(ReplaceFile, PlantedLinkIsRemovedNotFollowed) {
    TempDir t;
    const fs::path victim = t / "elsewhere" / "precious";
    ASSERT_TRUE(writeFile(victim, std::string_view("keep me")));
    const std::string target = (t / "env.oenv").string();
    fs::create_symlink(victim, target + ".part");
    std::string part, err;
    const int fd = replacefile::createPart(target, replacefile::PartName::Shared, part, err);
    ASSERT_GE(fd, 0) << err;
    fill(fd, "package");
    // Had the open gone through the link, "package" would have landed in this file.
    EXPECT_EQ(readText(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(part));
    EXPECT_EQ(readText(part), "package");
    // A dangling link too: nothing is created where it points.
    ::unlink(part.c_str());
    // part still holds the path from the first call, so the new link sits exactly where the second
    // call wants its file.
    fs::create_symlink(t / "nowhere", part);
    const int fd2 = replacefile::createPart(target, replacefile::PartName::Shared, part, err);
    ASSERT_GE(fd2, 0) << err;
    ::close(fd2);
    EXPECT_FALSE(fs::exists(t / "nowhere"));
}

TEST(ReplaceFile, FolderAtThePartNameFailsAndStays) {
    TempDir t;
    const std::string target = (t / "env.oenv").string();
    fs::create_directories(target + ".part");
    // The file inside lets the last check show that the folder's contents survive the failed call.
    ASSERT_TRUE(writeFile(fs::path(target + ".part") / "inside", std::string_view("x")));
    std::string part, err;
    EXPECT_LT(replacefile::createPart(target, replacefile::PartName::Shared, part, err), 0);
    // The reason is the system's text for EEXIST, the error an exclusive create gives when the
    // name is taken.
    EXPECT_EQ(err, "can't write " + target + ".part: File exists");
    EXPECT_EQ(readText(fs::path(target + ".part") / "inside"), "x");
}

TEST(ReplaceFile, PerWriterPartsAreDistinct) {
    TempDir t;
    const std::string target = (t / "env.oenv").string();
    // The process id separates writers in different processes; what follows the last dot has to
    // separate calls within one process.
    const std::string prefix = target + ".part." + std::to_string(::getpid()) + ".";
    std::set<std::string> names;
    for (int i = 0; i < 3; ++i) {
        std::string part, err;
        const int fd = replacefile::createPart(target, replacefile::PartName::PerWriter, part, err);
        ASSERT_GE(fd, 0) << err;
        ::close(fd);
        EXPECT_EQ(part.rfind(prefix, 0), 0u) << part;
        names.insert(part);
    }
    // A repeated name would collapse in the set and leave fewer than three.
    EXPECT_EQ(names.size(), 3u);
}

TEST(ReplaceFile, FailedRenameKeepsTheTarget) {
    TempDir t;
    const std::string target = (t / "dir").string();
    fs::create_directories(fs::path(target) / "full");  // a non-empty folder cannot be renamed over
    std::string part, err;
    // The part is "dir.part", a sibling of the folder, so creating it works and the failure is
    // left to the rename.
    const int fd = replacefile::createPart(target, replacefile::PartName::Shared, part, err);
    ASSERT_GE(fd, 0) << err;
    fill(fd, "x");
    EXPECT_FALSE(replacefile::publishPart(part, target, err));
    // rfind with position 0 is a starts-with test; the system's reason after the colon is left
    // open.
    EXPECT_EQ(err.rfind("couldn't replace " + target + ": ", 0), 0u) << err;
    EXPECT_TRUE(fs::is_directory(fs::path(target) / "full"));
    // A failed publish also removes the part, so the caller has nothing to clean up.
    EXPECT_FALSE(fs::exists(part));
}

}  // namespace
