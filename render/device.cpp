// Instance, device, queue, command buffers, frame waits and shutdown of the renderer.
// Everything here runs on the owning thread except waitFrameSerial and gpuBusy.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/device_caps.h"
#include "render/foveation.h"
#include "render/pipeline_cache.h"
#include "render/renderer.h"
#include "render/sample_count.h"

std::atomic<int32_t> g_allocCount{0};

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

namespace {

constexpr uint32_t kMaxSets = 16384;
constexpr uint32_t kTimestampQueries = 8192;
// 128 bytes is the push constant size Vulkan guarantees on every device, so init makes the guide's
// layout without checking a limit.
constexpr uint32_t kGuidePushBytes = 128;
// With OH_EARLY_WHY set, canRecordEarly logs the first refusal and then every 300th, so that a
// reason which holds for many frames does not flood the log.
constexpr uint32_t kEarlyWhyEvery = 300;
constexpr uint32_t kVendorQualcomm = 0x5143, kVendorArm = 0x13B5, kVendorApple = 0x106B,
                   kVendorImagination = 0x1010;

bool offered(const std::vector<VkExtensionProperties>& list, const char* name) {
    for (const auto& e : list)
        if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
}

// Keeps the pointer, not a copy of the text: the string behind it must stay alive and unchanged
// until the Vulkan create call has read the list. Duplicates are compared by content, since an
// extension may be asked for both by the platform and by init itself.
void addOnce(std::vector<const char*>& list, const char* name) {
    for (const char* n : list)
        if (std::strcmp(n, name) == 0) return;
    list.push_back(name);
}

// An unset variable equals nothing, not even an empty value.
bool envEquals(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

}  // namespace

HslRenderer::HslRenderer() = default;
HslRenderer::~HslRenderer() = default;

// Picks the GPU counters named by OH_PERF, a comma-separated list of name parts. It fills chosen,
// perfNames and perfStorage in step, so one index means the same counter in all three. It runs
// before the device exists, hence the instance-level entry points, and needs physical_ and
// queueFamily set. When chosen stays empty, init enables no performance extension and makes no
// pool.
void HslRenderer::choosePerfCounters(std::vector<uint32_t>& chosen) {
    const char* want = std::getenv("OH_PERF");
    if (!want) return;
    auto enumerate =
        reinterpret_cast<PFN_vkEnumeratePhysicalDeviceQueueFamilyPerformanceQueryCountersKHR>(
            vkGetInstanceProcAddr(
                instance_, "vkEnumeratePhysicalDeviceQueueFamilyPerformanceQueryCountersKHR"));
    auto passes = reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyPerformanceQueryPassesKHR>(
        vkGetInstanceProcAddr(instance_,
                              "vkGetPhysicalDeviceQueueFamilyPerformanceQueryPassesKHR"));
    uint32_t extCount = 0;
    vkEnumerateDeviceExtensionProperties(physical_, nullptr, &extCount, nullptr);
    std::vector<VkExtensionProperties> exts(extCount);
    vkEnumerateDeviceExtensionProperties(physical_, nullptr, &extCount, exts.data());
    // The loader hands out these entry points whatever the device offers: ask only a device
    // that has the extension.
    uint32_t count = 0;
    if (!enumerate || !passes || !offered(exts, VK_KHR_PERFORMANCE_QUERY_EXTENSION_NAME) ||
        enumerate(physical_, queueFamily, &count, nullptr, nullptr) != VK_SUCCESS || count == 0) {
        std::fprintf(stderr, "[render] perf: no counters (on Turnip, TU_DEBUG=perfc)\n");
        return;
    }
    // Each element must carry its structure type before the driver fills the arrays, so both
    // vectors are built from a typed prototype instead of being merely sized.
    std::vector<VkPerformanceCounterKHR> counters(count,
                                                  {VK_STRUCTURE_TYPE_PERFORMANCE_COUNTER_KHR});
    std::vector<VkPerformanceCounterDescriptionKHR> descs(
        count, {VK_STRUCTURE_TYPE_PERFORMANCE_COUNTER_DESCRIPTION_KHR});
    if (enumerate(physical_, queueFamily, &count, counters.data(), descs.data()) != VK_SUCCESS) {
        std::fprintf(stderr, "[render] perf: no counters (on Turnip, TU_DEBUG=perfc)\n");
        return;
    }
    // The value "list" only prints what the queue family offers; chosen stays empty, so the run
    // goes on without counting.
    if (std::strcmp(want, "list") == 0) {
        for (uint32_t i = 0; i < count; ++i)
            std::fprintf(stderr, "[render] perf counter %u: %s (%s)\n", i, descs[i].name,
                         descs[i].category);
        return;
    }
    std::vector<std::string> texts;
    // Splits at commas and drops empty pieces: "a,,b" gives "a" and "b". An empty piece must not
    // get through, because an empty text is found in every name and would choose all counters.
    for (const char* p = want;;) {
        const char* comma = std::strchr(p, ',');
        std::string t = comma ? std::string(p, comma) : std::string(p);
        if (!t.empty()) texts.push_back(t);
        if (!comma) break;
        p = comma + 1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const std::string name = descs[i].name;
        // The match is a case-sensitive substring test. The break keeps a counter that fits two
        // texts from being added twice, and the result follows the driver's counter order, not the
        // order of the texts.
        for (const auto& t : texts) {
            if (has(name, t.c_str())) {
                chosen.push_back(i);
                perfNames.push_back(name);
                perfStorage.push_back(uint32_t(counters[i].storage));
                break;
            }
        }
    }
    // Only one query pass is made for a frame, so counters are dropped from the end until the rest
    // fit in one. If the first two of three fit together and the third does not, the third goes
    // and the loop stops at two. All three lists are popped together to stay aligned.
    while (!chosen.empty()) {
        VkQueryPoolPerformanceCreateInfoKHR pi{
            VK_STRUCTURE_TYPE_QUERY_POOL_PERFORMANCE_CREATE_INFO_KHR};
        pi.queueFamilyIndex = queueFamily;
        pi.counterIndexCount = uint32_t(chosen.size());
        pi.pCounterIndices = chosen.data();
        uint32_t need = 0;
        passes(physical_, &pi, &need);
        if (need <= 1) break;
        std::fprintf(stderr, "[render] perf: %s left out (more than one pass)\n",
                     perfNames.back().c_str());
        chosen.pop_back();
        perfNames.pop_back();
        perfStorage.pop_back();
    }
}

// Brings the renderer up in an order set by its data: offered extensions decide the feature chain,
// the chain decides the capabilities, and these decide which extensions and features the device is
// created with. A failed step returns false and keeps what was already made, with the failed
// handle set to null, since shutdown tests handles before it destroys them.
bool HslRenderer::init(uint32_t width, uint32_t height) {
    // 1. Eye size; at most two views exist (per-layer views, gaze centres, offsets).
    eyeWidth = width;
    eyeHeight = height;
    views = std::clamp(views, 1u, 2u);

    // 2. Instance: the platform's extensions plus portability enumeration when offered; no
    // layers (validation comes through the loader's environment).
    uint32_t instExtCount = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &instExtCount, nullptr);
    std::vector<VkExtensionProperties> instExts(instExtCount);
    vkEnumerateInstanceExtensionProperties(nullptr, &instExtCount, instExts.data());
    std::vector<const char*> instNames;
    for (const auto& e : instanceExtensions) addOnce(instNames, e.c_str());
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    // The loader hides drivers that implement only the portability subset, such as MoltenVK on
    // Apple systems, unless this flag is set, and the flag is valid only with the extension
    // enabled.
    if (offered(instExts, VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME)) {
        addOnce(instNames, VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME);
        ici.flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
    }
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "Orvel Home";
    // Version 1.2 is what makes the Vulkan11 and Vulkan12 feature structures, timeline semaphores
    // and vkWaitSemaphores usable without extensions of their own.
    app.apiVersion = VK_API_VERSION_1_2;
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = uint32_t(instNames.size());
    ici.ppEnabledExtensionNames = instNames.data();
    if (VkResult r = vkCreateInstance(&ici, nullptr, &instance_); r != VK_SUCCESS) {
        instance_ = VK_NULL_HANDLE;
        std::fprintf(stderr, "[render] %s failed: %d\n",
                     "vkCreateInstance(&ici, nullptr, &instance_)", int(r));
        return false;
    }

