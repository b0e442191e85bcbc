// Where a benchmark finds the shared sample files: the folder that ORVEL_SHARED_DIR names in
// the environment, else the folder beside the checkout the program was built from. A
// benchmark whose input is not there says so and fails rather than measuring something else.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace benchshared {

// The shared folder: $ORVEL_SHARED_DIR when set and not empty, else the build's own default.
inline std::filesystem::path dir() {
    const char* env = std::getenv("ORVEL_SHARED_DIR");
    if (env && *env) return env;
    return ORVEL_SHARED_DIR;
}

// `rel` under the shared folder. When it does not exist, prints one line naming `bench`, the
// path and how to point at the folder, and ends the program with status 1.
inline std::filesystem::path require(const char* bench, const std::string& rel) {
    const std::filesystem::path p = dir() / rel;
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) {
        std::fprintf(stderr,
                     "%s: input %s is missing (the shared sample files; set ORVEL_SHARED_DIR "
                     "to their folder)\n",
                     bench, p.c_str());
        std::exit(1);
    }
    return p;
}

}  // namespace benchshared
