// Benchmark of the shader variant bake on a synthetic scene (2,000 meshes, 40 programs with
// fragment stages of 30 KB or more and several uniform blocks, 300 distinct materials) and
// of the SMOL-V decoder on the shared fixtures. No reference implementation is packaged,
// so the figures are printed on their own.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/gcc_string_warning.h"
#include "core/hash_mat.h"
#include "shadertex/shader_bake.h"
#include "shadertex/smolv.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPrograms = 40;
constexpr int kMaterials = 300;
constexpr int kMeshes = 2000;
constexpr int kMatVec4 = 12;   // vec4 members p0..p11
constexpr int kMatFloat = 8;   // float members f0..f7
constexpr int kMatInt = 4;     // int members useA..useD

std::string vertexSource() {
    return R"(#version 450
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec2 lightmapUv;
layout(location = 0) out vec2 vUV;
layout(location = 1) out vec2 vUV1;
layout(set = 0, binding = 0) uniform GlobalUniforms {
    mat4 clipFromWorld[2];
    layout(offset = 592) float whitePoint;
    float time;
    layout(offset = 672) vec4 fogColor;
    float fogStart;
    float fogDensity;
} globalUniforms;
layout(push_constant) uniform PushConstants { mat4 worldFromModel; } pushConstants;
void main() {
    gl_Position = globalUniforms.clipFromWorld[0] * pushConstants.worldFromModel * vec4(position, 1.0);
    vUV = uv;
    vUV1 = lightmapUv;
}
)";
}

// A fragment stage of realistic size for program k: many loads of scene, light and
// material values mixed with texture reads.
std::string fragmentSource(int k) {
    std::string s = R"(#version 450
layout(location = 0) in vec2 vUV;
layout(location = 1) in vec2 vUV1;
layout(location = 0) out vec4 outColor;
layout(set = 0, binding = 0) uniform GlobalUniforms {
    mat4 clipFromWorld[2];
    layout(offset = 592) float whitePoint;
    float time;
    layout(offset = 672) vec4 fogColor;
    float fogStart;
    float fogDensity;
} globalUniforms;
layout(set = 1, binding = 0) uniform LightUniforms {
    layout(offset = 112) vec4 iblReflectionTint;
    vec4 iblDiffuseTint;
    vec4 externalAverageLuminance;
    layout(offset = 168) float iblReflectionMaxAdaptationFactor;
    float iblReflectionLuminanceInverse;
} lightUniforms;
layout(set = 2, binding = 0) uniform MatParams {
)";
    for (int i = 0; i < kMatVec4; ++i) s += "    vec4 p" + std::to_string(i) + ";\n";
    for (int i = 0; i < kMatFloat; ++i) s += "    float f" + std::to_string(i) + ";\n";
    const char* ints[] = {"useA", "useB", "useC", "useD"};
    for (int i = 0; i < kMatInt; ++i) s += std::string("    int ") + ints[i] + ";\n";
    s += R"(} matParams;
layout(set = 2, binding = 1) uniform LightprobesParams { vec4 probe[4]; } lightprobesParams;
layout(set = 2, binding = 2) uniform LightBakerParams { vec4 scaleOffset; } lightBakerParams;
layout(set = 2, binding = 3) uniform sampler linearWrapSampler;
layout(set = 2, binding = 4) uniform texture2D baseColorTex;
layout(set = 2, binding = 5) uniform texture2D lightmapTex;
void main() {
    vec2 luv = vUV1 * lightBakerParams.scaleOffset.xy + lightBakerParams.scaleOffset.zw;
    vec4 base = texture(sampler2D(baseColorTex, linearWrapSampler), vUV);
    vec4 light = texture(sampler2D(lightmapTex, linearWrapSampler), luv);
    vec4 c = base * light * globalUniforms.whitePoint;
)";
    const int lines = 150 + (k % 5) * 10;
    for (int i = 0; i < lines; ++i) {
        const std::string p = "matParams.p" + std::to_string((i + k) % kMatVec4);
        const std::string f = "matParams.f" + std::to_string((i * 3 + k) % kMatFloat);
        const std::string u = std::string("matParams.") + ints[(i + k) % kMatInt];
        const std::string probe = "lightprobesParams.probe[" + std::to_string(i % 4) + "]";
        switch (i % 4) {
            case 0:
                s += "    c = c * " + p + " + lightUniforms.iblDiffuseTint * " + f + ";\n";
                break;
            case 1:
                s += "    if (" + u + " != 0) c += " + probe + " * lightUniforms.iblReflectionTint * " +
                     std::to_string(0.01 * (i + 1)) + ";\n";
                break;
            case 2:
                s += "    c = mix(c, globalUniforms.fogColor, clamp(" + f +
                     " * globalUniforms.fogDensity + globalUniforms.fogStart, 0.0, 1.0));\n";
                break;
            default:
                s += "    c += " + p + " * lightUniforms.externalAverageLuminance.x * sin(float(" +
                     std::to_string(i) + ") + globalUniforms.time);\n";
        }
    }
    s += "    outColor = c;\n}\n";
    return s;
}

std::vector<uint32_t> compile(const fs::path& dir, const std::string& name, const std::string& source) {
    const fs::path src = dir / name, spv = dir / (name + ".spv");
    {
        std::ofstream f(src);
        f << source;
    }
    const std::string cmd = std::string(ORVEL_GLSLC) + " --target-env=vulkan1.0 '" + src.string() + "' -o '" +
                            spv.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "glslc failed on %s\n", name.c_str());
        std::exit(1);
    }
    std::ifstream f(spv, std::ios::binary);
    std::vector<char> b{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    std::vector<uint32_t> w(b.size() / 4);
    std::memcpy(w.data(), b.data(), w.size() * 4);
    return w;
}

