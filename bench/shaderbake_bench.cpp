// Benchmark of the shader variant bake on a synthetic scene (2,000 meshes, 40 programs with
// fragment stages of 30 KB or more and several uniform blocks, 300 distinct materials) and
// of the SMOL-V decoder on the shared fixtures. The bake's reference, in the same run:
// spirv-opt folding the same material values, given as specialisation constants of the same
// fragment stages, one process per variant, one at a time (the bake runs on one thread).
// The SMOL-V decoder has no packaged reference; its figures stand alone.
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
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/shared_dir.h"
#include "core/hash_mat.h"
#include "shadertex/shader_bake.h"
#include "shadertex/smolv.h"
#include "shadertex/spv_validate.h"
#include "render/renderer.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPrograms = 40;
// Material m uses program m % 40, so programs 0 to 19 get 8 materials and 20 to 39 get 7.
constexpr int kMaterials = 300;
// Mesh i uses material i % 300, so the 2,000 meshes repeat materials 0 to 199 seven times and the
// rest six times.
constexpr int kMeshes = 2000;
constexpr int kMatVec4 = 12;   // vec4 members p0..p11
constexpr int kMatFloat = 8;   // float members f0..f7
// As specialisation constants these take ids 56 to 59, after 48 vec4 components (0 to 47) and 8
// floats (48 to 55).
constexpr int kMatInt = 4;     // int members useA..useD

// lead + n + tail, built by appending (GCC 12 warns falsely on a literal + std::string).
std::string numbered(const char* lead, int n, const char* tail) {
    std::string s = lead;
    s += std::to_string(n);
    s += tail;
    return s;
}

// The outputs at locations 0 and 1 feed the inputs of fragmentSource, and both stages declare the
// block at set 0, binding 0 alike, so a change to either has to be made in both. Members without
// an offset follow the one before: time lies at 596 and fogStart at 688.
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
// material values mixed with texture reads. With `spec` the material values are
// specialisation constants instead of the members of the material block (ids: the vec4
// components first, then the floats, then the ints).
std::string fragmentSource(int k, bool spec) {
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
)";
    const char* ints[] = {"useA", "useB", "useC", "useD"};
    if (spec) {
        // Ids are handed out in the order in which specValues numbers its values. A change of
        // order here without the same change there would give constants the wrong values with no
        // error.
        int id = 0;
        for (int i = 0; i < kMatVec4; ++i) {
            const std::string n = numbered("p", i, "");
            for (int c = 0; c < 4; ++c)
                s += "layout(constant_id = " + std::to_string(id++) + ") const float " + n + "_" +
                     std::to_string(c) + " = 0.0;\n";
            // A specialisation constant has to be a scalar, so the vec4 is composed from four of
            // them. It keeps the name p0 to p11, which lets the shader body below read the same in
            // both forms.
            s += "const vec4 " + n + " = vec4(" + n + "_0, " + n + "_1, " + n + "_2, " + n + "_3);\n";
        }
        for (int i = 0; i < kMatFloat; ++i)
            s += "layout(constant_id = " + std::to_string(id++) + ") const float f" + std::to_string(i) + " = 0.0;\n";
        for (int i = 0; i < kMatInt; ++i)
            s += "layout(constant_id = " + std::to_string(id++) + ") const int " + ints[i] + " = 0;\n";
    } else {
        s += "layout(set = 2, binding = 0) uniform MatParams {\n";
        for (int i = 0; i < kMatVec4; ++i) s += "    vec4 p" + std::to_string(i) + ";\n";
        for (int i = 0; i < kMatFloat; ++i) s += "    float f" + std::to_string(i) + ";\n";
        for (int i = 0; i < kMatInt; ++i) s += std::string("    int ") + ints[i] + ";\n";
        s += "} matParams;\n";
    }
    s += R"(layout(set = 2, binding = 1) uniform LightprobesParams { vec4 probe[4]; } lightprobesParams;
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
    // Gives 150 to 190 statements: program 0 gets 150, program 4 gets 190 and program 5 is back at
    // 150.
    const int lines = 150 + (k % 5) * 10;
    // Block members need the instance name in front, while the constants are plain globals; this
    // prefix is the sole difference between the two bodies.
    const std::string mp = spec ? "" : "matParams.";
    for (int i = 0; i < lines; ++i) {
        // Because the statement kind also follows i, a program reads part of the material: six of
        // the vec4s, four of the floats and one int. Program 0 reads p0, p4, p8 and p3, p7, p11.
        const std::string p = mp + "p" + std::to_string((i + k) % kMatVec4);
        const std::string f = mp + "f" + std::to_string((i * 3 + k) % kMatFloat);
        const std::string u = mp + ints[(i + k) % kMatInt];
        const std::string probe = "lightprobesParams.probe[" + std::to_string(i % 4) + "]";
        switch (i % 4) {
            case 0:
                s += "    c = c * " + p + " + lightUniforms.iblDiffuseTint * " + f + ";\n";
                break;
            case 1:
                // For k = 3 and i = 5 this writes "if (matParams.useA != 0) c +=
                // lightprobesParams.probe[1] * lightUniforms.iblReflectionTint * 0.060000;". The
                // tested int is number (1 + k) % 4 throughout a program, so a material with a zero
                // there makes all these branches dead at once.
                s += "    if (" + u + " != 0) c += " + probe + " * lightUniforms.iblReflectionTint * " +
                     std::to_string(0.01 * (i + 1)) + ";\n";
                break;
            case 2:
                s += "    c = mix(c, globalUniforms.fogColor, clamp(" + f +
                     " * globalUniforms.fogDensity + globalUniforms.fogStart, 0.0, 1.0));\n";
                break;
            default:
                // Depends on the time, which is not a material value, so this term cannot fold to
                // a constant unless its factor p is zero.
                s += "    c += " + p + " * lightUniforms.externalAverageLuminance.x * sin(float(" +
                     std::to_string(i) + ") + globalUniforms.time);\n";
        }
    }
    s += "    outColor = c;\n}\n";
    return s;
}