    // 3. Physical device.
    if (pickDevice) physical_ = pickDevice(instance_);
    // Reached without a pickDevice callback and also when the callback returned null; the first
    // device the loader lists is then taken.
    if (!physical_) {
        uint32_t n = 0;
        vkEnumeratePhysicalDevices(instance_, &n, nullptr);
        std::vector<VkPhysicalDevice> devs(n);
        if (n) vkEnumeratePhysicalDevices(instance_, &n, devs.data());
        if (n) physical_ = devs[0];
    }
    if (!physical_) {
        std::fprintf(stderr, "[render] no Vulkan GPU\n");
        return false;
    }
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(physical_, &props);
    vkGetPhysicalDeviceMemoryProperties(physical_, &memProps);

    // 4. Samples.
    samples = render::chooseSamples(msaa, props.limits.framebufferColorSampleCounts,
                                    props.limits.framebufferDepthSampleCounts);

    // 5. Device extensions offered.
    uint32_t devExtCount = 0;
    vkEnumerateDeviceExtensionProperties(physical_, nullptr, &devExtCount, nullptr);
    std::vector<VkExtensionProperties> devExts(devExtCount);
    vkEnumerateDeviceExtensionProperties(physical_, nullptr, &devExtCount, devExts.data());
    const bool hasAstcHdr = offered(devExts, VK_EXT_TEXTURE_COMPRESSION_ASTC_HDR_EXTENSION_NAME);
    const bool hasFdm = offered(devExts, VK_EXT_FRAGMENT_DENSITY_MAP_EXTENSION_NAME);
    const bool hasFdmOffset = offered(devExts, VK_QCOM_FRAGMENT_DENSITY_MAP_OFFSET_EXTENSION_NAME);

