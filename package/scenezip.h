// scenezip: the scene-archive cache. A home APK carries its scene as the member
// "assets/scene.zip"; every reader of one load takes those bytes through `get`, which
// unpacks each pinned APK once and hands every reader the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace scenezip {

using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

// One APK's cached archive.
struct Entry {
    std::mutex mutex;     // serialises the one unpacking
    Bytes bytes;          // null when the archive was unreadable
    bool loaded = false;  // true once the first unpacking finished, successful or not
};

// The process-wide cache. `mutex` guards both maps and is never held while unpacking.
struct Cache {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Entry>> entries;  // APK path -> its archive
    std::map<std::string, int32_t> pins;                    // APK path -> pin count
};

// The one cache, made on first use (thread-safe) and destroyed at process exit.
Cache& cache();

// Opens the APK at `apkPath` (hostile input allowed), checks it whole against the APK read
// limits and returns the bytes of its "assets/scene.zip" (name looked up without regard to
// ASCII case), checked against the member's CRC-32 and declared size; null when the APK
// cannot be opened, fails the limits, lacks the member, or the member is damaged or cannot
// be held in memory. Never caches. Thread-safe.
Bytes unpack(const std::string& apkPath);

// As unpack, over the `size` bytes at `data` holding a whole APK (hostile input allowed;
// `data` may be null only when `size` is 0). The bytes are only read during the call; the
// result is a copy of the member. Never caches. Thread-safe.
Bytes unpackMemory(const void* data, size_t size);

// As unpack, but while `apkPath` is pinned by a Keep the archive is unpacked once and every
// caller gets the same bytes (a failure too is remembered while pinned). Unpinned paths are
// unpacked afresh on every call. Thread-safe; concurrent calls for one pinned path wait for
// its single unpacking, different paths unpack in parallel.
Bytes get(const std::string& apkPath);

// Pins a load's input paths for its lifetime: construction adds 1 to each path's pin count
// (a path listed twice is pinned twice), destruction takes it away again and drops the
// cached archive of every path left unpinned (readers holding its bytes keep them).
// Not copyable; construct and destroy on any thread.
struct Keep {
    std::vector<std::string> paths;

    explicit Keep(std::vector<std::string> inputs);
    Keep(const Keep&) = delete;
    Keep& operator=(const Keep&) = delete;
    ~Keep();
};

}  // namespace scenezip
