/*
 * Opens a Vulkan device on the physical device whose UUID the caller gives, imports four images
 * exported by another process as file descriptors, and copies two layers of one image at a time
 * into host memory to hash and average them. One heap-held State carries the handles between
 * calls. open must succeed before importSet, which stores the hello and fills the image slots that
 * read relies on. A new importSet or the destructor empties those slots through dropSet. Where the
 * debug extension exists, a callback adds error messages to a counter in the same State.
 */
#include "platform/tests/peer/peer_import.h"

#include <cstring>

#include <dlfcn.h>
#include <unistd.h>

#include <vulkan/vulkan.h>

namespace peer {

namespace {

constexpr uint64_t kFnvOffset = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
// The largest 8-bit value. read compares each alpha byte with it, so an alpha of 254 already makes
// a layer count as not opaque.
constexpr uint32_t kOpaque = 255;

// Vulkan calls this from inside other Vulkan calls. The user pointer is the address of
// State::errors, so State must stay at one address and outlive the messenger; open allocates it on
// the heap and the destructor deletes it last.
VKAPI_ATTR VkBool32 VKAPI_CALL onMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                         VkDebugUtilsMessageTypeFlagsEXT,
                                         const VkDebugUtilsMessengerCallbackDataEXT* data,
                                         void* user) {
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        ++*static_cast<uint32_t*>(user);
        std::fprintf(stderr, "compositor-peer: validation: %s\n", data->pMessage);
    }
    // A debug callback has to return VK_FALSE. VK_TRUE would ask the layer to abort the Vulkan
    // call that raised the message.
    return VK_FALSE;
}

}  // namespace

// Handles start null, and null means "not made yet". The destructor and dropSet test for that, so
// a State left half filled by a failed open can still be torn down.
struct Importer::State {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    // Filled once in open, so that read can pick a host-visible memory type for its buffer without
    // asking the device again.
    VkPhysicalDeviceMemoryProperties memProps{};
    uint32_t errors = 0;
    // A copy of the hello behind the current images. read takes the width, height and layer count
    // from it, so it has to change together with the images.
    envlink::EnvExportHello hello{};
    VkImage images[4] = {};
    VkDeviceMemory memory[4] = {};
};

// Tears down in reverse order of creation. dropSet needs the device alive, and the messenger goes
// after the device so that errors raised while the device is destroyed are still counted. State is
// deleted last because the messenger writes into it.
Importer::~Importer() {
    if (!s) return;
    dropSet();
    if (s->device) {
        if (s->pool) vkDestroyCommandPool(s->device, s->pool, nullptr);
        vkDestroyDevice(s->device, nullptr);
    }
    if (s->messenger) {
        // The extension's functions are not exported by the loader as ordinary symbols, so they
        // are looked up through the instance, here and in open.
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(s->instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy) destroy(s->instance, s->messenger, nullptr);
    }
    if (s->instance) vkDestroyInstance(s->instance, nullptr);
    delete s;
}

uint32_t Importer::errors() const { return s ? s->errors : 0; }

