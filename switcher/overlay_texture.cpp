/*
 * Uploads the panel's pixels to SteamVR through a private Vulkan instance and device. init
 * resolves entry points in stages, since each stage needs the one before, then builds the objects
 * in dependency order and sets ready last. upload takes the slots in rotation: it copies the
 * pixels into a mapped staging buffer, has the GPU copy them into the slot's image, waits, and
 * hands the image to the overlay. The slot flags used and pending carry state from one call to the
 * next. A failure in init tears everything down through fail and destroy, while a failure in
 * upload leaves the objects in place.
 */
#include "switcher/overlay_texture.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// One upload waits on a fence at most twice, so it can block its caller for about two seconds.
constexpr uint64_t kFenceWaitNs = 1000000000;  // a GPU hang shows as a timeout, not a hang
constexpr uint64_t kTeardownWaitNs = 5000000000;  // the bound of the wait before tear-down
// Holds for both formats below; the staging buffer size and the memcpy in upload both rely on it.
constexpr uint32_t kPixelBytes = 4;
constexpr int32_t kUnorm = VK_FORMAT_R8G8B8A8_UNORM;
constexpr int32_t kSrgb = VK_FORMAT_R8G8B8A8_SRGB;

// Fills in what both barriers of upload share: no change of queue family, and the image's single
// colour mip level and layer. The caller must set the access masks and layouts, because the zeros
// left here mean no access and an undefined layout.
VkImageMemoryBarrier imageBarrier(VkImage image) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return b;
}

}  // namespace

// The hook's answer wins even over a pointer that was found, so a test can swap a function or make
// it look missing by returning null. Callers therefore check this result and not the pointer they
// passed in.
PFN_vkVoidFunction OverlayTexture::find(const char* name, PFN_vkVoidFunction found) const {
    return seam && seam->lookup ? seam->lookup(name, found) : found;
}

// Returns false in every case so that init can end with a single return statement. The reason is
// stored first, then whatever has been built so far is released.
bool OverlayTexture::fail(std::string& error, std::string reason) {
    error = std::move(reason);
    destroy();
    return false;
}

// Image creation in init and the description sent by upload both call this, so keeping the first
// answer holds the two in agreement even if the environment changes later.
int32_t OverlayTexture::format() {
    static const int32_t chosen = [] {
        // An unset variable gives null, so that is tested first. Only the first character counts:
        // "10" selects sRGB as well.
        const char* v = std::getenv("OH_SWITCHER_SRGB");
        return v && v[0] == '1' ? kSrgb : kUnorm;
    }();
    return chosen;
}