    // 6. Features, one chain.
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDeviceVulkan11Features f11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceTextureCompressionASTCHDRFeaturesEXT hdrF{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TEXTURE_COMPRESSION_ASTC_HDR_FEATURES_EXT};
    VkPhysicalDeviceFragmentDensityMapFeaturesEXT fdmF{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_DENSITY_MAP_FEATURES_EXT};
    VkPhysicalDeviceFragmentDensityMapOffsetFeaturesQCOM offF{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_DENSITY_MAP_OFFSET_FEATURES_QCOM};
    // With everything offered and foveation wanted the chain runs f2, f11, f12, hdrF, fdmF, offF.
    // The same chain is first filled by the feature query and later handed to vkCreateDevice, so
    // whatever stays linked and reported true gets enabled.
    f2.pNext = &f11;
    f11.pNext = &f12;
    // The address of the last pNext slot, so each optional structure can be appended without
    // knowing which one came before it.
    void** tail = &f12.pNext;
    if (hasAstcHdr) {
        *tail = &hdrF;
        tail = &hdrF.pNext;
    }
    // Remembers the slot where the density map structures begin. They are the last in the chain,
    // so one null written here later removes them both and nothing else.
    void** beforeFdm = tail;
    const bool askFdm = foveationWanted && hasFdm;
    if (askFdm) {
        *tail = &fdmF;
        tail = &fdmF.pNext;
        if (hasFdmOffset) {
            *tail = &offF;
            tail = &offF.pNext;
        }
    }
    vkGetPhysicalDeviceFeatures2(physical_, &f2);

    // 7, 8, 9. ASTC sampling, density-map offsets, whether foveation is possible.
    render::DeviceOffer offer;
    // Structures that were not chained keep the zeros of their initialisers, so their features
    // read as not supported and need no separate test.
    offer.astcLdr = f2.features.textureCompressionASTC_LDR;
    offer.astcHdrExtension = hasAstcHdr;
    offer.astcHdrFeature = hdrF.textureCompressionASTC_HDR;
    offer.noAstc = envEquals("OH_NO_ASTC", "1");
    offer.systemMode = systemMode;
    offer.foveationWanted = foveationWanted;
    offer.densityMapExtension = hasFdm;
    offer.densityMap = fdmF.fragmentDensityMap;
    offer.densityMapNonSubsampled = fdmF.fragmentDensityMapNonSubsampledImages;
    offer.offsetExtension = hasFdmOffset;
    offer.offsetFeature = offF.fragmentDensityMapOffset;
    const render::DeviceChoice choice = render::chooseDeviceCaps(offer);
    astcNative = choice.astcNative;
    astcHdr = choice.astcHdr;
    fdmOffsets = choice.fdmOffsets;
    foveated = false;
    // askFdm is tested again because the density map structures were queried only in that case.
    const bool possible = askFdm && choice.foveationPossible;
    if (possible) {
        VkPhysicalDeviceFragmentDensityMapOffsetPropertiesQCOM offP{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_DENSITY_MAP_OFFSET_PROPERTIES_QCOM};
        VkPhysicalDeviceFragmentDensityMapPropertiesEXT fdmP{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_DENSITY_MAP_PROPERTIES_EXT};
        VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
        // The offset properties are chained only when their extension is offered. Otherwise offP
        // stays zero and the maxima below turn its granularity into steps of 1 pixel.
        p2.pNext = &fdmP;
        if (hasFdmOffset) fdmP.pNext = &offP;
        vkGetPhysicalDeviceProperties2(physical_, &p2);
        densityTexel = std::max(fdmP.minFragmentDensityTexelSize.width, render::kMinDensityTexel);
        offsetGranularity[0] = std::max(offP.fragmentDensityOffsetGranularity.width, 1u);
        offsetGranularity[1] = std::max(offP.fragmentDensityOffsetGranularity.height, 1u);
        // Tried in order from the smallest texel to the largest; the first format whose optimal
        // tiling can serve as a density map is taken. When none can, foveated stays false and the
        // block below undoes the whole request.
        for (VkFormat f :
             {VK_FORMAT_R8G8_UNORM, VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R32G32_SFLOAT}) {
            VkFormatProperties fp{};
            vkGetPhysicalDeviceFormatProperties(physical_, f, &fp);
            if (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_FRAGMENT_DENSITY_MAP_BIT_EXT) {
                densityFormat = f;
                foveated = true;
                break;
            }
        }
    }
    // Cuts the density map structures out of the chain, since their extension will not be enabled.
    // This has to come before hdrF is unlinked further down: that step copies hdrF.pNext, which is
    // the very slot cleared here when hdrF is chained.
    if (!foveated) {
        fdmOffsets = false;
        foveationWanted = false;
        *beforeFdm = nullptr;
    }

    // 10. Multiview.
    if (!f11.multiview) std::fprintf(stderr, "[render] warning: GPU lacks multiview\n");

    // 11. Bring-up line.
    wireframe = f2.features.fillModeNonSolid;
    // Decided by the vendor alone, as Vulkan has no core property that tells a tile-based GPU from
    // others.
    tiler = props.vendorID == kVendorQualcomm || props.vendorID == kVendorArm ||
            props.vendorID == kVendorApple || props.vendorID == kVendorImagination;
    anisotropySupported = f2.features.samplerAnisotropy;
    maxSamplerAnisotropy = props.limits.maxSamplerAnisotropy;
    maxImage2D = props.limits.maxImageDimension2D;
    maxImageCube = props.limits.maxImageDimensionCube;
    std::fprintf(
        stderr, "[render] GPU %s, eye %ux%u, %ux MSAA, float16=%d int8=%d, ASTC textures %s\n",
        props.deviceName, eyeWidth, eyeHeight, samples, int(f12.shaderFloat16), int(f12.shaderInt8),
        astcHdr      ? "native (HDR too)"
        : astcNative ? "native"
                     : "decoded in the background");
    if (foveated) {
        if (fdmOffsets)
            std::fprintf(
                stderr,
                "[render] foveated rendering on (density texel %u px, offsets in steps of %u px)\n",
                densityTexel, offsetGranularity[0]);
        else
            std::fprintf(stderr,
                         "[render] foveated rendering on (density texel %u px, the map redrawn "
                         "where you look each frame)\n",
                         densityTexel);
    }

