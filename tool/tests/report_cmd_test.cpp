// The packer's report command: loads environments as the runtime does and prints their home
// reports, with status 3 for serious findings.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "import/tests/home_apk.h"
#include "testing/test_files.h"
#include "tool/tests/tool_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using V = std::array<float, 3>;

struct MeshPart {
    std::string name;
    std::vector<V> positions;
    std::vector<uint32_t> indices;
};

std::string base64(const std::vector<uint8_t>& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        const uint32_t a = in[i], b = i + 1 < in.size() ? in[i + 1] : 0,
                       c = i + 2 < in.size() ? in[i + 2] : 0;
        const uint32_t v = a << 16 | b << 8 | c;
        out += k[v >> 18 & 63];
        out += k[v >> 12 & 63];
        out += i + 1 < in.size() ? k[v >> 6 & 63] : '=';
        out += i + 2 < in.size() ? k[v & 63] : '=';
    }
    return out;
}

// A glTF file of `parts`, one node each, its buffer inline.
std::string gltf(const std::vector<MeshPart>& parts) {
    std::vector<uint8_t> buf;
    std::string views, accessors, meshes, nodes, list;
    const auto append = [&](const void* p, size_t n) {
        const size_t at = buf.size();
        buf.resize(at + n);
        std::memcpy(buf.data() + at, p, n);
        return at;
    };
    for (size_t k = 0; k < parts.size(); ++k) {
        const MeshPart& p = parts[k];
        const size_t pos = append(p.positions.data(), p.positions.size() * sizeof(V));
        const size_t idx = append(p.indices.data(), p.indices.size() * 4);
        const std::string sep = k ? "," : "";
        const std::string n = std::to_string(k);
        views += sep + "{\"buffer\":0,\"byteOffset\":" + std::to_string(pos) +
                 ",\"byteLength\":" + std::to_string(p.positions.size() * sizeof(V)) +
                 "},{\"buffer\":0,\"byteOffset\":" + std::to_string(idx) +
                 ",\"byteLength\":" + std::to_string(p.indices.size() * 4) + "}";
        accessors += sep + "{\"bufferView\":" + std::to_string(2 * k) +
                     ",\"componentType\":5126,\"count\":" + std::to_string(p.positions.size()) +
                     ",\"type\":\"VEC3\"},{\"bufferView\":" + std::to_string(2 * k + 1) +
                     ",\"componentType\":5125,\"count\":" + std::to_string(p.indices.size()) +
                     ",\"type\":\"SCALAR\"}";
        meshes += sep + "{\"name\":\"" + p.name + "\",\"primitives\":[{\"attributes\":{" +
                  "\"POSITION\":" + std::to_string(2 * k) +
                  "},\"indices\":" + std::to_string(2 * k + 1) + "}]}";
        nodes += sep + "{\"name\":\"" + p.name + "\",\"mesh\":" + n + "}";
        list += sep + n;
    }
    return "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[" + list +
           "]}],\"nodes\":[" + nodes + "],\"meshes\":[" + meshes + "],\"accessors\":[" + accessors +
           "],\"bufferViews\":[" + views +
           "],\"buffers\":[{\"byteLength\":" + std::to_string(buf.size()) +
           ",\"uri\":\"data:application/octet-stream;base64," + base64(buf) + "\"}]}";
}

// A floor of 12 m by 12 m, facing up.
MeshPart floorPart() {
    constexpr float kHalf = 6;
    return {"floor",
            {{-kHalf, 0, -kHalf}, {kHalf, 0, -kHalf}, {kHalf, 0, kHalf}, {-kHalf, 0, kHalf}},
            {0, 2, 1, 0, 3, 2}};
}

class ReportCommand : public ::testing::Test {
protected:
    TempDir tmp{"orvel-tool-report"};
    TempDir cache{"orvel-tool-report-cache"};
    void SetUp() override {
        setenv("ORVEL_TEX_CACHE", (cache / "tex").c_str(), 1);
        setenv("ORVEL_OENV_CACHE", (cache / "oenv").c_str(), 1);
        setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
    }
    std::string model(const std::string& file, const std::vector<MeshPart>& parts) {
        const fs::path p = tmp / file;
        EXPECT_TRUE(testing_support::writeFile(p, gltf(parts)));
        return p.string();
    }
    // A room with a floor, and one with a mesh whose position is not a number beside it.
    std::string good() { return model("room.gltf", {floorPart()}); }
    std::string broken() {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        return model("broken.gltf",
                     {floorPart(), {"spike", {{0, 1, 0}, {1, 1, 0}, {0, nan, 1}}, {0, 1, 2}}});
    }
    std::string apk(const std::string& file, const std::string& package) {
        homeapk::Home h;
        const uint64_t mesh = h.mesh("m/a.mesh");
        h.top =
            h.doc("space.hstf",
                  homeapk::document({homeapk::entity("e", "A", {homeapk::meshComponent(mesh)})}));
        const fs::path path = tmp / file;
        EXPECT_TRUE(homeapk::writeApk(path, h.sceneZip(tmp / "scene.tmp"), package));
        return path.string();
    }
};

size_t lines(const std::string& s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

TEST_F(ReportCommand, StatusIsTheWorstOfTheEnvironments) {
    const std::string room = good(), spike = broken();
    const std::string missing = (tmp / "missing.gltf").string();
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"report", room}, 0},
        {{"report", spike}, 3},
        {{"report", "--json", spike}, 3},
        {{"report", missing}, 1},
        {{"report", room, missing}, 1},
        {{"report", missing, spike}, 3},
        {{"report", spike, missing, room}, 3},
    };
    for (const Case& c : cases) {
        const ToolRun r = runTool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.size() << " " << c.args.back() << "\n" << r.out;
    }
    const ToolRun r = runTool({"report", missing, spike});
    EXPECT_NE(r.err.find("oenv-tool: " + missing + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Positions that aren't numbers in "), std::string::npos) << r.out;
    // The empty line comes before the second environment, also after one that failed.
    EXPECT_EQ(r.out.rfind("\n", 0), 0u) << r.out;
}

TEST_F(ReportCommand, TextAndJsonLayout) {
    const std::string room = good();
    const ToolRun one = runTool({"report", room});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_FALSE(one.out.empty());
    EXPECT_EQ(one.out.back(), '\n');
    const ToolRun two = runTool({"report", room, room});
    EXPECT_EQ(two.out, one.out + "\n" + one.out);

    const ToolRun json = runTool({"report", "--json", room, room});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(lines(json.out), 2u) << json.out;
    const size_t cut = json.out.find('\n') + 1;
    EXPECT_EQ(json.out.substr(0, cut), json.out.substr(cut));
    EXPECT_EQ(json.out.rfind("{", 0), 0u) << json.out;

    // Alone, --json names an input.
    const ToolRun alone = runTool({"report", "--json"});
    EXPECT_EQ(alone.status, 1);
    EXPECT_NE(alone.err.find("oenv-tool: --json: "), std::string::npos) << alone.err;
    EXPECT_EQ(alone.out, "");
}

TEST_F(ReportCommand, FootprintAndVistaAreOneEnvironment) {
    const std::string foot = apk("footprint.apk", "com.example.shell.alps");
    const std::string vista = apk("vista.apk", "com.example.shell.alps_vista");
    const ToolRun r = runTool({"report", "--json", foot + "+" + vista});
    EXPECT_NE(r.status, 1) << r.err;
    EXPECT_EQ(lines(r.out), 1u) << r.out;
    EXPECT_NE(r.out.find("\"meshes\":2"), std::string::npos) << r.out;
}

}  // namespace
