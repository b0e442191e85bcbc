// The GLSL fixture programs compiled at build time (ORVEL_SPIRV_FIXTURES), read as SPIR-V
// words and added to a scene under a name.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "core/hsl_scene.h"
#include "testing/test_files.h"

namespace gpu_test {

inline std::vector<uint32_t> spirvFixture(const std::string& file) {
    const std::vector<uint8_t> bytes =
        testing_support::readFile(std::string(ORVEL_SPIRV_FIXTURES) + "/" + file + ".spv");
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

inline void addFixtureProgram(HslScene& s, const std::string& name, const char* vert,
                              const char* frag) {
    ShaderProgramSrc& p = s.programs[name];
    p.name = name;
    p.vertex = spirvFixture(vert);
    p.fragment = spirvFixture(frag);
}

}  // namespace gpu_test