// Writes the source to dir, runs glslc on it and returns the SPIR-V words. The extension of name
// (.vert or .frag) tells glslc the stage. The .spv file stays in dir, and referenceFold later
// passes it to spirv-opt by that name. A failed compile ends the process.
std::vector<uint32_t> compile(const fs::path& dir, const std::string& name, const std::string& source) {
    const fs::path src = dir / name, spv = dir / (name + ".spv");
    {
        // The block closes the stream, so the source is fully on disk before glslc opens it.
        std::ofstream f(src);
        f << source;
    }
    // The quotes keep a temporary folder with spaces in its path as one shell argument.
    const std::string cmd = std::string(ORVEL_GLSLC) + " --target-env=vulkan1.0 '" + src.string() + "' -o '" +
                            spv.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "glslc failed on %s\n", name.c_str());
        std::exit(1);
    }
    std::ifstream f(spv, std::ios::binary);
    std::vector<char> b{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    // SPIR-V is a stream of 32-bit words, so the byte count is divided by 4 and the bytes are
    // copied, not read through a cast pointer.
    std::vector<uint32_t> w(b.size() / 4);
    std::memcpy(w.data(), b.data(), w.size() * 4);
    return w;
}

// Appends one value to the mesh's byte block and records where it lies under the hash of its name.
void addParam(MeshData& m, const std::string& key, const void* data, uint32_t size) {
    ParamRef r;
    r.hash = murmur3_x86_32(key.data(), key.size(), 0);
    // Read before the insert below, so it is the start of the new value. In materialMesh the
    // twelve vec4s take bytes 0 to 191 and the four ints start at 192, 196, 200 and 204.
    r.offset = uint32_t(m.paramBytes.size());
    r.size = size;
    m.paramBytes.insert(m.paramBytes.end(), static_cast<const uint8_t*>(data),
                        static_cast<const uint8_t*>(data) + size);
    m.paramIndex.push_back(r);
}

