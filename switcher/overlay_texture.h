// The panel's picture handed to SteamVR as a Vulkan image: a small instance and device of its
// own on the GPU SteamVR renders with, three images filled in turn from persistently mapped
// staging buffers. The Vulkan loader is opened at run time (dlopen), so the switcher also
// starts where Vulkan is missing. Panel thread only.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/vr.h"

// Test seam: which loader files are tried, and a hook that sees every entry point looked up
// (vkGetInstanceProcAddr included) and returns the one to use; null counts as missing.
struct OverlayTextureSeam {
    std::vector<std::string> libraries{"libvulkan.so.1", "libvulkan.so"};
    std::function<PFN_vkVoidFunction(const char* name, PFN_vkVoidFunction found)> lookup;
};

struct OverlayTexture {
    static constexpr int kSlots = 3;

    struct Slot {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory imageMemory = VK_NULL_HANDLE;
        VkBuffer staging = VK_NULL_HANDLE;
        VkDeviceMemory stagingMemory = VK_NULL_HANDLE;
        void* mapped = nullptr;
        VkCommandBuffer commands = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        bool used = false;  // written at least once: the image is in TRANSFER_SRC_OPTIMAL
        bool pending = false;  // its fence is reset and a submission will signal it
    };

    uint32_t width = 0, height = 0;
    void* library = nullptr;  // the Vulkan loader; never closed
    PFN_vkGetInstanceProcAddr getInstanceProcAddr = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t queueFamily = UINT32_MAX;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    std::vector<std::string> deviceExtensions;
    std::array<Slot, kSlots> slots;
    int32_t next = 0;
    bool ready = false;

    // The function table.
    PFN_vkCreateInstance vkCreateInstance = nullptr;
    PFN_vkEnumerateInstanceExtensionProperties vkEnumerateInstanceExtensionProperties = nullptr;
    PFN_vkDestroyInstance vkDestroyInstance = nullptr;
    PFN_vkEnumeratePhysicalDevices vkEnumeratePhysicalDevices = nullptr;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties vkGetPhysicalDeviceQueueFamilyProperties = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties vkGetPhysicalDeviceMemoryProperties = nullptr;
    PFN_vkEnumerateDeviceExtensionProperties vkEnumerateDeviceExtensionProperties = nullptr;
    PFN_vkCreateDevice vkCreateDevice = nullptr;
    PFN_vkDestroyDevice vkDestroyDevice = nullptr;
    PFN_vkGetDeviceQueue vkGetDeviceQueue = nullptr;
    PFN_vkDeviceWaitIdle vkDeviceWaitIdle = nullptr;
    PFN_vkCreateImage vkCreateImage = nullptr;
    PFN_vkDestroyImage vkDestroyImage = nullptr;
    PFN_vkGetImageMemoryRequirements vkGetImageMemoryRequirements = nullptr;
    PFN_vkBindImageMemory vkBindImageMemory = nullptr;
    PFN_vkCreateBuffer vkCreateBuffer = nullptr;
    PFN_vkDestroyBuffer vkDestroyBuffer = nullptr;
    PFN_vkGetBufferMemoryRequirements vkGetBufferMemoryRequirements = nullptr;
    PFN_vkBindBufferMemory vkBindBufferMemory = nullptr;
    PFN_vkAllocateMemory vkAllocateMemory = nullptr;
    PFN_vkFreeMemory vkFreeMemory = nullptr;
    PFN_vkMapMemory vkMapMemory = nullptr;
    PFN_vkCreateCommandPool vkCreateCommandPool = nullptr;
    PFN_vkDestroyCommandPool vkDestroyCommandPool = nullptr;
    PFN_vkAllocateCommandBuffers vkAllocateCommandBuffers = nullptr;
    PFN_vkResetCommandBuffer vkResetCommandBuffer = nullptr;
    PFN_vkBeginCommandBuffer vkBeginCommandBuffer = nullptr;
    PFN_vkEndCommandBuffer vkEndCommandBuffer = nullptr;
    PFN_vkCmdPipelineBarrier vkCmdPipelineBarrier = nullptr;
    PFN_vkCmdCopyBufferToImage vkCmdCopyBufferToImage = nullptr;
    PFN_vkQueueSubmit vkQueueSubmit = nullptr;
    PFN_vkCreateFence vkCreateFence = nullptr;
    PFN_vkDestroyFence vkDestroyFence = nullptr;
    PFN_vkWaitForFences vkWaitForFences = nullptr;
    PFN_vkResetFences vkResetFences = nullptr;

    // Null in the program; tests point it at their own.
    const OverlayTextureSeam* seam = nullptr;

    // Builds the instance, device and three width x height images, using the OpenVR
    // connection that must already be open. False with a one-line reason in `error`, and
    // everything built released, on any failure.
    bool init(uint32_t width, uint32_t height, std::string& error);
    // Copies width x height x 4 bytes of `pixels` into the next image and gives it to SteamVR
    // for `overlayHandle`; the copy is complete before SteamVR gets it. False with a reason on
    // failure; false without one when not ready.
    bool upload(uint64_t overlayHandle, const void* pixels, std::string& error);
    // Releases every Vulkan object; safe on a partly built, failed or already destroyed object.
    void destroy();
    // R8G8B8A8_SRGB (43) when OH_SWITCHER_SRGB starts with '1', else R8G8B8A8_UNORM (37);
    // decided on the first call and kept for the process.
    static int32_t format();
    // The whitespace-separated words of `text`.
    static std::vector<std::string> split(const std::string& text);
    // Looks the instance-level and device-level entry points up through the new instance;
    // false at the first name that yields nothing.
    bool loadInstance();

private:
    PFN_vkVoidFunction find(const char* name, PFN_vkVoidFunction found) const;
    bool fail(std::string& error, std::string reason);
    int32_t memoryType(const VkPhysicalDeviceMemoryProperties& props, uint32_t allowed,
                       VkMemoryPropertyFlags want) const;
};
