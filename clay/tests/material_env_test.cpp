// The material step's once-per-process switches (QMB_LMGAIN, QMB_LMDBG, QMB_FOGDBG,
// QMB_VATDBG). They are read on first use and kept, so these tests run in a process started
// with them set (see clay_tests.cmake); without them the tests skip.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "clay/loader_record.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool switchesSet() { return std::getenv("QMB_LMGAIN") && std::getenv("QMB_LMDBG"); }

OpaLoader loader() {
    OpaLoader l;
    OpaLoader::Tex lm;
    lm.name = "lm";
    lm.width = lm.height = 2;
    lm.rgba = Bytes(16, 100);
    lm.src = std::make_shared<TexSource>();
    l.textures.push_back(lm);
    OpaLoader::Tex dark = lm;
    dark.name = "dark";
    dark.rgba = Bytes(16, 10);
    l.textures.push_back(dark);
    l.texIds[5] = "lm";
    OpaLoader::MatProps p;
    p.lightmapId = 5;
    p.lightmapPower[0] = 1.5f;
    l.matProps["lit"] = p;
    OpaLoader::MatProps d;
    d.diffuseBase = "dark";
    l.matProps["darkmat"] = d;
    l.mats = {{1, "M/Lit.mat.asset"}, {2, "M/DarkMat.mat.asset"}};
    return l;
}

TEST(ProcessEnv, LightmapGainAndDebugLines) {
    if (!switchesSet()) GTEST_SKIP() << "run by CTest with the QMB_ switches set";
    OpaLoader l = loader();
    MeshData m;
    testing::internal::CaptureStderr();
    l.applyMaterial(m, 0, {}, 3);
    // Changing the variable now has no effect: it was read once.
    ::setenv("QMB_LMGAIN", "5", 1);
    MeshData again;
    l.applyMaterial(again, 0, {}, 4);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FLOAT_EQ(m.lightmapTint[0], 3.0f);  // 1.5 x gain 2
    EXPECT_FLOAT_EQ(again.lightmapTint[0], 3.0f);
    EXPECT_NE(err.find("[OPA]   LIGHTMAP-BASE mesh#3 tex='lm' (2x2) lmPow=(1.5,1.0,1.0) gain=2.0\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[OPA]   submesh mat[0] stem='lit' -> tex '<none>' (0x0) blend=0 vcolRGB="),
              std::string::npos)
        << err;
}

TEST(ProcessEnv, DarkTextureLine) {
    if (!switchesSet()) GTEST_SKIP() << "run by CTest with the QMB_ switches set";
    OpaLoader l = loader();
    MeshData m;
    testing::internal::CaptureStderr();
    l.applyMaterial(m, 1, {}, 9);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[OPA]   DARKTEX texmean=10.0 vcol=(0,0,0) mesh#9 stem='darkmat' tex='dark'\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[OPA]   submesh mat[1] stem='darkmat' -> tex 'dark' (2x2) blend=0 | "
                       "diffId=0 lmId=0 lmTex='<none>'\n"),
              std::string::npos)
        << err;
}

}  // namespace
