// orvel-model-reader MODEL: reads one FBX or OBJ file with assimp and writes the outcome (the
// meshes and side files, or the one-line error) to descriptor 3, a memory file of the model
// importer that started it with its limits set. Exit 0 when the outcome is written (a file
// that does not read is an outcome too), 3 when memory ran out, 2 on a wrong command line, 1
// when the outcome cannot be written.
#include <unistd.h>

#include <cstdio>
#include <new>

#include "core/file_io.h"
#include "gltf/model_reader.h"
#include "gltf/model_result.h"
#include "gltf/reader/fbx_obj_read.h"

namespace {

constexpr int kResultFd = 3;
constexpr int kExitUsage = 2;
constexpr size_t kGather = size_t(64) << 10;  // small fields are written in runs of this size

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODEL (started by the model importer)\n", argv[0]);
        return kExitUsage;
    }
    try {
        std::vector<MeshData> meshes;
        std::vector<std::string> sides;
        std::string error;
        const bool ok = modelreader::readFbxObj(argv[1], meshes, sides, error);
        // assimp's own allocation failures are caught inside; its reason says so.
        if (!ok && error.rfind("out of memory reading ", 0) == 0)
            return modelreader::kExitOutOfMemory;
        // Straight into the memory file: small fields gathered, the arrays written from the meshes.
        std::vector<uint8_t> small;
        uint64_t at = 0;
        const auto flush = [&] {
            const bool done = fileio::writeAt(kResultFd, small.data(), small.size(), at);
            at += small.size();
            small.clear();
            return done;
        };
        const bool written = modelresult::encode(ok, meshes, sides, error,
                                                 [&](const uint8_t* p, size_t n) {
                                                     if (n < kGather) {
                                                         small.insert(small.end(), p, p + n);
                                                         return small.size() < kGather || flush();
                                                     }
                                                     if (!flush()) return false;
                                                     const bool done =
                                                         fileio::writeAt(kResultFd, p, n, at);
                                                     at += n;
                                                     return done;
                                                 }) &&
                             flush();
        // The process ends here: the kernel takes the scene and the meshes back faster than
        // their destructors would.
        _exit(written ? 0 : 1);
    } catch (const std::bad_alloc&) {
        return modelreader::kExitOutOfMemory;
    }
}