// Builds the instance, messenger, device, queue and command pool in that order. On failure it
// returns false with a message and leaves the handles made so far in State, where the destructor
// finds and frees them.
bool Importer::open(const uint8_t uuid[16], std::string& error) {
    if (s) return true;
    s = new State;
    uint32_t count = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> exts(count);
    vkEnumerateInstanceExtensionProperties(nullptr, &count, exts.data());
    bool debug = false;
    // Asking for an extension that is not present makes vkCreateInstance fail, so the debug
    // extension is enabled only after it was found in the list. Without it the importer still
    // works and errors() stays at 0.
    for (const auto& e : exts) debug = debug || std::strcmp(e.extensionName, "VK_EXT_debug_utils") == 0;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_2;
    // No layers are named here. Validation messages therefore arrive only when a layer is switched
    // on from outside, for instance through the loader's environment.
    VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ci.pApplicationInfo = &app;
    const char* debugName = "VK_EXT_debug_utils";
    if (debug) {
        ci.enabledExtensionCount = 1;
        ci.ppEnabledExtensionNames = &debugName;
    }
    if (vkCreateInstance(&ci, nullptr, &s->instance) != VK_SUCCESS) {
        error = "no Vulkan instance";
        return false;
    }
    if (debug) {
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(s->instance, "vkCreateDebugUtilsMessengerEXT"));
        VkDebugUtilsMessengerCreateInfoEXT mi{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
        mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                         VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
        mi.pfnUserCallback = onMessage;
        // The counter's address goes to onMessage as its user pointer. The messenger exists only
        // after vkCreateInstance, so messages from that call itself are not counted.
        mi.pUserData = &s->errors;
        if (create) create(s->instance, &mi, nullptr, &s->messenger);
    }
    vkEnumeratePhysicalDevices(s->instance, &count, nullptr);
    // The loader unloads the software driver with the instance; kept loaded, the leak
    // checker can name (and its suppressions match) what that driver keeps for the process.
    dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(s->instance, &count, devices.data());
    for (VkPhysicalDevice d : devices) {
        VkPhysicalDeviceIDProperties id{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
        VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
        p2.pNext = &id;
        vkGetPhysicalDeviceProperties2(d, &p2);
        // Device UUIDs, unlike enumeration order, can be compared between processes. Opaque
        // descriptors can be imported only on the same physical device, so a near match is of no
        // use. With no match, physical stays null and open fails below.
        if (std::memcmp(id.deviceUUID, uuid, VK_UUID_SIZE) == 0) s->physical = d;
    }
    if (!s->physical) {
        error = "no device with the hello's UUID";
        return false;
    }
    vkGetPhysicalDeviceMemoryProperties(s->physical, &s->memProps);
    vkGetPhysicalDeviceQueueFamilyProperties(s->physical, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(s->physical, &count, families.data());
    // Takes the first family that can copy images. Graphics families are accepted too because
    // Vulkan gives them transfer support even when they do not report the transfer bit.
    for (uint32_t i = 0; i < count; ++i)
        if (families[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_TRANSFER_BIT)) {
            s->family = i;
            break;
        }
    const float priority = 1;
    VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qi.queueFamilyIndex = s->family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    // The second extension supplies the structure that imports memory from a file descriptor,
    // which importSet chains to its allocation.
    const char* devExts[] = {"VK_KHR_external_memory", "VK_KHR_external_memory_fd"};
    VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    di.enabledExtensionCount = 2;
    di.ppEnabledExtensionNames = devExts;
    if (vkCreateDevice(s->physical, &di, nullptr, &s->device) != VK_SUCCESS) {
        error = "no Vulkan device";
        return false;
    }
    vkGetDeviceQueue(s->device, s->family, 0, &s->queue);
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pi.queueFamilyIndex = s->family;
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    vkCreateCommandPool(s->device, &pi, nullptr, &s->pool);
    return true;
}

// Empties the four slots and can be called repeatedly, since each handle is set back to null. It
// returns early without a device, because open may have failed before making one.
void Importer::dropSet() {
    if (!s || !s->device) return;
    // The queue must be done with the images before they are destroyed, as Vulkan forbids
    // destroying an image that pending work still uses.
    vkDeviceWaitIdle(s->device);
    for (int i = 0; i < 4; ++i) {
        if (s->images[i]) vkDestroyImage(s->device, s->images[i], nullptr);
        if (s->memory[i]) vkFreeMemory(s->device, s->memory[i], nullptr);
        s->images[i] = VK_NULL_HANDLE;
        s->memory[i] = VK_NULL_HANDLE;
    }
}

// Uses up each of the four descriptors once, whatever happens. If image 1 cannot be created,
// descriptor 0 already belongs to the driver, 1 is closed at the failure, and 2 and 3 are closed
// by the check at the top of the loop. The caller must not close them again. Images made before a
// failure stay in their slots until the next dropSet.
bool Importer::importSet(const envlink::EnvExportHello& h, const int fds[4], std::string& error) {
    dropSet();
    s->hello = h;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        // After the first failure the loop goes on only to close the remaining descriptors, so the
        // error text still names the image that failed first.
        if (!ok) {
            close(fds[i]);
            continue;
        }
        VkExternalMemoryImageCreateInfo ext{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO};
        ext.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        ci.pNext = &ext;
        // Memory shared through an opaque descriptor needs an image created with the same
        // parameters on both sides. The hello brings the flags, format, size, layers and usage;
        // one mip level, one sample and optimal tiling are fixed here, so the producer has to use
        // them too.
        ci.flags = h.createFlags;
        ci.imageType = VK_IMAGE_TYPE_2D;
        ci.format = VkFormat(h.format);
        ci.extent = {h.width, h.height, 1};
        ci.mipLevels = 1;
        ci.arrayLayers = h.layers;
        ci.samples = VK_SAMPLE_COUNT_1_BIT;
        ci.tiling = VK_IMAGE_TILING_OPTIMAL;
        ci.usage = h.usage;
        ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        if (vkCreateImage(s->device, &ci, nullptr, &s->images[i]) != VK_SUCCESS) {
            error = "image " + std::to_string(i) + " cannot be made with the hello's parameters";
            ok = false;
            close(fds[i]);
            continue;
        }
        VkImportMemoryFdInfoKHR imp{VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR};
        imp.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        imp.fd = fds[i];
        VkMemoryDedicatedAllocateInfo ded{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
        // Ties the allocation to this one image. Dedicated use must agree between the export and
        // the import, so the producer has to allocate in the same way.
        ded.image = s->images[i];
        imp.pNext = &ded;
        VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        ai.pNext = &imp;
        // For an opaque descriptor the size and memory type must equal those of the exporting
        // allocation, so they come from the hello instead of this image's own requirements.
        ai.allocationSize = h.memorySizes[i];
        ai.memoryTypeIndex = h.memoryTypeIndex;
        // The driver owns the descriptor after a successful import.
        if (vkAllocateMemory(s->device, &ai, nullptr, &s->memory[i]) != VK_SUCCESS) {
            error = "memory of image " + std::to_string(i) + " cannot be imported";
            close(fds[i]);
            ok = false;
            continue;
        }
        // There is no close on this failure: the import above succeeded, so the descriptor is
        // already the driver's and closing it would close it twice.
        if (vkBindImageMemory(s->device, s->images[i], s->memory[i], 0) != VK_SUCCESS) {
            error = "imported memory of image " + std::to_string(i) + " cannot be bound";
            ok = false;
        }
    }
    return ok;
}

// Copies layers 0 and 1 into a temporary buffer, waits, then scans the bytes. The image must have
// at least two layers of four bytes per pixel, with alpha as the fourth byte.
bool Importer::read(uint32_t index, LayerCheck out[2], std::string& error) {
    if (!s || index >= 4 || !s->images[index]) {
        error = "no imported image";
        return false;
    }
    const envlink::EnvExportHello& h = s->hello;
    // The cast comes first so that the product is computed in 64 bits. At 32768 by 32768 pixels
    // one layer takes 4294967296 bytes, which would wrap to 0 in 32 bits.
    const VkDeviceSize layerBytes = VkDeviceSize(h.width) * h.height * 4;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = layerBytes * 2;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    vkCreateBuffer(s->device, &bi, nullptr, &buffer);
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(s->device, buffer, &req);
    uint32_t type = 0;
    // Takes the first type that the buffer allows and that is both host visible and coherent.
    // Vulkan guarantees one for such a buffer. Coherent memory needs no
    // vkInvalidateMappedMemoryRanges before it is read.
    for (uint32_t t = 0; t < s->memProps.memoryTypeCount; ++t)
        if ((req.memoryTypeBits & (1u << t)) &&
            (s->memProps.memoryTypes[t].propertyFlags &
             (VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) ==
                (VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
            type = t;
            break;
        }
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = type;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    vkAllocateMemory(s->device, &ai, nullptr, &mem);
    vkBindBufferMemory(s->device, buffer, mem, 0);

    VkCommandBufferAllocateInfo ci{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ci.commandPool = s->pool;
    ci.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ci.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(s->device, &ci, &cmd);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);
    // Acquired from the producer's process: external queue family, GENERAL to GENERAL.
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    // An acquire from another queue family ignores the source access mask, because the release on
    // the producer's side makes its writes available.
    b.srcAccessMask = 0;
    b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL;
    b.dstQueueFamilyIndex = s->family;
    b.image = s->images[index];
    // Ownership moves for all layers of the image, although only two are copied, so the producer
    // later gets the whole image back in one state.
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, h.layers};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                         0, nullptr, 0, nullptr, 1, &b);
    VkBufferImageCopy copies[2]{};
    for (uint32_t l = 0; l < 2; ++l) {
        // The layers lie one after the other: layer 0 at byte 0 and layer 1 at layerBytes. The
        // scan below uses the same offsets.
        copies[l].bufferOffset = layerBytes * l;
        copies[l].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, l, 1};
        copies[l].imageExtent = {h.width, h.height, 1};
    }
    vkCmdCopyImageToBuffer(cmd, s->images[index], VK_IMAGE_LAYOUT_GENERAL, buffer, 2, copies);
    // Handed back to the producer.
    b.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    // The barrier is reused with its families swapped, which turns the acquire into a release.
    // Without it the producer could not properly take the image back for its next frame.
    b.dstAccessMask = 0;
    b.srcQueueFamilyIndex = s->family;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &b);
    vkEndCommandBuffer(cmd);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    // The submit waits on no semaphore, so the producer must have finished writing this image
    // before read is called.
    VkResult r = vkQueueSubmit(s->queue, 1, &si, VK_NULL_HANDLE);
    // Waiting for the queue ends the copy before the command buffer is freed, the memory is mapped
    // and the buffer is destroyed.
    if (r == VK_SUCCESS) r = vkQueueWaitIdle(s->queue);
    vkFreeCommandBuffers(s->device, s->pool, 1, &cmd);
    bool ok = r == VK_SUCCESS;
    if (!ok) error = "read-back of an imported image failed";
    void* p = nullptr;
    if (ok && vkMapMemory(s->device, mem, 0, VK_WHOLE_SIZE, 0, &p) == VK_SUCCESS) {
        const uint8_t* px = static_cast<const uint8_t*>(p);
        for (uint32_t l = 0; l < 2; ++l) {
            LayerCheck& c = out[l];
            // The flags start as true and the loop can only clear them, so results left from an
            // earlier call have to be wiped first.
            c = LayerCheck{};
            c.fnv = kFnvOffset;
            double sums[4] = {};
            const uint8_t* base = px + layerBytes * l;
            for (VkDeviceSize i = 0; i < layerBytes; ++i) {
                // XOR comes before the multiplication, and each step feeds on the last, so the
                // hash depends on the order of the bytes as well as on their values.
                c.fnv = (c.fnv ^ base[i]) * kFnvPrime;
                if (base[i]) c.allZero = false;
                // The index modulo 4 is the channel. Two pixels with red bytes 10 and 30 add up to
                // 40 in sums[0], and dividing by 8 / 4 = 2 pixels gives a mean of 20.
                sums[i % 4] += base[i];
                if (i % 4 == 3 && base[i] != kOpaque) c.alphaOpaque = false;
            }
            for (int k = 0; k < 4; ++k) c.mean[k] = sums[k] / double(layerBytes / 4);
        }
        vkUnmapMemory(s->device, mem);
    }
    vkDestroyBuffer(s->device, buffer, nullptr);
    vkFreeMemory(s->device, mem, nullptr);
    return ok;
}

}  // namespace peer