// Runs of whitespace count as one separator, so "A  B" gives two words and no blank one between
// them.
std::vector<std::string> OverlayTexture::split(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Needs a live instance, so init calls it straight after vkCreateInstance. The chain stops at the
// first miss and leaves the later pointers as they were, null on a first run, which is why destroy
// tests each pointer before calling it.
bool OverlayTexture::loadInstance() {
    // The cast takes its type from the member passed in, so one lambda serves every signature. The
    // compiler cannot check that the name belongs to the member, so keep each pair matched by
    // hand.
    auto get = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
            find(name, getInstanceProcAddr(instance, name)));
        return fn != nullptr;
    };
    // vkDestroyInstance comes first so that a miss further down can still release the instance.
    return get(vkDestroyInstance, "vkDestroyInstance") &&
           get(vkEnumeratePhysicalDevices, "vkEnumeratePhysicalDevices") &&
           get(vkGetPhysicalDeviceQueueFamilyProperties,
               "vkGetPhysicalDeviceQueueFamilyProperties") &&
           get(vkGetPhysicalDeviceMemoryProperties, "vkGetPhysicalDeviceMemoryProperties") &&
           get(vkEnumerateDeviceExtensionProperties, "vkEnumerateDeviceExtensionProperties") &&
           get(vkCreateDevice, "vkCreateDevice") && get(vkDestroyDevice, "vkDestroyDevice") &&
           get(vkGetDeviceQueue, "vkGetDeviceQueue") && get(vkDeviceWaitIdle, "vkDeviceWaitIdle") &&
           get(vkCreateImage, "vkCreateImage") && get(vkDestroyImage, "vkDestroyImage") &&
           get(vkGetImageMemoryRequirements, "vkGetImageMemoryRequirements") &&
           get(vkBindImageMemory, "vkBindImageMemory") && get(vkCreateBuffer, "vkCreateBuffer") &&
           get(vkDestroyBuffer, "vkDestroyBuffer") &&
           get(vkGetBufferMemoryRequirements, "vkGetBufferMemoryRequirements") &&
           get(vkBindBufferMemory, "vkBindBufferMemory") &&
           get(vkAllocateMemory, "vkAllocateMemory") && get(vkFreeMemory, "vkFreeMemory") &&
           get(vkMapMemory, "vkMapMemory") && get(vkCreateCommandPool, "vkCreateCommandPool") &&
           get(vkDestroyCommandPool, "vkDestroyCommandPool") &&
           get(vkAllocateCommandBuffers, "vkAllocateCommandBuffers") &&
           get(vkResetCommandBuffer, "vkResetCommandBuffer") &&
           get(vkBeginCommandBuffer, "vkBeginCommandBuffer") &&
           get(vkEndCommandBuffer, "vkEndCommandBuffer") &&
           get(vkCmdPipelineBarrier, "vkCmdPipelineBarrier") &&
           get(vkCmdCopyBufferToImage, "vkCmdCopyBufferToImage") &&
           get(vkQueueSubmit, "vkQueueSubmit") && get(vkCreateFence, "vkCreateFence") &&
           get(vkDestroyFence, "vkDestroyFence") && get(vkWaitForFences, "vkWaitForFences") &&
           get(vkResetFences, "vkResetFences");
}

// Returns the first type whose bit is set in `allowed` and that has all the `want` flags, or -1.
// With allowed = 0b0110, where type 1 lacks a wanted flag and type 2 has them all, the result is
// 2. A `want` of 0 accepts the first allowed type.
int32_t OverlayTexture::memoryType(const VkPhysicalDeviceMemoryProperties& props, uint32_t allowed,
                                   VkMemoryPropertyFlags want) const {
    // Vulkan has at most 32 memory types, so the shift stays within the 32-bit mask.
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i)
        if ((allowed & (1u << i)) && (props.memoryTypes[i].propertyFlags & want) == want)
            return int32_t(i);
    return -1;
}

