// Every wait of the renderer for the GPU goes through here, each with a bound: a GPU that
// never finishes is treated as a lost device instead of blocking the process for good.
// The fence wait can be replaced by a test to simulate a stuck GPU.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

namespace render {

// Bounds of the waits (the renderer's defaults; its owner may set longer ones).
constexpr uint64_t kNsPerMs = 1000000;
constexpr uint64_t kFrameWaitNs = 2000 * kNsPerMs;     // one frame's work
constexpr uint64_t kShutdownWaitNs = 5000 * kNsPerMs;  // unload, shut-down, uploads

// The stand-in signature: vkWaitForFences' own.
using FenceWaitFn = VkResult (*)(VkDevice, uint32_t, const VkFence*, VkBool32, uint64_t);

// Test seam: every bounded wait calls `wait` instead of the driver's vkWaitForFences; null
// restores the driver's. Set it only while no renderer thread waits.
void setFenceWaitForTests(FenceWaitFn wait);

// vkWaitForFences (all fences) through the seam with `timeoutNs`. Any thread.
VkResult waitForFences(VkDevice device, uint32_t count, const VkFence* fences, uint64_t timeoutNs);

}  // namespace render
