// FBX and OBJ reads in their own process. assimp, which reads these files, can be made to crash
// by a file: each read runs in the model reader program, started by exec beside the running
// executable with limits on its address space and CPU time, and its outcome comes back through
// a memory file in a form read with bounds checks. A crash, an abort, a hang or a limit in the
// reader becomes one line ("couldn't read <path>: the FBX reader stopped (signal 6)") and the
// calling process goes on. Any thread; each read uses only its own process and descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/mesh_data.h"

namespace modelreader {

// The reader program's file name, beside the running executable (the build puts every program
// in one folder).
constexpr const char* kProgramName = "orvel-model-reader";
// Set in the environment, names the program instead (test programs in the build tree).
constexpr const char* kProgramVariable = "ORVEL_MODEL_READER";
constexpr uint32_t kDefaultCpuSeconds = 120;
constexpr uint64_t kMaxAddressSpace = uint64_t(8) << 30;  // or half the machine's memory, if less
// The reader's exit status when memory ran out.
constexpr int kExitOutOfMemory = 3;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reserves terabytes of shadow address space at start: an address-space
// limit would stop the sanitized reader before main. Sanitized builds set no such limit.
constexpr bool kAddressSpaceLimited = false;
#else
constexpr bool kAddressSpaceLimited = true;
#endif

// The reader's limits: its CPU time (then SIGXCPU), twice that in wall-clock time (then
// SIGKILL from the caller), and its address space (not under AddressSanitizer).
struct Options {
    std::string program;  // empty: the environment's, else beside the executable
    uint32_t cpuSeconds = kDefaultCpuSeconds;
    uint64_t addressSpace = 0;  // 0: the smaller of kMaxAddressSpace and half the memory
};

// The program a read starts when Options::program is empty.
std::string defaultProgram();

// Reads the FBX or OBJ file at `path` in the reader program and appends its meshes and files
// (the side-file list then sorted, without duplicates). False with one line in `error`: the
// reader's own ("couldn't read <path>: <reason>", "no meshes in <path>"), or what stopped it.
bool read(const std::string& path, const Options& options, std::vector<MeshData>& meshes,
          std::vector<std::string>& sideFiles, std::string& error);

}  // namespace modelreader
