// One material parameter override of an HSTF entity: the uniform block member it sets
// ("block.member") and its four values. HSTF entities and the loader's override tables hold
// lists of them.
#pragma once

#include <string>

struct MatOverride {
    std::string name;
    float value[4] = {0, 0, 0, 0};
};
