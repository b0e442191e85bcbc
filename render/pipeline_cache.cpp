/*
 * Carries compiled pipeline data from one run to the next: bytes read from a file seed a Vulkan
 * pipeline cache, and later the cache's data is fetched and written back. The functions share no
 * state; the device and the cache are passed in, so the save must run while both still exist. A
 * missing file is not an error here, as it gives no bytes and so a cache without a seed.
 */
#include "render/pipeline_cache.h"

#include <cstdio>

#include "core/replace_file.h"

namespace render {

std::vector<uint8_t> readPipelineCacheFile(const std::string& path) {
    std::vector<uint8_t> data;
    if (path.empty()) return data;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return data;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    std::fclose(f);
    return data;
}

bool writePipelineCacheFile(const std::string& path, const std::vector<uint8_t>& data,
                            std::string& error) {
    return replacefile::replaceWith(path, data.data(), data.size(), replacefile::PartName::Shared,
                                    error);
}

VkPipelineCache createPipelineCache(VkDevice device, const std::vector<uint8_t>& initial) {
    VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    ci.initialDataSize = initial.size();
    ci.pInitialData = initial.empty() ? nullptr : initial.data();
    VkPipelineCache cache = VK_NULL_HANDLE;
    if (vkCreatePipelineCache(device, &ci, nullptr, &cache) == VK_SUCCESS) return cache;
    ci.initialDataSize = 0;
    ci.pInitialData = nullptr;
    cache = VK_NULL_HANDLE;
    if (vkCreatePipelineCache(device, &ci, nullptr, &cache) != VK_SUCCESS) return VK_NULL_HANDLE;
    return cache;
}

void savePipelineCache(VkDevice device, VkPipelineCache cache, const std::string& path) {
    if (path.empty() || cache == VK_NULL_HANDLE) return;
    size_t size = 0;
    if (vkGetPipelineCacheData(device, cache, &size, nullptr) != VK_SUCCESS || size == 0) return;
    std::vector<uint8_t> data(size);
    // A cache that grew since the size query returns VK_INCOMPLETE, which counts as failure here,
    // so a cut-off blob never replaces the file.
    if (vkGetPipelineCacheData(device, cache, &size, data.data()) != VK_SUCCESS) return;
    // The second call sets size to the bytes it wrote, which may be fewer than asked for.
    data.resize(size);
    if (data.empty()) return;
    std::string error;
    if (!writePipelineCacheFile(path, data, error))
        std::fprintf(stderr, "[render] pipeline cache not saved: %s\n", error.c_str());
}

}  // namespace render
