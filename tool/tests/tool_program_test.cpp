// The built oenv-tool: what it links, what a terminal shows of its progress, and a package
// it made as the runtime lists it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test_files.h"
#include "tool/tests/tool_fixtures.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

struct Output {
    int status = -1;
    std::string text;  // standard output and standard error together
};

// Runs `args` with both output streams on one pipe, or on a new pseudo-terminal.
Output runProgram(const std::vector<std::string>& args, bool terminal,
                  const std::vector<std::string>& env = {}) {
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> e = env;
    for (char** p = environ; *p; ++p) e.push_back(*p);
    std::vector<char*> envp;
    for (std::string& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);

    Output out;
    int fd = -1;
    pid_t pid;
    if (terminal) {
        pid = forkpty(&fd, nullptr, nullptr, nullptr);
    } else {
        int p[2];
        if (pipe(p) != 0) return out;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            dup2(p[1], 2);
            close(p[0]);
            close(p[1]);
        } else {
            close(p[1]);
            fd = p[0];
        }
    }
    if (pid < 0) return out;
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;  // a terminal reports EIO once the child has gone
        out.text.append(buf, size_t(n));
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// What a terminal shows of `text`: "\r" goes back to the line's start and later characters
// overwrite; "\033[K" erases from the cursor to the line's end; trailing blanks dropped.
std::string screen(const std::string& text) {
    static const std::string kErase = "\033[K";
    std::vector<std::string> lines(1);
    size_t col = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (text.compare(i, kErase.size(), kErase) == 0) {
            if (col < lines.back().size()) lines.back().resize(col);
            i += kErase.size() - 1;
        } else if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            col = 0;
        } else {
            std::string& l = lines.back();
            if (col < l.size())
                l[col] = c;
            else
                l.push_back(c);
            ++col;
        }
    }
    std::string out;
    for (std::string& l : lines) {
        while (!l.empty() && l.back() == ' ') l.pop_back();
        out += l + "\n";
    }
    return out;
}

// Times differ from run to run: every number followed by " s" or " ms" becomes "T".
std::string withoutTimes(const std::string& s) {
    auto isNum = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t j = i;
        while (j < s.size() && isNum(s[j])) ++j;
        if (j > i && (i == 0 || !isNum(s[i - 1]))) {
            const std::string rest = s.substr(j, 4);
            const bool unit = rest.rfind(" ms", 0) == 0 || rest.rfind(" s", 0) == 0;
            const size_t len = rest.rfind(" ms", 0) == 0 ? 3 : 2;
            const char after = j + len < s.size() ? s[j + len] : ' ';
            if (unit && !std::isalnum(static_cast<unsigned char>(after))) {
                out += "T";
                i = j + len;
                continue;
            }
        }
        if (j > i) {
            out.append(s, i, j - i);
            i = j;
        } else {
            out += s[i++];
        }
    }
    return out;
}

fs::path boxModel() {
    return testing_support::sharedDir() /
           "testdata/assimp/test/models/glTF2/BoxTextured-glTF-Binary/BoxTextured.glb";
}

TEST(OenvToolProgram, LinksNoVulkan) {
    const std::string cmd = std::string("readelf -d '") + ORVEL_TOOL_BIN + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string text;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) text += buf;
    ASSERT_EQ(pclose(p), 0) << text;
    EXPECT_NE(text.find("(NEEDED)"), std::string::npos) << text;
    EXPECT_EQ(text.find("libvulkan"), std::string::npos) << text;
    EXPECT_EQ(text.find("openvr"), std::string::npos) << text;
}

TEST(OenvToolProgram, TerminalShowsWhatScriptsSee) {
    if (!fs::exists(boxModel())) GTEST_SKIP() << "shared test data absent: " << boxModel();
    TempDir tmp{"orvel-tool-pty"};
    // No walk cache: both runs bake the walk grid and say so alike.
    const std::vector<std::string> env = {"ORVEL_TEX_CACHE=" + (tmp / "tex").string(),
                                          "XDG_CACHE_HOME=" + tmp.path.string(),
                                          "OH_NO_WALK_CACHE=1"};
    const std::string out = (tmp / "box.oenv").string();
    const Output plain = runProgram({ORVEL_TOOL_BIN, "pack", out, boxModel().string()}, false, env);
    ASSERT_EQ(plain.status, 0) << plain.text;
    EXPECT_EQ(plain.text.find('\r'), std::string::npos) << plain.text;
    const Output tty = runProgram({ORVEL_TOOL_BIN, "pack", out, boxModel().string()}, true, env);
    ASSERT_EQ(tty.status, 0) << tty.text;
    // The terminal run drew and wiped progress lines.
    EXPECT_NE(tty.text.find("pack: "), std::string::npos) << tty.text;
    // A log also gets a line every 10 s while the bake runs (a slow machine's), which the
    // terminal's line redraws in place.
    std::string logged;
    std::istringstream lines(screen(plain.text));
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("pack: visibility ", 0) != 0) logged += l + "\n";
    EXPECT_EQ(withoutTimes(screen(tty.text)), withoutTimes(logged));
}