    // 12. Queue family.
    uint32_t familyCount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> families(familyCount);
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &familyCount, families.data());
    // The first graphics family wins. Vulkan gives such a family transfer operations as well, so
    // uploads and drawing can share the single queue taken from it, and waitGpuIdle relies on
    // there being just one.
    bool found = false;
    for (uint32_t i = 0; i < familyCount && !found; ++i) {
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            queueFamily = i;
            found = true;
        }
    }
    if (!found) {
        std::fprintf(stderr, "[render] no graphics queue\n");
        return false;
    }

    // 14. Performance counters (before the extension list, which names their extension).
    std::vector<uint32_t> chosen;
    // Needs queueFamily from step 12, because counters are offered by queue family.
    choosePerfCounters(chosen);

    // 13. Device extensions.
    std::vector<const char*> devNames;
    for (const auto& e : deviceExtensions) addOnce(devNames, e.c_str());
    // Vulkan requires this extension to be enabled on any device that offers it.
    if (offered(devExts, "VK_KHR_portability_subset"))
        addOnce(devNames, "VK_KHR_portability_subset");
    if (astcHdr) addOnce(devNames, VK_EXT_TEXTURE_COMPRESSION_ASTC_HDR_EXTENSION_NAME);
    if (foveated) addOnce(devNames, VK_EXT_FRAGMENT_DENSITY_MAP_EXTENSION_NAME);
    if (fdmOffsets) addOnce(devNames, VK_QCOM_FRAGMENT_DENSITY_MAP_OFFSET_EXTENSION_NAME);
    if (!chosen.empty()) addOnce(devNames, VK_KHR_PERFORMANCE_QUERY_EXTENSION_NAME);
    // The heap budget lines need the budget structure, which only this extension fills.
    memoryBudget = offered(devExts, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    if (memoryBudget) addOnce(devNames, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    VkPhysicalDevicePerformanceQueryFeaturesKHR perfF{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PERFORMANCE_QUERY_FEATURES_KHR};
    perfF.performanceCounterQueryPools = VK_TRUE;
    // perfF goes in front of the chain but is handed over only when counters were chosen, because
    // its feature belongs to the performance query extension, which is enabled under the same
    // condition.
    perfF.pNext = &f2;
    // An extension's features may be enabled only with the extension: drop the structures
    // of extensions not enabled.
    if (hasAstcHdr && !astcHdr) f12.pNext = hdrF.pNext;
    // offF was linked as soon as its extension was offered, but chooseDeviceCaps may still have
    // refused the offsets. Unlinking copies its successor pointer into fdmF, so fdmF becomes the
    // end of the chain.
    if (foveated && hasFdmOffset && !fdmOffsets) fdmF.pNext = offF.pNext;

    // 15. Device: every feature the GPU reports in the chain.
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueFamilyIndex = queueFamily;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    // pEnabledFeatures stays null: Vulkan forbids it together with a VkPhysicalDeviceFeatures2 in
    // the pNext chain, and f2 already carries the core features.
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.pNext = chosen.empty() ? static_cast<void*>(&f2) : static_cast<void*>(&perfF);
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = uint32_t(devNames.size());
    dci.ppEnabledExtensionNames = devNames.data();
    if (VkResult r = vkCreateDevice(physical_, &dci, nullptr, &device_); r != VK_SUCCESS) {
        device_ = VK_NULL_HANDLE;
        std::fprintf(stderr, "[render] %s failed: %d\n",
                     "vkCreateDevice(physical_, &dci, nullptr, &device_)", int(r));
        return false;
    }
    vkGetDeviceQueue(device_, queueFamily, 0, &queue_);

    // 16. Counter pool and profiling lock.
    if (!chosen.empty()) {
        // Vulkan wants the profiling lock held before a command buffer with performance queries is
        // recorded, so it is taken once here and kept until shutdown. The timeout of UINT64_MAX
        // means waiting without a limit if another holder has it.
        auto acquire = reinterpret_cast<PFN_vkAcquireProfilingLockKHR>(
            vkGetDeviceProcAddr(device_, "vkAcquireProfilingLockKHR"));
        VkAcquireProfilingLockInfoKHR li{VK_STRUCTURE_TYPE_ACQUIRE_PROFILING_LOCK_INFO_KHR};
        li.timeout = UINT64_MAX;
        profilingLock = acquire && acquire(device_, &li) == VK_SUCCESS;
        if (profilingLock) {
            VkQueryPoolPerformanceCreateInfoKHR pi{
                VK_STRUCTURE_TYPE_QUERY_POOL_PERFORMANCE_CREATE_INFO_KHR};
            pi.queueFamilyIndex = queueFamily;
            pi.counterIndexCount = uint32_t(chosen.size());
            pi.pCounterIndices = chosen.data();
            VkQueryPoolCreateInfo qp{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
            qp.pNext = &pi;
            qp.queryType = VK_QUERY_TYPE_PERFORMANCE_QUERY_KHR;
            // One query is enough, as it returns a value for each counter of the pool.
            qp.queryCount = 1;
            if (vkCreateQueryPool(device_, &qp, nullptr, &perfPool) != VK_SUCCESS)
                perfPool = VK_NULL_HANDLE;
        }
        // perfPool is null both when the lock was refused and when the pool could not be made, so
        // one test covers both. perfSums is sized only on success; perfCounterAverages therefore
        // reports nothing after a failure even though perfNames is filled.
        if (!perfPool) {
            std::fprintf(stderr, "[render] perf: counters unavailable\n");
        } else {
            perfSums.assign(perfNames.size(), 0.0);
            std::fprintf(stderr, "[render] perf: counting %zu GPU counters\n", perfNames.size());
        }
    }

    // 17. Command pool, frame command buffers, fence, timeline.
    VkCommandPoolCreateInfo cpi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets each of the two frame command buffers be reset by itself; without the flag only the
    // whole pool could be reset, taking the other frame's commands with it.
    cpi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    cpi.queueFamilyIndex = queueFamily;
    if (vkCreateCommandPool(device_, &cpi, nullptr, &commandPool) != VK_SUCCESS) {
        commandPool = VK_NULL_HANDLE;
        std::fprintf(stderr, "[render] command pool failed\n");
        return false;
    }
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = commandPool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 2;
    if (vkAllocateCommandBuffers(device_, &cai, frameCmds) != VK_SUCCESS) {
        frameCmds[0] = frameCmds[1] = VK_NULL_HANDLE;
        std::fprintf(stderr, "[render] frame command buffers failed\n");
        return false;
    }
    frameCmd = frameCmds[0];
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Created signalled so that a waitFrame before the first submission returns at once and
    // gpuBusy reports false, instead of waiting for work that was never sent.
    fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    if (vkCreateFence(device_, &fci, nullptr, &frameFence) != VK_SUCCESS) {
        frameFence = VK_NULL_HANDLE;
        std::fprintf(stderr, "[render] frame fence failed\n");
        return false;
    }
    // The timeline is optional. Without the feature, or when creation fails, the handle stays null
    // and waitFrameSerial returns true straight away.
    if (f12.timelineSemaphore) {
        VkSemaphoreTypeCreateInfo sti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
        sti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
        VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        sci.pNext = &sti;
        if (vkCreateSemaphore(device_, &sci, nullptr, &timeline) != VK_SUCCESS)
            timeline = VK_NULL_HANDLE;
    }

    // 18. Descriptor pool.
    const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 16384},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4096},
        {VK_DESCRIPTOR_TYPE_SAMPLER, 8192},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 32768},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 8192},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 256},
    };
    VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // Allows single sets to be given back with vkFreeDescriptorSets; otherwise they could only be
    // released by resetting the whole pool.
    dpi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    dpi.maxSets = kMaxSets;
    dpi.poolSizeCount = uint32_t(std::size(sizes));
    dpi.pPoolSizes = sizes;
    if (vkCreateDescriptorPool(device_, &dpi, nullptr, &descriptorPool) != VK_SUCCESS) {
        descriptorPool = VK_NULL_HANDLE;
        std::fprintf(stderr, "[render] descriptor pool failed\n");
        return false;
    }

    // A slower machine's (or a loaded test machine's) longer bound of the GPU waits, in ms.
    if (const char* ms = std::getenv("OH_GPU_WAIT_MS")) {
        // Text that is not a number parses as 0 and is ignored. A value too large for the type
        // saturates at its maximum and fails the upper bound, which also keeps the product below
        // from wrapping. With 5000 the frame wait becomes 5000 ms, and the long wait is raised to
        // 5000 ms only if it was shorter.
        const unsigned long long value = std::strtoull(ms, nullptr, 10);
        if (value > 0 && value < UINT64_MAX / render::kNsPerMs) {
            frameWaitNs = value * render::kNsPerMs;
            longWaitNs = std::max(longWaitNs, frameWaitNs);
        }
    }

    // 19. Pipeline cache.
    pipelineCache =
        render::createPipelineCache(device_, render::readPipelineCacheFile(pipelineCachePath));
    render::loadShaderVerdicts(render::shaderVerdictsPath(pipelineCachePath), shaderVerdicts);

    // 20. Targets and shared resources.
    createTargets();
    createSharedResources();

    // 21. The guide's pipeline layout (its pipelines come with the guide drawing).
    VkPushConstantRange guidePush{VK_SHADER_STAGE_VERTEX_BIT, 0, kGuidePushBytes};
    // The layout has no descriptor sets: guide drawing gets its parameters through vertex-stage
    // push constants alone.
    VkPipelineLayoutCreateInfo gli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    gli.pushConstantRangeCount = 1;
    gli.pPushConstantRanges = &guidePush;
    if (vkCreatePipelineLayout(device_, &gli, nullptr, &guideLayout) != VK_SUCCESS)
        guideLayout = VK_NULL_HANDLE;
    createGuidePipelines();

    // 22. The frames' staging area.
    staging = createBuffer(kStagingSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);

    // 23. Timestamps.
    if (props.limits.timestampComputeAndGraphics && props.limits.timestampPeriod > 0 &&
        !std::getenv("OH_NO_PROF")) {
        // timestampPeriod is the number of nanoseconds in one tick. The limit tested above
        // promises timestamps on every graphics and compute queue, so the chosen family needs no
        // check of its own. OH_NO_PROF turns the pool off by merely being set, whatever its value.
        timestampPeriod = props.limits.timestampPeriod;
        VkQueryPoolCreateInfo qp{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        qp.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qp.queryCount = kTimestampQueries;
        if (vkCreateQueryPool(device_, &qp, nullptr, &timestampPool) != VK_SUCCESS)
            timestampPool = VK_NULL_HANDLE;
    }

    // 24. The texture workers.
    startWorkers();
    // The workers are started last, so no failed step above can return with them already running.
    return true;
}

