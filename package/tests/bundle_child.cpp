// Helper process of the bundle memory test: bundles one package, reads it back in place and
// extracts it, so that the test can measure this process's peak resident memory.
// Usage: package_bundle_child PACKAGE BUNDLE FOLDER. Exit status 0 on success.
#include <cstdio>
#include <string>
#include <vector>

#include "package/oenv_bundle.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PACKAGE BUNDLE FOLDER\n", argv[0]);
        return 2;
    }
    std::string err;
    if (!oenvBundleWrite(argv[2], {argv[1]}, "", err, {})) {
        std::fprintf(stderr, "bundle: %s\n", err.c_str());
        return 1;
    }
    oenv_bundle_detail::OpenBundle b;
    if (!b.load(argv[2], err)) {
        std::fprintf(stderr, "load: %s\n", err.c_str());
        return 1;
    }
    OenvManifest m;
    std::vector<uint8_t> thumb;
    if (!oenvBundleReadEnvironment(argv[2], b.manifest.environments[0].file, m, &thumb, &err)) {
        std::fprintf(stderr, "read: %s\n", err.c_str());
        return 1;
    }
    std::vector<std::string> written;
    if (!oenvBundleExtract(argv[2], argv[3], written, err, "", {})) {
        std::fprintf(stderr, "extract: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