// A material's values: mostly 0 and 1 (which fold) with some other values (which do not).
float vecValue(int material, int i, int c) {
    // Bit (i + c) % 8 of the material number selects 1; otherwise every fifth i + c gives 0.5 and
    // the rest 0. Material 5 (binary 101) has p0 = (1, 0, 1, 0), and material 2 has p0 = (0.5, 1,
    // 0, 0).
    return ((material >> ((i + c) % 8)) & 1) ? 1.0f : ((i + c) % 5 == 0 ? 0.5f : 0.0f);
}
// Gives 0, 0.5 or 1: material 4 has f0 = (4 % 3) * 0.5 = 0.5.
float floatValue(int material, int i) { return float((material + i) % 3) * 0.5f; }
// Materials of one program are 40 apart, so the division is what separates them: materials 3 and
// 43 share program 3 and have useA 0 and 1.
int32_t intValue(int material, int i) { return (material / kPrograms + i) % 7; }

MeshData materialMesh(int material) {
    MeshData m;
    // Must spell the name exactly as benchBake does for its program map, since the bake gets from
    // mesh to program by this string.
    m.program = "bench/p" + std::to_string(material % kPrograms) + ".surface/0/shader";
    for (int i = 0; i < kMatVec4; ++i) {
        float v[4];
        for (int c = 0; c < 4; ++c) v[c] = vecValue(material, i, c);
        addParam(m, "matParams.p" + std::to_string(i), v, 16);
    }
    for (int i = 0; i < kMatFloat; ++i)
        m.namedParams.push_back({"matParams.f" + std::to_string(i), {floatValue(material, i), 0, 0, 0}});
    const char* ints[] = {"useA", "useB", "useC", "useD"};
    for (int i = 0; i < kMatInt; ++i) {
        const int32_t v = intValue(material, i);
        addParam(m, std::string("matParams.") + ints[i], &v, 4);
    }
    m.lightmapUvScaleOffset[0] = 0.5f;
    // Since 40 is even, the materials of one program are all odd or all even and share this
    // offset. The spirv-opt reference does not fold it, as it is no constant in the stage.
    m.lightmapUvScaleOffset[2] = float(material % 2) * 0.5f;
    return m;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The spirv-opt argument that sets every specialisation constant to `material`'s values.
std::string specValues(int material) {
    std::string v;
    int id = 0;
    char num[32];
    auto add = [&](const char* text) {
        if (!v.empty()) v += ' ';
        v += std::to_string(id++);
        v += ':';
        v += text;
    };
    for (int i = 0; i < kMatVec4; ++i)
        for (int c = 0; c < 4; ++c) {
            // %g writes 0, 0.5 and 1 in their short form. The text is appended at once, so one
            // buffer can serve all the numbers.
            std::snprintf(num, sizeof num, "%g", double(vecValue(material, i, c)));
            add(num);
        }
    for (int i = 0; i < kMatFloat; ++i) {
        std::snprintf(num, sizeof num, "%g", double(floatValue(material, i)));
        add(num);
    }
    for (int i = 0; i < kMatInt; ++i) add(std::to_string(intValue(material, i)).c_str());
    return v;
}

// The reference: for every material, spirv-opt sets the constants of its program's
// specialisation-constant stage to the material's values, freezes and folds them and drops
// what they make dead. Returns the seconds of all runs; exits when one fails.
double referenceFold(const fs::path& dir) {
    std::vector<fs::path> stages;
    for (int k = 0; k < kPrograms; ++k) {
        // The "s" prefix keeps these stages apart from the "p" stages benchBake has already put in
        // the same folder; the folded outputs start with "v".
        const std::string name = numbered("s", k, ".frag");
        compile(dir, name, fragmentSource(k, true));
        stages.push_back(dir / (name + ".spv"));
    }
    // One complete command line for each material. Compiling the stages and writing this list come
    // before the clock starts, so neither counts against spirv-opt.
    const fs::path jobs = dir / "jobs.txt";
    {
        std::ofstream j(jobs);
        for (int material = 0; material < kMaterials; ++material)
            j << ORVEL_SPIRV_OPT << " --set-spec-const-default-value \"" << specValues(material)
              << "\" --freeze-spec-const --fold-spec-const-op-composite --ccp --eliminate-dead-branches"
                 " --eliminate-dead-code-aggressive '"
              << stages[size_t(material % kPrograms)].string() << "' -o '"
              << (dir / numbered("v", material, ".spv")).string() << "'\n";
    }
    // xargs takes a line at a time and gives it to sh, which resolves the quotes in it; -P 1 runs
    // the lines one after another. It returns nonzero when a command fails, so one failed fold
    // stops the benchmark. The time includes starting the shell and spirv-opt for each variant.
    const std::string cmd = "xargs -P 1 -d '\\n' -I CMD sh -c CMD < '" + jobs.string() + "'";
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "bench_shaderbake: spirv-opt failed\n");
        std::exit(1);
    }
    return seconds(t0, std::chrono::steady_clock::now());
}