// Drops the scene and everything made for it but keeps the device, the targets, the shared
// resources and the pipeline cache, so another scene can follow. When the GPU does not become idle
// in time it returns early with the scene still in place, and uploadComplete and the pointer are
// left as they were.
void HslRenderer::unload() {
    if (!device_) return;
    render::finishValidation(shaderVerdicts);
    if (!waitGpuIdle(longWaitNs, "unload")) return;  // nothing is freed under a stuck GPU
    releaseBatches(true);
    for (auto& b : frameStaging) destroy(b);
    frameStaging.clear();
    for (GpuMesh& g : gpuMeshes) dropMesh(g);
    gpuMeshes.clear();
    gpuIndexOfMesh.clear();
    dropStreaming();
    for (auto& [key, img] : textureImages) destroy(img);
    textureImages.clear();
    keptSources.clear();
    destroyPrograms();
    destroy(reflectionCube);
    destroySelectionBuffers();
    // Only the pointer is dropped; the scene object itself is not freed here. From now on
    // canRecordEarly answers "not loaded".
    scene = nullptr;
    uploadComplete = false;
    nextMesh = 0;
}

// Tears down in reverse order of dependence: workers first, then objects, then the memory under
// them, then the device and the instance. Handles are set to null on the way, so calling it again
// after a complete run does nothing.
void HslRenderer::shutdown() {
    if (!device_) {
        // A failed init may have made the instance alone.
        if (instance_) vkDestroyInstance(instance_, nullptr);
        instance_ = VK_NULL_HANDLE;
        physical_ = VK_NULL_HANDLE;
        return;
    }
    // 1. Texture workers.
    stopWorkers();
    // Work the GPU may still be running must not be destroyed under it: when the GPU does not
    // finish in time, its objects are left to the process's end (a later call may try again).
    if (!waitGpuIdle(longWaitNs, "shut-down")) {
        std::fprintf(stderr, "[render] shut-down: the GPU did not finish, its objects are left "
                             "to the end of the process\n");
        return;
    }
    // 2. Scene, guide.
    unload();
    // unload has already freed the scene's own objects; what follows belongs to the renderer and
    // outlives any single scene.
    destroyGuide();
    destroyDebug();
    destroySelection();
    // Buffers still waiting for a batch or a frame: the device is idle.
    if (batchCmd) vkFreeCommandBuffers(device_, commandPool, 1, &batchCmd);
    batchCmd = uploadCmd = VK_NULL_HANDLE;
    for (auto& b : batchStaging) destroy(b);
    for (auto& b : frameStaging) destroy(b);
    batchStaging.clear();
    frameStaging.clear();
    // 3. Targets, pictures, default textures, smooth-foveation objects, shared buffers.
    destroyTargets();
    for (auto& p : pictures) destroy(p);
    pictures.clear();
    for (Image* img : {&whiteTexture, &blackTexture, &clearTexture, &whiteClearTexture,
                       &flatNormalTexture, &whiteCube, &white3D, &shadowDepth})
        destroy(*img);
    if (fovPipeline) vkDestroyPipeline(device_, fovPipeline, nullptr);
    if (fovLayout) vkDestroyPipelineLayout(device_, fovLayout, nullptr);
    if (fovDescriptorPool) vkDestroyDescriptorPool(device_, fovDescriptorPool, nullptr);
    if (fovSetLayout) vkDestroyDescriptorSetLayout(device_, fovSetLayout, nullptr);
    if (fovSampler) vkDestroySampler(device_, fovSampler, nullptr);
    if (fovPass) vkDestroyRenderPass(device_, fovPass, nullptr);
    fovPipeline = VK_NULL_HANDLE;
    fovLayout = VK_NULL_HANDLE;
    fovDescriptorPool = VK_NULL_HANDLE;
    fovSetLayout = VK_NULL_HANDLE;
    fovSampler = VK_NULL_HANDLE;
    fovPass = VK_NULL_HANDLE;
    // Destroying fovDescriptorPool freed this set along with it, so it is only forgotten, not
    // freed again.
    fovSet = VK_NULL_HANDLE;
    for (auto& b : sharedBuffers) destroy(b);
    destroy(staging);
    // 4. Memory blocks.
    {
        // Memory goes after the buffers and images destroyed above, since they may still be bound
        // to these blocks. The lock keeps the block list consistent with any other user of
        // allocMutex.
        std::lock_guard<std::mutex> lock(allocMutex);
        for (auto& block : memoryBlocks) {
            if (block.mapped) vkUnmapMemory(device_, block.memory);
            vkFreeMemory(device_, block.memory, nullptr);
        }
        memoryBlocks.clear();
    }
    // 5. Samplers and passes.
    for (VkSampler* s : {&repeatSampler, &anisoSampler, &shadowSampler}) {
        if (*s) vkDestroySampler(device_, *s, nullptr);
        *s = VK_NULL_HANDLE;
    }
    // The framebuffers go before the passes, as they were made for exportPass.
    destroyExportFramebuffers();
    for (VkRenderPass* p : {&mainPass, &exportPass}) {
        if (*p) vkDestroyRenderPass(device_, *p, nullptr);
        *p = VK_NULL_HANDLE;
    }
    // 6. Pipeline cache.
    render::savePipelineCache(device_, pipelineCache, pipelineCachePath);
    // Written only when something changed and a cache path is set. The flag is cleared only after
    // a successful save, so a failed one leaves the verdicts marked as unsaved.
    if (shaderVerdicts.changed && !pipelineCachePath.empty()) {
        std::string error;
        if (render::saveShaderVerdicts(render::shaderVerdictsPath(pipelineCachePath),
                                       shaderVerdicts, error))
            shaderVerdicts.changed = false;
        else
            std::fprintf(stderr, "[render] shader verdicts not saved: %s\n", error.c_str());
    }
    // Saving above reads its data out of the live cache object, so the cache can be destroyed only
    // now.
    if (pipelineCache) vkDestroyPipelineCache(device_, pipelineCache, nullptr);
    pipelineCache = VK_NULL_HANDLE;
    // 7. Query pools and the profiling lock.
    if (timestampPool) vkDestroyQueryPool(device_, timestampPool, nullptr);
    timestampPool = VK_NULL_HANDLE;
    if (perfPool) vkDestroyQueryPool(device_, perfPool, nullptr);
    perfPool = VK_NULL_HANDLE;
    // The release function belongs to the device, so the lock has to be given back while the
    // device still exists.
    if (profilingLock) {
        auto release = reinterpret_cast<PFN_vkReleaseProfilingLockKHR>(
            vkGetDeviceProcAddr(device_, "vkReleaseProfilingLockKHR"));
        if (release) release(device_);
        profilingLock = false;
    }
    // 8. The rest, the device and the instance.
    if (descriptorPool) vkDestroyDescriptorPool(device_, descriptorPool, nullptr);
    if (frameFence) vkDestroyFence(device_, frameFence, nullptr);
    if (timeline) vkDestroySemaphore(device_, timeline, nullptr);
    if (commandPool) vkDestroyCommandPool(device_, commandPool, nullptr);
    descriptorPool = VK_NULL_HANDLE;
    frameFence = VK_NULL_HANDLE;
    timeline = VK_NULL_HANDLE;
    commandPool = VK_NULL_HANDLE;
    // The command buffers were freed with their pool; only the handles remain to be cleared.
    frameCmds[0] = frameCmds[1] = frameCmd = VK_NULL_HANDLE;
    vkDestroyDevice(device_, nullptr);
    // With device_ and instance_ both null, a second call takes the short path at the top and
    // finds nothing to destroy.
    device_ = VK_NULL_HANDLE;
    queue_ = VK_NULL_HANDLE;
    vkDestroyInstance(instance_, nullptr);
    instance_ = VK_NULL_HANDLE;
    physical_ = VK_NULL_HANDLE;
}

