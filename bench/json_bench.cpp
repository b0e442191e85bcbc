// Parses a ~20 MB JSON document made of copies of one glTF file wrapped in one array, with
// tinyjson and with nlohmann-json, and prints the throughput of each and their ratio.
// Usage: bench_json [file.gltf] [megabytes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/shared_dir.h"
#include "core/tinyjson.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path =
        argc > 1 ? argv[1]
                 : benchshared::require("bench_json",
                                        "testdata/assimp/test/models/glTF2/textureTransform/TextureTransformTest.gltf")
                       .string();
    // Text that is not a number reads as 0; the loop below then adds nothing and the document is
    // just [].
    const double megabytes = argc > 2 ? std::atof(argv[2]) : 20.0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "bench_json: cannot read %s\n", path.c_str());
        return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string one = ss.str();
    std::string doc = "[";
    size_t copies = 0;
    // Only whole copies are added, so the document ends at or somewhat past the target size.
    while (doc.size() < size_t(megabytes * 1e6)) {
        // The test sees the count before the increment, so the first copy gets no comma in front.
        if (copies++) doc += ",\n";
        doc += one;
    }
    doc += "]";
    const double mb = double(doc.size()) / 1e6;
    std::printf("input: %zu copies of %s (%zu bytes), %.1f MB\n", copies, path.c_str(), one.size(), mb);

    const int rounds = 5;
    // Starts above any real time so the first round replaces it; keeping the minimum drops rounds
    // slowed by other work.
    double bestTiny = 1e30, bestNl = 1e30;
    size_t checkTiny = 0, checkNl = 0;
    for (int round = 0; round < rounds; ++round) {
        {
            tinyjson::Parser p;
            p.cursor = doc.data();
            p.end = doc.data() + doc.size();
            const auto t0 = Clock::now();
            tinyjson::Value v = p.parseValue();
            // Read before v is destroyed, so freeing the tree is not timed. The block then
            // releases it before the other parser runs.
            const auto t1 = Clock::now();
            bestTiny = std::min(bestTiny, seconds(t0, t1));
            checkTiny = v.arrayValue.size();
        }
        {
            const auto t0 = Clock::now();
            // Malformed input makes this throw, and nothing here catches it, so the program would
            // end.
            nlohmann::json v = nlohmann::json::parse(doc.data(), doc.data() + doc.size());
            const auto t1 = Clock::now();
            bestNl = std::min(bestNl, seconds(t0, t1));
            checkNl = v.size();
        }
    }
    // A parser that stopped early would look fast, so both must have found every copy in the last
    // round before any figure is printed.
    if (checkTiny != copies || checkNl != copies) {
        std::fprintf(stderr, "bench_json: element counts differ (%zu, %zu, want %zu)\n", checkTiny, checkNl, copies);
        return 1;
    }
    // The size is the same for both, so the ratio is the inverse of the times: 20 MB in 0.05 s
    // against 0.2 s is 400 and 100 MB/s, ratio 4.
    const double tiny = mb / bestTiny, nl = mb / bestNl;
    std::printf("tinyjson      %8.1f MB/s  (best of %d, parse only)\n", tiny, rounds);
    std::printf("nlohmann-json %8.1f MB/s  (best of %d, parse only)\n", nl, rounds);
    std::printf("ratio tinyjson/nlohmann-json: %.2f\n", tiny / nl);
    return 0;
}
