// The current choice: its key, and replacing it so that a failed write leaves it as it was.
#include "switcher/current_env.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "switcher/tests/switcher_fixture.h"

namespace {

using namespace switcher_test;

// The key is derived from the files, as for a scanned entry, so the two cannot disagree.
Env pairEnv() {
    Env e;
    e.name = "Foot + Vista";
    e.files = {"foot.apk", "vista.apk"};
    e.key = keyOf(e.files);
    return e;
}

// Names in the data root that are working files of `current`.
std::vector<std::string> leftOverParts(const fs::path& root) {
    // The error code makes a missing folder give an empty list instead of an exception.
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec))
        if (e.path().filename().string().rfind("current.part", 0) == 0)
            v.push_back(e.path().filename().string());
    return v;
}

TEST(CurrentEnv, SetThenKey) {
    Scratch s;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(setCurrent(pairEnv()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[orvel-switcher] switched to Foot + Vista\n");
    // The file holds one name on each line, the last one ended too, and this is the same text as
    // the key.
    EXPECT_EQ(testing_support::readText(s.root / "current"), "foot.apk\nvista.apk\n");
    EXPECT_EQ(currentKey(), "foot.apk\nvista.apk\n");
    EXPECT_TRUE(leftOverParts(s.root).empty());
}

TEST(CurrentEnv, KeyFromTheFile) {
    Scratch s;
    EXPECT_EQ(currentKey(), "") << "no file: nothing chosen";
    // Reading drops empty lines and ends the last name with a newline, so "a.apk\n\nb.apk" and
    // "a.apk\nb.apk\n" are the same choice. Spaces and carriage returns are kept as part of the
    // name.
    const struct {
        const char* text;
        const char* key;
    } cases[] = {
        {"a.apk\n\nb.apk", "a.apk\nb.apk\n"}, {"\n\n", ""}, {"", ""}, {"a.apk\r\n", "a.apk\r\n"},
        {" a.apk \n", " a.apk \n"},
    };
    for (const auto& c : cases) {
        s.file(s.root / "current", c.text);
        EXPECT_EQ(currentKey(), c.key) << testing::PrintToString(std::string(c.text));
    }
    EXPECT_EQ(readText(s.root / "nothing-here"), "");
}

// CI runs as root, so a write is made to fail by the file-size limit in a child.
TEST(CurrentEnv, FailedWriteLeavesCurrentAlone) {
    Scratch s;
    const std::string before = "old.apk\n";
    s.file(s.root / "current", before);
    Env e;
    e.name = "Long";
    e.files = {std::string(200, 'l') + ".apk"};
    // The limit is set in a child process so that it cannot affect the writes of later tests.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal would kill the child; when it is ignored, the write returns an
        // error that setCurrent can report.
        signal(SIGXFSZ, SIG_IGN);
        // The new text takes 205 bytes: 200 letters, the extension and a newline.
        const struct rlimit lim = {16, 16};  // bytes: below the new text
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
        // The statuses tell the outcomes apart: 0 for a reported failure, 1 for a wrong success, 3
        // for a limit that could not be set. _exit skips the destructors and exit handlers that
        // the child shares with the test process.
        _exit(setCurrent(e) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "setCurrent reports the failed write";
    EXPECT_EQ(testing_support::readText(s.root / "current"), before);
    EXPECT_TRUE(leftOverParts(s.root).empty());
}

TEST(CurrentEnv, FailedRenameLeavesCurrentAlone) {
    Scratch s;
    // The new text can be written, but no file can be renamed over a directory, so the failure
    // comes at the last step and the working file must still be cleared away.
    fs::create_directories(s.root / "current" / "inside");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(setCurrent(pairEnv()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the caller words the message";
    EXPECT_TRUE(fs::is_directory(s.root / "current" / "inside"));
    EXPECT_TRUE(leftOverParts(s.root).empty());
}

TEST(CurrentEnv, MissingDataRootFails) {
    Scratch s;
    // setCurrent does not create the data root by itself.
    fs::remove_all(s.root);
    EXPECT_FALSE(setCurrent(pairEnv()));
    EXPECT_FALSE(fs::exists(s.root / "current"));
}

}  // namespace
