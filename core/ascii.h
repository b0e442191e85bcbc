// Byte-wise ASCII case folding: only 'A'..'Z' change, every other byte (UTF-8 too) stays.
#pragma once

#include <string>
#include <string_view>

inline std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}
