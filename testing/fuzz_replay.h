// The one replay loop of every folder's fuzz regression test (tests/fuzz_regress_test.cpp):
// the seeds of each fuzz target (small valid inputs, tests/fuzz/seeds/<target>/) must be
// accepted by its check, and every input kept after a fault was found
// (tests/fuzz/regress/<target>/) must keep the reader's promises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "testing/fuzz_check.h"

namespace fuzzcheck {

using Check = std::function<Outcome(const uint8_t* data, size_t size)>;

struct Target {
    const char* name;  // the fuzz target's name: its seeds and kept inputs folder
    Check check;
    bool keptRefused = false;  // kept inputs must also be refused (with a fault-free outcome)
};

// Runs the seeds and kept inputs of every target under `fuzzDir` (a folder's tests/fuzz)
// through its check, in file name order, as GoogleTest expectations: each target has at least
// one seed; seeds are accepted; kept inputs are not broken (and refused when the target says
// so); when `secondsPerInput` is above 0, each input takes less than that many CPU seconds of
// this process (a bound on work that other load does not break). Returns the number of files
// run.
size_t replay(const std::filesystem::path& fuzzDir, const std::vector<Target>& targets,
              double secondsPerInput = 0);

}  // namespace fuzzcheck
