/*
 * Each call chooses between an atomic override and an environment value parsed once, on the first
 * call.
 */
#include "render/texture_cap.h"

#include <cstdlib>

std::atomic<int32_t> g_textureCap{-2};

namespace {
constexpr int32_t kCapNotSet = -2;
constexpr int32_t kDefaultCap = 2048;
}  // namespace

uint32_t maxDecodedSide() {
    static const int32_t envCap = [] {
        const char* v = std::getenv("OH_MAX_TEX");
        // Text that does not start with a number parses as 0, which lifts the cap.
        return v ? int32_t(std::strtol(v, nullptr, 10)) : kDefaultCap;
    }();
    const int32_t set = g_textureCap.load();
    const int32_t cap = set != kCapNotSet ? set : envCap;
    return cap == 0 ? 0xFFFFFFFFu : uint32_t(cap);
}

void setTextureCap(uint32_t cap) { g_textureCap.store(int32_t(cap)); }