void benchBake() {
    // The process id keeps two runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("orvel_bench_shaderbake_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::map<std::string, ShaderProgramSrc> programs;
    const std::vector<uint32_t> vert = compile(dir, "bench.vert", vertexSource());
    // Sizes are counted in bytes, four to a word. The minimum starts at the largest size_t, so the
    // first program replaces it.
    size_t fragBytes = 0, minFrag = SIZE_MAX, maxFrag = 0;
    for (int k = 0; k < kPrograms; ++k) {
        ShaderProgramSrc p;
        p.name = "bench/p" + std::to_string(k) + ".surface/0/shader";
        p.vertex = vert;
        p.fragment = compile(dir, numbered("p", k, ".frag"), fragmentSource(k, false));
        fragBytes += p.fragment.size() * 4;
        minFrag = std::min(minFrag, p.fragment.size() * 4);
        maxFrag = std::max(maxFrag, p.fragment.size() * 4);
        // std::move is just a cast, so p.name is still intact when it serves as the key; the
        // contents move in the assignment itself.
        programs[p.name] = std::move(p);
    }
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
        // The bake stores its variants in the programs it is given, so each run gets a fresh copy,
        // made before the clock starts.
        auto copy = programs;
        const auto t0 = std::chrono::steady_clock::now();
        shaderbake::bakePrograms(meshes, programOf, ambient, true, copy, 1024, 2048);
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, seconds(t0, t1));
        // Restarted in each run, so the printed counts belong to the last bake and are not the sum
        // of three.
        variants = folded = 0;
        for (const auto& [name, p] : copy)
            for (const auto& v : p.variants) {
                ++variants;
                // Counts the variants that carry a fragment stage of their own; an empty one is a
                // variant without a specialised stage.
                folded += !v.fragment.empty();
            }
    }
    std::printf("  total %.1f ms (best of 3), %zu variants (%zu specialised), %.3f ms per variant, %.1f us per mesh\n",
                best * 1e3, variants, folded, best * 1e3 / double(variants ? variants : 1), best * 1e6 / kMeshes);
    const double ref = referenceFold(dir);
    // Removed after the reference, which still needs the folder for its stages, its job list and
    // its outputs.
    fs::remove_all(dir);
    std::printf("  spirv-opt folding the same values: %.1f ms for %d variants, %.3f ms per variant "
                "(one process each, one at a time)\n",
                ref * 1e3, kMaterials, ref * 1e3 / kMaterials);
    // Compares time per variant, not total time, because the bake may give a different number of
    // variants than the 300 spirv-opt runs. With 3 s for the reference and 60 ms for 300 variants
    // it would be 10 ms over 0.2 ms, or 50x.
    std::printf("  ratio %.1fx faster than spirv-opt a variant\n",
                (ref / kMaterials) / (best / double(variants ? variants : 1)));
}