void addParam(MeshData& m, const std::string& key, const void* data, uint32_t size) {
    ParamRef r;
    r.hash = murmur3_x86_32(key.data(), key.size(), 0);
    r.offset = uint32_t(m.paramBytes.size());
    r.size = size;
    m.paramBytes.insert(m.paramBytes.end(), static_cast<const uint8_t*>(data),
                        static_cast<const uint8_t*>(data) + size);
    m.paramIndex.push_back(r);
}

MeshData materialMesh(int material) {
    MeshData m;
    m.program = "bench/p" + std::to_string(material % kPrograms) + ".surface/0/shader";
    for (int i = 0; i < kMatVec4; ++i) {
        // Mostly 0 and 1 (which fold) with some other values (which do not).
        float v[4];
        for (int c = 0; c < 4; ++c) v[c] = ((material >> ((i + c) % 8)) & 1) ? 1.0f : ((i + c) % 5 == 0 ? 0.5f : 0.0f);
        addParam(m, "matParams.p" + std::to_string(i), v, 16);
    }
    for (int i = 0; i < kMatFloat; ++i)
        m.namedParams.push_back({"matParams.f" + std::to_string(i), {float((material + i) % 3) * 0.5f, 0, 0, 0}});
    const char* ints[] = {"useA", "useB", "useC", "useD"};
    for (int i = 0; i < kMatInt; ++i) {
        const int32_t v = (material / kPrograms + i) % 7;
        addParam(m, std::string("matParams.") + ints[i], &v, 4);
    }
    m.lightmapUvScaleOffset[0] = 0.5f;
    m.lightmapUvScaleOffset[2] = float(material % 2) * 0.5f;
    return m;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void benchBake() {
    const fs::path dir = fs::temp_directory_path() / ("orvel_bench_shaderbake_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::map<std::string, ShaderProgramSrc> programs;
    const std::vector<uint32_t> vert = compile(dir, "bench.vert", vertexSource());
    size_t fragBytes = 0, minFrag = SIZE_MAX, maxFrag = 0;
    for (int k = 0; k < kPrograms; ++k) {
        ShaderProgramSrc p;
        p.name = "bench/p" + std::to_string(k) + ".surface/0/shader";
        p.vertex = vert;
        ORVEL_STRING_COPY_BEGIN
        p.fragment = compile(dir, "p" + std::to_string(k) + ".frag", fragmentSource(k));
        ORVEL_STRING_COPY_END
        fragBytes += p.fragment.size() * 4;
        minFrag = std::min(minFrag, p.fragment.size() * 4);
        maxFrag = std::max(maxFrag, p.fragment.size() * 4);
        programs[p.name] = std::move(p);
    }
    fs::remove_all(dir);

    std::vector<MeshData> meshes;
    meshes.reserve(kMeshes);
    for (int i = 0; i < kMeshes; ++i) meshes.push_back(materialMesh(i % kMaterials));
    const float ambient[3] = {0.4f, 0.45f, 0.5f};
    auto programOf = [](const MeshData& m) { return m.program; };

    std::printf("variant bake: %d meshes, %d programs (fragment stages %zu to %zu bytes, mean %zu), %d materials\n",
                kMeshes, kPrograms, minFrag, maxFrag, fragBytes / kPrograms, kMaterials);
    double best = 1e30;
    size_t variants = 0, folded = 0;
    for (int run = 0; run < 3; ++run) {
        auto copy = programs;
        const auto t0 = std::chrono::steady_clock::now();
        shaderbake::bakePrograms(meshes, programOf, ambient, true, copy, 1024, 2048);
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, seconds(t0, t1));
        variants = folded = 0;
        for (const auto& [name, p] : copy)
            for (const auto& v : p.variants) {
                ++variants;
                folded += !v.fragment.empty();
            }
    }
    std::printf("  total %.1f ms (best of 3), %zu variants (%zu specialised), %.3f ms per variant, %.1f us per mesh\n",
                best * 1e3, variants, folded, best * 1e3 / double(variants ? variants : 1), best * 1e6 / kMeshes);
}

void benchSmolv() {
    const fs::path dir = fs::path(ORVEL_SHARED_DIR) / "testdata" / "smolv" / "smolv";
    if (!fs::is_directory(dir)) {
        std::printf("smol-v decode: fixtures not found at %s, skipped\n", dir.string().c_str());
        return;
    }
    std::vector<std::vector<uint8_t>> streams;
    size_t in = 0, out = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream f(e.path(), std::ios::binary);
        streams.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        in += streams.back().size();
        out += smolv::GetDecodedBufferSize(streams.back().data(), streams.back().size());
    }
    std::vector<uint8_t> buffer(1 << 20);
    const int rounds = 20000;
    const auto t0 = std::chrono::steady_clock::now();
    size_t ok = 0;
    for (int r = 0; r < rounds; ++r)
        for (const auto& s : streams) ok += smolv::Decode(s.data(), s.size(), buffer.data(), buffer.size());
    const auto t1 = std::chrono::steady_clock::now();
    const double t = seconds(t0, t1);
    std::printf("smol-v decode: %zu streams (%zu bytes in, %zu out) x %d, %.1f ms, %.0f MB/s of SPIR-V out "
                "(%.0f MB/s in), %zu/%zu decoded\n",
                streams.size(), in, out, rounds, t * 1e3, double(out) * rounds / t / 1e6,
                double(in) * rounds / t / 1e6, ok, streams.size() * size_t(rounds));
}

}  // namespace

int main() {
    std::printf("(no reference implementation is packaged; figures only)\n");
    benchBake();
    benchSmolv();
    return 0;
}