// Remakes the render targets at a new eye size. A zero size, an unchanged size or no device makes
// it a no-op. If the GPU does not become idle in time, the old targets and the old size both stay,
// so eyeWidth and eyeHeight still match what exists.
void HslRenderer::resize(uint32_t width, uint32_t height) {
    if (!device_ || width == 0 || height == 0 || (width == eyeWidth && height == eyeHeight)) return;
    if (!waitGpuIdle(longWaitNs, "resize")) return;
    destroyExportFramebuffers();  // the images stay; the caller remakes the set
    destroyTargets();
    // createTargets takes no size argument, so the new size has to be stored before it is called.
    eyeWidth = width;
    eyeHeight = height;
    createTargets();
}

// Says whether the coming frame may be recorded ahead of time, by looking for anything that could
// still change what it contains. The first reason found is the one logged. The environment is read
// once in a process and shared by all renderers, and a switched-off feature returns before any
// logging.
bool HslRenderer::canRecordEarly() {
    static const bool off = std::getenv("OH_NO_EARLY_RECORD") != nullptr;
    static const bool why = std::getenv("OH_EARLY_WHY") != nullptr;
    static uint32_t asked = 0;
    if (!recordEarly || off) return false;
    const char* reason = nullptr;
    if (!scene || !uploadComplete || submitFailed) {
        reason = "not loaded";
    } else if (texturePreload) {
        reason = "textures still to load";
    } else if (debugView != 0 || hasSelection) {
        reason = "a debug view or selection";
    } else {
        // Held just for the look at the queue: results that arrive after it is released are not
        // seen by this answer.
        std::lock_guard<std::mutex> lock(textureMutex);
        if (!textureResults.empty()) reason = "decoded textures to upload";
    }
    // Applies only without density map offsets, where following the gaze means redrawing the map
    // itself. Early recording is refused while the map was never written, is marked as changed, or
    // was drawn for a key other than the one wanted now.
    if (!reason && foveated && !fdmOffsets && densityMap.image &&
        (!densityWritten || densityChanged || fdmWantKey() != densityKey))
        reason = "the density map changes";
    if (!reason) return true;
    if (why && asked++ % kEarlyWhyEvery == 0)
        std::fprintf(stderr, "[render] frame not recorded early: %s\n", reason);
    return false;
}