// Reads the streams into memory first, so the timed loop does no file access. The folder must hold
// nothing but SMOL-V streams, because each entry is read and counted as one.
void benchSmolv(const fs::path& dir) {
    std::vector<std::vector<uint8_t>> streams;
    size_t in = 0, out = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream f(e.path(), std::ios::binary);
        streams.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        in += streams.back().size();
        // The decoded sizes are added up before timing and give the output rate: 10,000 bytes in
        // total x 20,000 rounds in 0.5 s would be 400 MB/s.
        out += smolv::GetDecodedBufferSize(streams.back().data(), streams.back().size());
    }
    // One output buffer of 1 MiB serves all decodes, so the loop measures no allocation. A stream
    // has to fit in it once decoded.
    std::vector<uint8_t> buffer(1 << 20);
    const int rounds = 20000;
    const auto t0 = std::chrono::steady_clock::now();
    size_t ok = 0;
    // The successes are added up and printed against streams x rounds, so a rate that includes
    // failed decodes shows itself.
    for (int r = 0; r < rounds; ++r)
        for (const auto& s : streams) ok += smolv::Decode(s.data(), s.size(), buffer.data(), buffer.size());
    const auto t1 = std::chrono::steady_clock::now();
    const double t = seconds(t0, t1);
    std::printf("smol-v decode: %zu streams (%zu bytes in, %zu out) x %d, %.1f ms, %.0f MB/s of SPIR-V out "
                "(%.0f MB/s in), %zu/%zu decoded\n",
                streams.size(), in, out, rounds, t * 1e3, double(out) * rounds / t / 1e6,
                double(in) * rounds / t / 1e6, ok, streams.size() * size_t(rounds));
}

// ---- Validation of a home's shader stages before they reach the driver: the validator's cost
// per module and for the whole set, beside the load of the same programs on the machine's GPU
// (the validation started ahead on worker threads, then modules and one pipeline each), and the
// validations of a second load (none: the verdicts are kept by module hash).
constexpr double kGoalValidationShare = 0.10;

