// The validator's verdicts on shader modules from homes, kept by module hash (SHA-256 of the
// words) in memory for the life of the process and in a file beside the pipeline cache, so a
// home's second load validates nothing. Owning thread of the renderer only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace render {

// Modules of a loading scene validated on worker threads ahead of their first use. The
// workers touch only this record (under `mutex`); the owning thread waits for a module it
// needs (`finished`) and joins them all in finishValidation.
struct VerdictJobs {
    std::vector<std::vector<uint32_t>> words;
    std::vector<std::string> hashes;
    std::unordered_map<std::string, size_t> byHash;  // hash -> index
    std::vector<std::string> messages;               // valid: empty
    std::vector<uint8_t> finished;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::thread> threads;
    ~VerdictJobs() {
        stop.store(true);
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }
};

struct ShaderVerdicts {
    // Key: the module's SHA-256 as 64 lower-case hex digits. Value: empty for a valid module,
    // else the validator's first message.
    std::unordered_map<std::string, std::string> byHash;
    bool changed = false;  // a verdict was added since the last load or save
    std::unique_ptr<VerdictJobs> jobs;  // the background validation, while one runs
};

// Starts validating, on up to `threads` worker threads, every module of `modules` without a
// verdict yet (each distinct module once). A running validation is finished first.
void startValidation(ShaderVerdicts& verdicts, std::vector<std::vector<uint32_t>> modules,
                     unsigned threads);

// Stops the workers (a module being validated is finished), joins them and keeps every verdict
// they reached. Nothing when none runs.
void finishValidation(ShaderVerdicts& verdicts);

// The verdict file's path for a pipeline cache file; empty when that path is empty.
std::string shaderVerdictsPath(const std::string& pipelineCachePath);

// Adds the verdicts of the file at `path` (the runtime's own file: a line that does not parse
// is skipped, and at most kMaxVerdicts lines are read). A missing file adds nothing.
void loadShaderVerdicts(const std::string& path, ShaderVerdicts& verdicts);

// Replaces the file with every verdict; false with a message when it cannot be written.
bool saveShaderVerdicts(const std::string& path, const ShaderVerdicts& verdicts,
                        std::string& error);

// True when `words` make a valid module: the cached verdict when the hash is known, the
// workers' (waited for) when they have the module, else the validator's; it is then cached. `message` gets the validator's first message on failure.
// Words may be hostile.
bool moduleValid(ShaderVerdicts& verdicts, const std::vector<uint32_t>& words,
                 std::string& message);

constexpr size_t kMaxVerdicts = 1u << 16;

}  // namespace render
