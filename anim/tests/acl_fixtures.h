// Test helpers for compressed rig clips: the shared reference clips and aligned copies.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "anim/tests/acl_motion.h"
#include "core/tinyjson.h"
#include "testing/test_files.h"

namespace acltest {

namespace fs = std::filesystem;

// The shared reference clips, or empty when they are absent.
inline fs::path aclDir() {
    const fs::path shared = testing_support::sharedDir();
    if (shared.empty() || !fs::is_directory(shared / "testdata" / "acl")) return {};
    return shared / "testdata" / "acl";
}

inline HzAclBytes aligned(const Bytes& b) { return HzAclBytes(b.begin(), b.end()); }

inline uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

}  // namespace acltest