// Times the set's validation serially, then loads the same programs twice on the GPU and sets the
// first load against both. Without a Vulkan device it stops after the serial part and reports no
// figures.
void benchValidation() {
    const fs::path dir =
        fs::temp_directory_path() / ("orvel_bench_validate_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::vector<ShaderProgramSrc> programs(kPrograms);
    const std::vector<uint32_t> vert = compile(dir, "bench.vert", vertexSource());
    for (int k = 0; k < kPrograms; ++k) {
        programs[size_t(k)].name = numbered("bench/v", k, ".surface/0/shader");
        programs[size_t(k)].vertex = vert;
        programs[size_t(k)].fragment = compile(dir, numbered("v", k, ".frag"), fragmentSource(k, false));
    }
    // The compiled words are in memory by now, so the files can go before one of the early returns
    // below.
    fs::remove_all(dir);

    // The distinct stages the runtime validates for these programs (they share one vertex
    // stage), validated one after another: the serial cost of the set.
    std::vector<std::vector<uint32_t>> stages;
    // Takes both stages and the forms derived from them, leaving out empty results and repeats.
    // With one shared vertex stage, 40 programs give at most 2 vertex and 80 fragment modules.
    for (const ShaderProgramSrc& p : programs)
        for (const std::vector<uint32_t>& w :
             {p.vertex, p.fragment, shaderbake::invariantPosition(p.vertex),
              shaderbake::alphaOnly(p.fragment)})
            if (!w.empty() && std::find(stages.begin(), stages.end(), w) == stages.end())
                stages.push_back(w);
    size_t words = 0;
    const auto v0 = std::chrono::steady_clock::now();
    for (const std::vector<uint32_t>& w : stages) {
        std::string why;
        // An invalid module is named, but it stays in the time and the loop goes on.
        if (!spvcheck::validate(w.data(), w.size(), why)) std::printf("  invalid: %s\n", why.c_str());
        words += w.size();
    }
    const double validateMs = seconds(v0, std::chrono::steady_clock::now()) * 1e3;

    HslRenderer r;
    r.msaa = 1;
    if (!r.init(256, 256)) {
        std::printf("shader validation: no Vulkan device, load not measured\n");
        return;
    }
    std::map<std::string, ShaderProgramSrc> byName;
    for (const ShaderProgramSrc& p : programs) byName[p.name] = p;
    // Loads all programs once and returns the milliseconds. The count of validations is a
    // difference against the running total, so earlier ones do not enter it.
    auto load = [&](uint64_t& validations) {
        const uint64_t before = spvcheck::validatedCount();
        const auto t0 = std::chrono::steady_clock::now();
        r.validateAhead(byName);  // as a scene's load starts it
        for (const ShaderProgramSrc& p : programs) {
            const int32_t index = r.programFor(p);
            // A negative index means the renderer gave no program, so there is no pipeline to ask
            // for.
            if (index >= 0) r.pipelineFor(index, 0, true, false, false, HslRenderer::kCutNormal, -1);
        }
        validations = spvcheck::validatedCount() - before;
        return seconds(t0, std::chrono::steady_clock::now()) * 1e3;
    };
    uint64_t firstValidations = 0, secondValidations = 0;
    // Lasts for the rest of the process, so later messages on stderr are lost; results go to
    // stdout. If the redirect fails, the function ends without a report.
    if (!std::freopen("/dev/null", "w", stderr)) return;  // the renderer's per-program lines
    const double firstMs = load(firstValidations);
    // Drops the loaded programs, so the second load has to build them again and shows whether it
    // also validates them again.
    r.unload();
    const double secondMs = load(secondValidations);
    r.unload();
    r.shutdown();
    // A serial validation of 12 ms beside a first load of 300 ms gives 0.04, within the goal of
    // 0.10. A zero load time gives 0 instead of a division by zero.
    const double share = firstMs > 0 ? validateMs / firstMs : 0;
    // What the first load costs over the second (validation, a cold pipeline cache): the most
    // the validation can add to the load's wall time.
    const double added = firstMs > 0 ? std::max(0.0, firstMs - secondMs) / firstMs : 0;
    std::printf("shader validation: %zu modules of %d programs (%.0f KB), %.3f ms a module, "
                "%.1f ms the set\n",
                stages.size(), kPrograms, double(words) * 4 / 1024, validateMs / double(stages.size()),
                validateMs);
    std::printf("  first load of the programs on the GPU (validation ahead on %u threads, modules, "
                "one pipeline each) %.1f ms, %llu validations: the set's serial validation is "
                "%.1f %% of it (goal < %.0f %%: %s); first load over second %.1f %%\n",
                std::min(4u, std::thread::hardware_concurrency()), firstMs,
                static_cast<unsigned long long>(firstValidations), share * 100,
                kGoalValidationShare * 100, share < kGoalValidationShare ? "met" : "missed",
                added * 100);
    std::printf("  second load %.1f ms, %llu validations (goal 0: %s)\n", secondMs,
                static_cast<unsigned long long>(secondValidations),
                secondValidations == 0 ? "met" : "missed");
}

}  // namespace

int main() {
    // Checked first, so a missing input stops the run before the long bake.
    const fs::path smolvDir = benchshared::require("bench_shaderbake", "testdata/smolv/smolv");
    benchBake();
    benchSmolv(smolvDir);
    // Comes last because it leaves stderr pointing at /dev/null, which would hide the error
    // messages of the other two.
    benchValidation();
    return 0;
}
