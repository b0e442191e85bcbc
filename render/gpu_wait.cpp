/*
 * One process-wide atomic pointer selects the wait function; each call loads it once, so the null
 * test and the call see the same value.
 */
#include "render/gpu_wait.h"

#include <atomic>

namespace render {
namespace {

std::atomic<FenceWaitFn> g_wait{nullptr};

}  // namespace

void setFenceWaitForTests(FenceWaitFn wait) { g_wait.store(wait); }

VkResult waitForFences(VkDevice device, uint32_t count, const VkFence* fences, uint64_t timeoutNs) {
    const FenceWaitFn wait = g_wait.load();
    return wait ? wait(device, count, fences, VK_TRUE, timeoutNs)
                : vkWaitForFences(device, count, fences, VK_TRUE, timeoutNs);
}

}  // namespace render