// Call it on a fresh or destroyed object: the handles are overwritten without releasing earlier
// ones, and the searches for a GPU and a queue family start from their reset values.
bool OverlayTexture::init(uint32_t w, uint32_t h, std::string& error) {
    width = w;
    height = h;
    static const OverlayTextureSeam kPlain;
    const OverlayTextureSeam& s = seam ? *seam : kPlain;
    // 1. The loader.
    if (!library)
        for (const std::string& name : s.libraries)
            if ((library = ::dlopen(name.c_str(), RTLD_NOW))) break;
    // A library opened by an earlier init is used again; otherwise the first name that opens wins,
    // and null here means that none did.
    if (!library) return fail(error, "no libvulkan");
    // This is the one symbol taken from the library by dlsym; the other entry points are looked up
    // through it.
    getInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
        find("vkGetInstanceProcAddr",
             reinterpret_cast<PFN_vkVoidFunction>(::dlsym(library, "vkGetInstanceProcAddr"))));
    if (!getInstanceProcAddr) return fail(error, "no vkGetInstanceProcAddr");
    // This function and the next one work without an instance, so they are looked up with a null
    // instance before one exists.
    vkCreateInstance = reinterpret_cast<PFN_vkCreateInstance>(
        find("vkCreateInstance", getInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance")));
    if (!vkCreateInstance) return fail(error, "missing vkCreateInstance");
    vkEnumerateInstanceExtensionProperties =
        reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(
            find("vkEnumerateInstanceExtensionProperties",
                 getInstanceProcAddr(VK_NULL_HANDLE, "vkEnumerateInstanceExtensionProperties")));
    if (!vkEnumerateInstanceExtensionProperties)
        return fail(error, "missing vkEnumerateInstanceExtensionProperties");

    // 2. The panel's OpenVR connection.
    const vr::Compositor* compositor = vr::compositor();
    const vr::System* system = vr::system();
    if (!compositor || !system) return fail(error, "no compositor");

    // 3. Instance extensions SteamVR asks for that the loader offers, in SteamVR's order.
    const std::vector<std::string> wanted = split(vr::queryString(
        [&](char* b, uint32_t n) { return compositor->vulkanInstanceExtensionsRequired(b, n); }));
    uint32_t count = 0;
    // The first call only reports the count, and the second fills the array.
    vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> offered(count);
    if (count) vkEnumerateInstanceExtensionProperties(nullptr, &count, offered.data());
    // The second call writes back how many entries it filled, so any surplus is cut off.
    offered.resize(count);
    std::vector<std::string> instanceExtensions;
    // Naming an extension the loader lacks would make vkCreateInstance fail, so wanted names
    // without a match are dropped.
    for (const std::string& name : wanted)
        for (const VkExtensionProperties& e : offered)
            if (name == e.extensionName) {
                instanceExtensions.push_back(name);
                break;
            }
    // These pointers refer to the strings in instanceExtensions, so they are gathered only once
    // that vector has stopped growing; growth could move the strings and leave the pointers
    // dangling.
    std::vector<const char*> names;
    for (const std::string& n : instanceExtensions) names.push_back(n.c_str());

    // 4. The instance.
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "orvel-switcher";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = uint32_t(names.size());
    ici.ppEnabledExtensionNames = names.data();
    VkResult r = vkCreateInstance(&ici, nullptr, &instance);
    if (r != VK_SUCCESS) {
        // destroy releases every handle that is not null, so a failed create must leave null
        // behind. The later creates follow the same pattern.
        instance = VK_NULL_HANDLE;
        return fail(error, "vkCreateInstance " + std::to_string(int(r)));
    }
    if (!loadInstance()) return fail(error, "missing Vulkan entry points");

    // 5. The GPU SteamVR renders with, else the first one.
    system->outputDevice(&physicalDevice, vr::TextureType::Vulkan, instance);
    // physicalDevice was null before the call, so null here means that SteamVR named no GPU.
    if (!physicalDevice) {
        uint32_t one = 1;
        VkPhysicalDevice first = VK_NULL_HANDLE;
        const VkResult er = vkEnumeratePhysicalDevices(instance, &one, &first);
        // Only one entry is asked for, so a machine with two GPUs answers VK_INCOMPLETE, yet the
        // first handle is filled in and usable.
        if ((er == VK_SUCCESS || er == VK_INCOMPLETE) && one >= 1) physicalDevice = first;
    }
    if (!physicalDevice) return fail(error, "no GPU");

    // 6. The first graphics queue family.
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &families, nullptr);
    std::vector<VkQueueFamilyProperties> fam(families);
    if (families) vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &families, fam.data());
    fam.resize(families);
    // UINT32_MAX means "not found yet", so the loop ends at the first match. This relies on
    // destroy putting that value back.
    for (uint32_t i = 0; i < families && queueFamily == UINT32_MAX; ++i)
        if (fam[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) queueFamily = i;
    if (queueFamily == UINT32_MAX) return fail(error, "no graphics queue");

    // 7. Device extensions SteamVR asks for that the device offers.
    deviceExtensions = split(vr::queryString([&](char* b, uint32_t n) {
        return compositor->vulkanDeviceExtensionsRequired(physicalDevice, b, n);
    }));
    count = 0;
    vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &count, nullptr);
    offered.assign(count, {});
    if (count)
        vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &count, offered.data());
    offered.resize(count);
    // From here the pointers refer to the strings of the member deviceExtensions. That member
    // keeps the full wanted list, including names the device does not offer.
    names.clear();
    for (const std::string& name : deviceExtensions)
        for (const VkExtensionProperties& e : offered)
            if (name == e.extensionName) {
                names.push_back(name.c_str());
                break;
            }

    // 8. The device and its queue.
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = queueFamily;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = uint32_t(names.size());
    dci.ppEnabledExtensionNames = names.data();
    r = vkCreateDevice(physicalDevice, &dci, nullptr, &device);
    if (r != VK_SUCCESS) {
        device = VK_NULL_HANDLE;
        return fail(error, "vkCreateDevice " + std::to_string(int(r)));
    }
    // The device was created with one queue in this family, so index 0 is the only valid one.
    vkGetDeviceQueue(device, queueFamily, 0, &queue);
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(physicalDevice, &memory);

    // 9. The command pool.
    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets upload reset one slot's command buffer without touching those of the other slots.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = queueFamily;
    if (vkCreateCommandPool(device, &pci, nullptr, &commandPool) != VK_SUCCESS) {
        commandPool = VK_NULL_HANDLE;
        return fail(error, "vkCreateCommandPool");
    }

    // 10. The slots.
    const VkDeviceSize bytes = VkDeviceSize(width) * height * kPixelBytes;
    // Each slot has a complete set of objects, so filling one never touches another. If a step
    // fails, the slots not reached still hold nulls, which destroy skips.
    for (Slot& slot : slots) {
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = VkFormat(format());
        ii.extent = {width, height, 1};
        ii.mipLevels = 1;
        ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        // TRANSFER_DST is for the copy in upload. TRANSFER_SRC is needed because upload leaves the
        // image in TRANSFER_SRC_OPTIMAL, a layout that requires this usage.
        ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                   VK_IMAGE_USAGE_SAMPLED_BIT;
        ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        // Matches a slot whose `used` is false: the first barrier in upload starts from this
        // layout.
        ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        if (vkCreateImage(device, &ii, nullptr, &slot.image) != VK_SUCCESS) {
            slot.image = VK_NULL_HANDLE;
            return fail(error, "vkCreateImage");
        }
        VkMemoryRequirements req{};
        vkGetImageMemoryRequirements(device, slot.image, &req);
        VkMemoryAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.allocationSize = req.size;
        // Device-local memory is tried first. If there is no such type, or its allocation fails,
        // the first type the image accepts is tried before giving up.
        const int32_t local =
            memoryType(memory, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        bool got = false;
        if (local >= 0) {
            ai.memoryTypeIndex = uint32_t(local);
            got = vkAllocateMemory(device, &ai, nullptr, &slot.imageMemory) == VK_SUCCESS;
        }
        if (!got) {
            slot.imageMemory = VK_NULL_HANDLE;
            const int32_t any = memoryType(memory, req.memoryTypeBits, 0);
            if (any >= 0) {
                ai.memoryTypeIndex = uint32_t(any);
                got = vkAllocateMemory(device, &ai, nullptr, &slot.imageMemory) == VK_SUCCESS;
            }
        }
        if (!got) {
            slot.imageMemory = VK_NULL_HANDLE;
            return fail(error, "image memory");
        }
        vkBindImageMemory(device, slot.image, slot.imageMemory, 0);

        VkBufferCreateInfo bi{};

        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = bytes;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        if (vkCreateBuffer(device, &bi, nullptr, &slot.staging) != VK_SUCCESS) {
            slot.staging = VK_NULL_HANDLE;
            return fail(error, "vkCreateBuffer");
        }
        vkGetBufferMemoryRequirements(device, slot.staging, &req);
        // Coherent memory makes the bytes written by memcpy visible to the GPU without a flush.
        // upload does not flush, so this flag cannot be dropped.
        const int32_t host =
            memoryType(memory, req.memoryTypeBits,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = uint32_t(host);
        // The sign is tested first, so the index made from -1 never reaches vkAllocateMemory.
        if (host < 0 || vkAllocateMemory(device, &ai, nullptr, &slot.stagingMemory) != VK_SUCCESS) {
            slot.stagingMemory = VK_NULL_HANDLE;
            return fail(error, "staging memory");
        }
        vkBindBufferMemory(device, slot.staging, slot.stagingMemory, 0);
        // The mapping lasts as long as the slot. Freeing the memory ends it, so destroy needs no
        // unmap call.
        if (vkMapMemory(device, slot.stagingMemory, 0, bytes, 0, &slot.mapped) != VK_SUCCESS) {
            slot.mapped = nullptr;
            return fail(error, "vkMapMemory");
        }
        VkCommandBufferAllocateInfo cai{};
        cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        cai.commandPool = commandPool;
        cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cai.commandBufferCount = 1;
        if (vkAllocateCommandBuffers(device, &cai, &slot.commands) != VK_SUCCESS) {
            slot.commands = VK_NULL_HANDLE;
            return fail(error, "vkAllocateCommandBuffers");
        }
        VkFenceCreateInfo fci{};
        fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // upload waits on the fence before its first submission, so it must start signalled;
        // otherwise the first use of each slot would time out.
        fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        if (vkCreateFence(device, &fci, nullptr, &slot.fence) != VK_SUCCESS) {
            slot.fence = VK_NULL_HANDLE;
            return fail(error, "vkCreateFence");
        }
    }
    next = 0;
    ready = true;
    return true;
}

// `pixels` is read only by the memcpy, so the caller may reuse its buffer as soon as this returns.
bool OverlayTexture::upload(uint64_t overlayHandle, const void* pixels, std::string& error) {
    if (!ready) return false;
    Slot& slot = slots[size_t(next)];
    // Moves on before anything can fail. With three slots the order is 0, 1, 2, 0, so the image
    // given to SteamVR last is rewritten only by the third call after it.
    next = (next + 1) % kSlots;
    // After this wait the GPU has finished with the slot's staging buffer and command buffer, so
    // both may be reused. On a timeout nothing in the slot has changed, and it can be waited on
    // again when its turn returns.
    if (vkWaitForFences(device, 1, &slot.fence, VK_TRUE, kFenceWaitNs) != VK_SUCCESS) {
        error = "fence timeout";
        return false;
    }
    vkResetFences(device, 1, &slot.fence);
    // From the reset until a submission succeeds nothing will signal this fence, so destroy must
    // not wait for it.
    slot.pending = false;
    std::memcpy(slot.mapped, pixels, size_t(width) * height * kPixelBytes);

    vkResetCommandBuffer(slot.commands, 0);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(slot.commands, &begin);
    VkImageMemoryBarrier toDst = imageBarrier(slot.image);
    toDst.srcAccessMask =
        slot.used ? VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT : VkAccessFlags(0);
    toDst.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // The old layout must be the one the image is really in: undefined before the first copy,
    // afterwards the layout that toSrc left it in.
    toDst.oldLayout = slot.used ? VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED;
    toDst.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    vkCmdPipelineBarrier(slot.commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &toDst);
    // The zeroed offset and row length mean tightly packed rows from the start of the buffer,
    // which is how the memcpy laid them out.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(slot.commands, slot.staging, slot.image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    // Makes the copied pixels visible to later reads and puts the image in the layout that SteamVR
    // expects of a submitted texture.
    VkImageMemoryBarrier toSrc = imageBarrier(slot.image);
    toSrc.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    toSrc.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT;
    toSrc.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    toSrc.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    vkCmdPipelineBarrier(slot.commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1, &toSrc);
    vkEndCommandBuffer(slot.commands);

    VkSubmitInfo si{};

    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &slot.commands;
    const VkResult r = vkQueueSubmit(queue, 1, &si, slot.fence);
    if (r != VK_SUCCESS) {
        error = "vkQueueSubmit " + std::to_string(int(r));
        return false;
    }
    // Set only once the submission is accepted, since the layout changes recorded above do not
    // happen without it.
    slot.used = true;
    slot.pending = true;
    // SteamVR must not get a half-written image, so the copy has to finish first. After a timeout
    // `pending` stays true, and destroy will still wait for this submission.
    if (vkWaitForFences(device, 1, &slot.fence, VK_TRUE, kFenceWaitNs) != VK_SUCCESS) {
        error = "copy fence timeout";
        return false;
    }

    // Must describe the image as init created it: same size, same format and one sample.
    vr::VulkanTexture vt{};
    vt.image = slot.image;
    vt.device = device;
    vt.physicalDevice = physicalDevice;
    vt.instance = instance;
    vt.queue = queue;
    vt.queueFamily = queueFamily;
    vt.width = width;
    vt.height = height;
    vt.format = uint32_t(format());
    vt.sampleCount = 1;
    const vr::Texture tex{&vt, vr::TextureType::Vulkan, vr::ColorSpace::Auto};
    const vr::Overlay* ov = vr::overlay();
    if (!ov) {
        error = "SetOverlayTexture: no overlay interface";
        return false;
    }
    const vr::OverlayError e = ov->setTexture(overlayHandle, &tex);
    if (e != vr::OverlayNone) {
        error = std::string("SetOverlayTexture: ") + ov->errorName(e);
        return false;
    }
    return true;
}

// Releases children before parents: slot objects, command pool, device, instance. Command buffers
// go with their pool. Handles and function pointers are tested because init may have stopped at
// any stage. The library and the function table are kept, so a later init does not open the loader
// again.
void OverlayTexture::destroy() {
    // Every submission signals its slot's fence, so waiting on them all is the queue's idle
    // wait, with a bound. A GPU that does not finish keeps its objects until the process ends:
    // freeing what it may still use could crash the driver.
    std::vector<VkFence> fences;
    for (const Slot& s : slots)
        if (s.fence && s.pending) fences.push_back(s.fence);
    // Only a timeout counts as busy. Another error, such as a lost device, does not stop the
    // release, and with no device or no pending fence there is nothing to wait for.
    const bool idle = !device || fences.empty() || !vkWaitForFences ||
                      vkWaitForFences(device, uint32_t(fences.size()), fences.data(), VK_TRUE,
                                      kTeardownWaitNs) != VK_TIMEOUT;
    if (device && idle) {
        for (Slot& s : slots) {
            if (s.fence && vkDestroyFence) vkDestroyFence(device, s.fence, nullptr);
            if (s.staging && vkDestroyBuffer) vkDestroyBuffer(device, s.staging, nullptr);
            if (s.stagingMemory && vkFreeMemory) vkFreeMemory(device, s.stagingMemory, nullptr);
            if (s.image && vkDestroyImage) vkDestroyImage(device, s.image, nullptr);
            if (s.imageMemory && vkFreeMemory) vkFreeMemory(device, s.imageMemory, nullptr);
            s = Slot{};
        }
        if (commandPool && vkDestroyCommandPool) vkDestroyCommandPool(device, commandPool, nullptr);
        if (vkDestroyDevice) vkDestroyDevice(device, nullptr);
    }
    // `idle` is also true when no device was made, so an instance whose device creation failed is
    // released here.
    if (instance && vkDestroyInstance && idle) vkDestroyInstance(instance, nullptr);
    // Runs after a timeout too: the handles are then given up, so a second destroy finds nothing
    // to release.
    for (Slot& s : slots) s = Slot{};
    instance = VK_NULL_HANDLE;
    device = VK_NULL_HANDLE;
    commandPool = VK_NULL_HANDLE;
    physicalDevice = VK_NULL_HANDLE;
    queue = VK_NULL_HANDLE;
    queueFamily = UINT32_MAX;
    next = 0;
    ready = false;
}