// A 6 x 6 x 3 m room around a closed crate, one mesh a surface, for a pack that bakes.
std::string bakingRoom() {
    using toolfix::MeshPart;
    using toolfix::V;
    auto quad = [](MeshPart& m, V o, V e1, V e2) {
        const uint16_t b = uint16_t(m.positions.size());
        m.positions.push_back(o);
        m.positions.push_back({o[0] + e1[0], o[1] + e1[1], o[2] + e1[2]});
        m.positions.push_back({o[0] + e1[0] + e2[0], o[1] + e1[1] + e2[1], o[2] + e1[2] + e2[2]});
        m.positions.push_back({o[0] + e2[0], o[1] + e2[1], o[2] + e2[2]});
        for (int i : {0, 1, 2, 0, 2, 3}) m.indices.push_back(uint16_t(b + i));
    };
    MeshPart floor{"floor", {}, {}}, walls{"walls", {}, {}}, crate{"crate", {}, {}};
    quad(floor, {-3, 0, -3}, {0, 0, 6}, {6, 0, 0});
    quad(walls, {-3, 3, -3}, {6, 0, 0}, {0, 0, 6});
    quad(walls, {-3, 0, -3}, {6, 0, 0}, {0, 3, 0});
    quad(walls, {-3, 0, 3}, {0, 3, 0}, {6, 0, 0});
    quad(walls, {-3, 0, -3}, {0, 3, 0}, {0, 0, 6});
    quad(walls, {3, 0, -3}, {0, 0, 6}, {0, 3, 0});
    quad(crate, {-0.5f, 1, -0.5f}, {1, 0, 0}, {0, 0, 1});
    quad(crate, {-0.5f, 0, -0.5f}, {0, 0, 1}, {1, 0, 0});
    quad(crate, {-0.5f, 0, -0.5f}, {0, 1, 0}, {1, 0, 0});
    quad(crate, {-0.5f, 0, 0.5f}, {1, 0, 0}, {0, 1, 0});
    quad(crate, {-0.5f, 0, -0.5f}, {0, 0, 1}, {0, 1, 0});
    quad(crate, {0.5f, 0, -0.5f}, {0, 1, 0}, {0, 0, 1});
    return toolfix::gltfText({floor, walls, crate});
}

// The visibility bake's line is drawn on a terminal and wiped before the bake's summary, so
// the screen shows what a log shows.
TEST(OenvToolProgram, TerminalShowsTheVisibilityBake) {
    TempDir tmp{"orvel-tool-pty-vis"};
    const std::vector<std::string> env = {"ORVEL_TEX_CACHE=" + (tmp / "tex").string(),
                                          "XDG_CACHE_HOME=" + tmp.path.string(),
                                          "OH_NO_WALK_CACHE=1"};
    const fs::path model = tmp / "room.gltf";
    ASSERT_TRUE(testing_support::writeFile(model, bakingRoom()));
    const std::string out = (tmp / "room.oenv").string();
    const Output plain = runProgram({ORVEL_TOOL_BIN, "pack", out, model.string()}, false, env);
    ASSERT_EQ(plain.status, 0) << plain.text;
    ASSERT_NE(plain.text.find("[optimize] from "), std::string::npos) << plain.text;
    const Output tty = runProgram({ORVEL_TOOL_BIN, "pack", out, model.string()}, true, env);
    ASSERT_EQ(tty.status, 0) << tty.text;
    EXPECT_NE(tty.text.find("pack: visibility 0 of "), std::string::npos) << tty.text;
    EXPECT_NE(tty.text.find(" eye spots (0%)"), std::string::npos) << tty.text;
    // A log also gets a line every 10 s while the bake runs (a slow machine's), which the
    // terminal's line redraws in place.
    std::string logged;
    std::istringstream lines(screen(plain.text));
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("pack: visibility ", 0) != 0) logged += l + "\n";
    EXPECT_EQ(withoutTimes(screen(tty.text)), withoutTimes(logged));
}

