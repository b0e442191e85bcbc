#include "render/pipeline_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace render {

namespace {

constexpr mode_t kFileMode = 0644;

// replaced by the core replace helper at merge
bool replaceFile(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
    const std::string part = path + ".part";
    // unlink removes a link itself, never its target.
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove " + part + ": " + std::strerror(errno);
        return false;
    }
    const int fd =
        ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        error = "cannot create " + part + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    const bool written = done == data.size();
    const int writeErrno = errno;
    if (::close(fd) != 0 || !written) {
        error = "cannot write " + part + ": " + std::strerror(written ? errno : writeErrno);
        ::unlink(part.c_str());
        return false;
    }
    if (::rename(part.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + part + ": " + std::strerror(errno);
        ::unlink(part.c_str());
        return false;
    }
    return true;
}

}  // namespace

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
    return replaceFile(path, data, error);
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
    if (vkGetPipelineCacheData(device, cache, &size, data.data()) != VK_SUCCESS) return;
    data.resize(size);
    if (data.empty()) return;
    std::string error;
    if (!writePipelineCacheFile(path, data, error))
        std::fprintf(stderr, "[render] pipeline cache not saved: %s\n", error.c_str());
}

}  // namespace render
