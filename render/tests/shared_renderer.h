// One renderer shared by every test of a GPU test program: made once by a global environment
// (each start zero-fills the 256 MiB staging area) with one sample and a small eye.
#pragma once

#include <gtest/gtest.h>

#include "render/renderer.h"

namespace gpu_test {

inline HslRenderer* g_renderer = nullptr;

class SharedRenderer : public ::testing::Environment {
public:
    explicit SharedRenderer(uint32_t eye) : eye_(eye) {}
    void SetUp() override {
        g_renderer = new HslRenderer;
        g_renderer->msaa = 1;
        ASSERT_TRUE(g_renderer->init(eye_, eye_));
    }
    void TearDown() override {
        g_renderer->shutdown();
        delete g_renderer;
        g_renderer = nullptr;
    }

private:
    uint32_t eye_;
};

}  // namespace gpu_test
