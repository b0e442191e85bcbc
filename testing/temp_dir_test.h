// A GoogleTest fixture giving each test a fresh scratch folder `dir`, under the test program's
// build folder and named after the test, removed with its contents afterwards. Header only:
// ORVEL_TEST_BINARY_DIR is the test program's own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testing_support {

class TempDirTest : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::path(ORVEL_TEST_BINARY_DIR) / "tmp" /
              (std::string(info->test_suite_name()) + "_" + info->name());
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        std::filesystem::create_directories(dir, ec);
        ASSERT_FALSE(ec) << dir << ": " << ec.message();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace testing_support