// A frame that was never submitted leaves its fence unsignalled; waiting for it would run into the
// time limit and mark a healthy device as lost, hence the early return. The outcome is not
// returned but shows in deviceLost and gpuStuck.
void HslRenderer::waitFrame() {
    if (deviceLost.load() || frameNotSubmitted || !frameFence) return;
    waitFence(frameFence, frameWaitNs, "frame");
}

// True only when the fence signalled. A timeout goes to gpuWaitRanOut and sets gpuStuck too; any
// other error counts as a lost device. The exchange returns the old value, so only the call that
// first sets deviceLost prints the message.
bool HslRenderer::waitFence(VkFence fence, uint64_t timeoutNs, const char* what) {
    const VkResult r = render::waitForFences(device_, 1, &fence, timeoutNs);
    if (r == VK_SUCCESS) return true;
    if (r == VK_TIMEOUT) {
        gpuWaitRanOut(what, timeoutNs);
    } else if (!deviceLost.exchange(1)) {
        std::fprintf(stderr, "[render] GPU device lost (the GPU was reset): this renderer can't "
                             "draw any more\n");
    }
    return false;
}

// Sets two flags with different meanings: deviceLost ends drawing, while gpuStuck warns that the
// GPU may still be using its objects. waitGpuIdle needs the second to tell a hung GPU, under which
// nothing may be freed, from a lost device that has stopped.
void HslRenderer::gpuWaitRanOut(const char* what, uint64_t timeoutNs) {
    gpuStuck = true;
    if (!deviceLost.exchange(1))
        std::fprintf(stderr,
                     "[render] GPU %s did not finish within %llu ms: the device is treated as "
                     "lost; this renderer can't draw any more\n",
                     what, static_cast<unsigned long long>(timeoutNs / render::kNsPerMs));
}

