// A stand-in for the model reader program, for the reader-process tests: the model file's
// name (before its extension) chooses what it does: "abort", "spin" (CPU without end), "sleep"
// (no CPU, no end), "grow" (allocates and touches memory without end), "short" (a result cut
// in half), "lying" (a result whose mesh claims more indices than it holds), "exit7", and
// anything else a valid one-triangle result.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "gltf/model_reader.h"
#include "gltf/model_result.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string mode = std::filesystem::path(argv[1]).stem().string();
    if (mode == "abort") std::abort();
    if (mode == "spin") {
        volatile uint64_t spins = 0;
        for (;;) spins = spins + 1;
    }
    if (mode == "sleep") {
        for (;;) pause();
    }
    if (mode == "grow") {
        constexpr size_t kChunk = size_t(64) << 20;
        std::vector<char*> kept;
        try {
            for (;;) {
                char* p = new char[kChunk];
                std::memset(p, 1, kChunk);
                kept.push_back(p);
            }
        } catch (const std::bad_alloc&) {
            return modelreader::kExitOutOfMemory;  // as the reader's main does
        }
    }
    if (mode == "exit7") return 7;
    MeshData m;
    m.name = "tri";
    m.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    m.uv0 = {0, 0, 0, 0, 0, 0};
    m.indices = {0, 1, 2};
    m.baseColorPixels = {255, 255, 255, 255};
    std::vector<uint8_t> out;
    modelresult::encode(true, {m}, {argv[1]}, "", out);
    if (mode == "short") out.resize(out.size() / 2);
    if (mode == "lying") {
        // The index count before the indices 0, 1, 2 claims 983043 of them.
        const std::vector<uint8_t> idx = {3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
        const auto it = std::search(out.begin(), out.end(), idx.begin(), idx.end());
        if (it != out.end()) it[2] = 0x0F;
    }
    return fileio::writeAt(3, out.data(), out.size(), 0) ? 0 : 1;
}
