// The validator's verdicts on shader modules from homes, kept by module hash (SHA-256 of the
// words) in memory for the life of the process and in a file beside the pipeline cache, so a
// home's second load validates nothing. Owning thread of the renderer only.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace render {

struct ShaderVerdicts {
    // Key: the module's SHA-256 as 64 lower-case hex digits. Value: empty for a valid module,
    // else the validator's first message.
    std::unordered_map<std::string, std::string> byHash;
    bool changed = false;  // a verdict was added since the last load or save
};

// The verdict file's path for a pipeline cache file; empty when that path is empty.
std::string shaderVerdictsPath(const std::string& pipelineCachePath);

// Adds the verdicts of the file at `path` (the runtime's own file: a line that does not parse
// is skipped, and at most kMaxVerdicts lines are read). A missing file adds nothing.
void loadShaderVerdicts(const std::string& path, ShaderVerdicts& verdicts);

// Replaces the file with every verdict; false with a message when it cannot be written.
bool saveShaderVerdicts(const std::string& path, const ShaderVerdicts& verdicts,
                        std::string& error);

// True when `words` make a valid module: the cached verdict when the hash is known, else the
// validator's, which is then cached. `message` gets the validator's first message on failure.
// Words may be hostile.
bool moduleValid(ShaderVerdicts& verdicts, const std::vector<uint32_t>& words,
                 std::string& message);

constexpr size_t kMaxVerdicts = 1u << 16;

}  // namespace render
