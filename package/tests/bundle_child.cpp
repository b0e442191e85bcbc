// Helper process of the bundle memory test: bundles one package, reads it back in place and
// extracts it, so that the test can measure this process's peak resident memory.
// Usage: package_bundle_child PACKAGE BUNDLE FOLDER PEAK-FILE; writes its peak resident size
// in KiB to PEAK-FILE. Exit status 0 on success.
#include <cstdio>
#include <string>
#include <vector>

#include "package/oenv_bundle.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PACKAGE BUNDLE FOLDER PEAK-FILE\n", argv[0]);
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
    // This process's own peak resident size in KiB (the parent's rusage of a spawned child
    // can include the parent's own peak), written for the test to read.
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 1;
    char line[256];
    long peak = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld kB", &peak) == 1) break;
    std::fclose(status);
    FILE* out = std::fopen(argv[4], "w");
    if (!out || peak < 0) return 1;
    std::fprintf(out, "%ld\n", peak);
    return std::fclose(out) == 0 ? 0 : 1;
}
