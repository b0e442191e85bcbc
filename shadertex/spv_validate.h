// The SPIR-V validator's verdict on a shader module from outside this build, taken before the
// module reaches a GPU driver (the driver trusts what it is given: a damaged module can crash
// it). Validates for the Vulkan 1.3 environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace spvcheck {

// True when the `count` words at `words` are a valid SPIR-V module for Vulkan 1.3; otherwise
// false and `message` holds the validator's first message on one line (an empty module
// fails too). Input may be hostile; `words` may be null when `count` is 0. Any thread.
bool validate(const uint32_t* words, size_t count, std::string& message);

// How many modules `validate` has looked at in this process (a test seam: trusted modules
// must not be validated at run time). Any thread.
uint64_t validatedCount();

}  // namespace spvcheck