// A true result is what unload, shutdown and resize take as leave to destroy objects; on false
// they must keep them. Without a device or a queue nothing was ever submitted, so the answer is
// true.
bool HslRenderer::waitGpuIdle(uint64_t timeoutNs, const char* what) {
    if (!device_ || !queue_) return true;
    // One queue: an empty submission's fence signals once everything before it is done.
    VkFence fence = VK_NULL_HANDLE;
    const VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (vkCreateFence(device_, &fi, nullptr, &fence) != VK_SUCCESS) {
        // Out of memory for a fence: the unbounded wait, unless the GPU is known to be stuck.
        if (gpuStuck) return false;
        if (vkDeviceWaitIdle(device_) == VK_ERROR_DEVICE_LOST) deviceLost.store(1);
        return true;
    }
    const VkResult submitted = vkQueueSubmit(queue_, 0, nullptr, fence);
    bool idle;
    if (submitted == VK_ERROR_DEVICE_LOST) {
        deviceLost.store(1);
        idle = true;  // a lost device runs nothing more
    } else if (submitted != VK_SUCCESS) {
        idle = !gpuStuck;
    } else {
        // A timeout sets gpuStuck and gives false. A device lost during the wait leaves gpuStuck
        // clear and gives true, as its work has ended. If an earlier call timed out and this wait
        // succeeds, gpuStuck is cleared, but deviceLost stays set, so objects can be freed while
        // drawing remains off.
        const bool wasStuck = gpuStuck;
        idle = waitFence(fence, timeoutNs, what) || (deviceLost.load() && !gpuStuck);
        if (idle && wasStuck) gpuStuck = false;  // it did finish after all
    }
    // A fence must not be destroyed while its submission is pending, so after a timeout it is
    // parked in strandedFences. In the other cases no pending submission refers to it and it can
    // go at once.
    if (submitted == VK_SUCCESS && !idle) {
        strandedFences.push_back(fence);  // the GPU may still signal it
    } else {
        vkDestroyFence(device_, fence, nullptr);
    }
    // Everything submitted earlier on the one queue is over too, so the fences parked by former
    // timeouts can now be destroyed.
    if (idle) {
        for (VkFence f : strandedFences) vkDestroyFence(device_, f, nullptr);
        strandedFences.clear();
    }
    return idle;
}

// Waits until the timeline semaphore reaches at least serial. False means a timeout or an error;
// unlike waitFence, a timeout here neither logs nor marks the device as lost, so short waits can
// be repeated. It is null-checked because the timeline is optional.
bool HslRenderer::waitFrameSerial(uint64_t serial, uint64_t timeoutNs) {
    if (!timeline) return true;
    VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &timeline;
    wi.pValues = &serial;
    const VkResult r = vkWaitSemaphores(device_, &wi, timeoutNs);
    if (r == VK_ERROR_DEVICE_LOST) deviceLost.store(1);
    return r == VK_SUCCESS;
}

// Polls the frame fence without blocking. Only VK_NOT_READY counts as busy, so a lost device reads
// as not busy and a caller polling for the end does not spin forever.
bool HslRenderer::gpuBusy() const {
    if (!frameFence) return false;
    return vkGetFenceStatus(device_, frameFence) == VK_NOT_READY;
}

// Divides each counter's running sum by the number of samples, in the order of perfNames. The
// result is empty until a sample has been taken, which also avoids dividing by zero.
std::vector<std::pair<std::string, double>> HslRenderer::perfCounterAverages() const {
    std::vector<std::pair<std::string, double>> out;
    if (perfSamples == 0) return out;
    // Both sizes are checked because perfNames is filled when counters are chosen, but perfSums
    // only once the query pool exists.
    for (size_t i = 0; i < perfNames.size() && i < perfSums.size(); ++i)
        out.emplace_back(perfNames[i], perfSums[i] / perfSamples);
    return out;
}
