// Writes the seed inputs of the home record fuzz targets: import_fuzz_seeds DIR writes
// DIR/<target>/<name> for each sample record.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "import/tests/sample_records.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: import_fuzz_seeds DIR\n");
        return 2;
    }
    namespace fs = std::filesystem;
    for (const char* target : homerec::kRecordTargets) {
        const fs::path dir = fs::path(argv[1]) / target;
        fs::create_directories(dir);
        for (const homerec::Sample& s : homerec::samplesOf(target)) {
            std::ofstream o(dir / s.name, std::ios::binary);
            o.write(reinterpret_cast<const char*>(s.bytes.data()), std::streamsize(s.bytes.size()));
            if (!o) return 1;
        }
    }
    return 0;
}
