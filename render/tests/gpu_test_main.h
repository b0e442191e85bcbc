// Main and fixture of the GPU test programs: the driver is pinned in memory after a first
// instance (so what it keeps stays attributable), and every test fails when the validation
// layer logged anything while it ran; the program fails when anything was logged at all.
// The layer writes each message at once and starts its log afresh with every new instance,
// so a test that makes another instance calls checkValidation() before it.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include "testing/test_files.h"

namespace gpu_test {

inline std::string validationLog() {
    const char* dir = std::getenv("VK_LAYER_SETTINGS_PATH");
    return dir ? std::string(dir) + "/validation.log" : std::string();
}

inline std::string logText() {
    const std::string path = validationLog();
    return path.empty() ? std::string() : testing_support::readText(path);
}

inline bool g_failed = false;

// A test whose validation messages fail it.
class GpuTest : public ::testing::Test {
protected:
    void SetUp() override { before_ = logText().size(); }
    void TearDown() override { checkValidation(); }
    // Fails the test when the log grew since the last check; the next instance restarts it.
    void checkValidation() {
        const std::string text = logText();
        if (text.size() > before_) {
            g_failed = true;
            ADD_FAILURE() << "validation layer:\n" << text.substr(before_);
        }
        before_ = 0;
    }

private:
    size_t before_ = 0;
};

inline void pinDriver() {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ci.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&ci, nullptr, &instance) != VK_SUCCESS) return;
    uint32_t n = 0;
    vkEnumeratePhysicalDevices(instance, &n, nullptr);
    // The loader unloads the driver with the last instance; keep it so leak reports of what
    // it keeps name it.
    dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    vkDestroyInstance(instance, nullptr);
}

inline int run(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string log = validationLog();
    if (!log.empty()) std::remove(log.c_str());
    pinDriver();
    const std::string first = logText();
    if (!first.empty()) std::fprintf(stderr, "validation layer messages:\n%s\n", first.c_str());
    const int rc = RUN_ALL_TESTS();
    const std::string text = logText();
    if (!first.empty() || g_failed) return 1;
    if (!text.empty()) {
        std::fprintf(stderr, "validation layer messages:\n%s\n", text.c_str());
        return 1;
    }
    return rc;
}

}  // namespace gpu_test

#define ORVEL_GPU_TEST_MAIN \
    int main(int argc, char** argv) { return gpu_test::run(argc, argv); }
