// The pipeline cache and its file. The file is the driver's own cache data, read whole at
// start-up and replaced whole at shut-down; its contents are not trusted (the driver checks
// its header and ignores data it does not accept). Owning thread of the renderer only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

namespace render {

// The whole file; empty when the path is empty, the file cannot be read or holds no byte.
std::vector<uint8_t> readPipelineCacheFile(const std::string& path);

// Replaces the file with `data` through "<path>.part" and one rename; a stale part (even a
// symbolic link) is removed first, never followed. False with a message on failure; the old
// file then stays as it was.
bool writePipelineCacheFile(const std::string& path, const std::vector<uint8_t>& data,
                            std::string& error);

// A cache seeded with `initial`; when the driver refuses the data, an empty one. Null only
// when even the empty cache cannot be made.
VkPipelineCache createPipelineCache(VkDevice device, const std::vector<uint8_t>& initial);

// Writes the cache's data to `path` when the path is not empty and the data is not; logs a
// "[render] " line when the file cannot be written.
void savePipelineCache(VkDevice device, VkPipelineCache cache, const std::string& path);

}  // namespace render
