// Text helpers shared by the settings readers (the headset's, the debug and the environment
// settings). Pure functions of their arguments; any thread; hostile text allowed.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace settings_text {

// Space, tab, CR or LF.
inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True when the last byte of `text` other than blanks is '}': a settings file cut short is
// refused before parsing.
inline bool endsInBrace(std::string_view text) {
    size_t n = text.size();
    while (n > 0 && isBlank(text[n - 1])) --n;
    return n > 0 && text[n - 1] == '}';
}

// `d` truncated toward zero, saturating at the limits of T; NaN gives 0. The limits are
// tested before the conversion, which is undefined for a value out of T's range.
template <class T = int32_t>
T toInt(double d) {
    constexpr T lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    if (std::isnan(d)) return 0;
    if (d >= double(hi)) return hi;
    if (d <= double(lo)) return lo;
    return T(d);
}

// Appends `v` with `decimals` digits after a '.', whatever the process locale.
inline void appendFixed(std::string& out, double v, int decimals) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    out.append(buf, r.ptr);
}

}  // namespace settings_text