// A library's line printed while a line is drawn (the loader's, under upgrade's "loading"
// line, which is the longer) clears the line first: the screen shows what a log shows.
TEST(OenvToolProgram, TerminalClearsTheLineForLibraryLines) {
    TempDir tmp{"orvel-tool-pty-log"};
    // No visibility bake: the loader's line is the one looked at.
    const std::vector<std::string> env = {"ORVEL_TEX_CACHE=" + (tmp / "tex").string(),
                                          "XDG_CACHE_HOME=" + tmp.path.string(),
                                          "OH_NO_WALK_CACHE=1", "OH_NO_VIS_CULL=1"};
    const fs::path model = tmp / "room.gltf";
    ASSERT_TRUE(testing_support::writeFile(model, bakingRoom()));
    // Upgrade prints "[scene] environment ..." while its "NAME.oenv: loading" line is drawn.
    const std::string name = "a-room-whose-package-name-is-longer-than-the-loader-line";
    const fs::path first = tmp / (name + ".oenv");
    const Output made = runProgram(
        {ORVEL_TOOL_BIN, "pack", first.string(), model.string()}, false, env);
    ASSERT_EQ(made.status, 0) << made.text;
    const fs::path second = tmp / "copy" / first.filename();
    fs::create_directories(second.parent_path());
    fs::copy_file(first, second);
    const Output plain = runProgram({ORVEL_TOOL_BIN, "upgrade", first.string()}, false, env);
    ASSERT_EQ(plain.status, 0) << plain.text;
    ASSERT_NE(plain.text.find("[scene] environment "), std::string::npos) << plain.text;
    const Output tty = runProgram({ORVEL_TOOL_BIN, "upgrade", second.string()}, true, env);
    ASSERT_EQ(tty.status, 0) << tty.text;
    EXPECT_NE(tty.text.find(": loading"), std::string::npos) << tty.text;
    std::string logged = screen(plain.text);
    const std::string from = first.string(), to = second.string();
    for (size_t at; (at = logged.find(from)) != std::string::npos;)
        logged.replace(at, from.size(), to);
    EXPECT_EQ(withoutTimes(screen(tty.text)), withoutTimes(logged));
}

TEST(OenvToolProgram, RuntimeListsThePackagesMeshes) {
    if (!fs::exists(boxModel())) GTEST_SKIP() << "shared test data absent: " << boxModel();
    if (std::string(ORVEL_HOME_BIN).empty()) GTEST_SKIP() << "orvel-home is not in this build";
    TempDir tmp{"orvel-tool-list"};
    const std::vector<std::string> env = {"ORVEL_TEX_CACHE=" + (tmp / "tex").string(),
                                          "ORVEL_OENV_CACHE=" + (tmp / "oenv").string(),
                                          "XDG_CACHE_HOME=" + tmp.path.string()};
    const std::string out = (tmp / "box.oenv").string();
    ASSERT_EQ(runProgram({ORVEL_TOOL_BIN, "pack", out, boxModel().string()}, false, env).status, 0);
    const Output fromModel =
        runProgram({ORVEL_HOME_BIN, "--list", boxModel().string()}, false, env);
    const Output fromPackage = runProgram({ORVEL_HOME_BIN, "--list", out}, false, env);
    ASSERT_EQ(fromPackage.status, 0) << fromPackage.text;
    // The mesh lines of the listing ("  0 overlay=..."), the same for model and package.
    auto meshLines = [](const std::string& text) {
        std::string lines;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string l = text.substr(at, end - at);
            size_t k = l.find_first_not_of(' ');
            const size_t digits = k == std::string::npos ? k : l.find_first_not_of("0123456789", k);
            if (digits != std::string::npos && digits > k && l.compare(digits, 9, " overlay=") == 0)
                lines += l + "\n";
            at = end + 1;
        }
        return lines;
    };
    const std::string want = meshLines(fromModel.text);
    EXPECT_FALSE(want.empty()) << fromModel.text;
    EXPECT_EQ(meshLines(fromPackage.text), want) << fromPackage.text;
}

}  // namespace
