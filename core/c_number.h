// Locale-free decimal conversions of text that need not be terminated and may be hostile.
// Any thread.
#pragma once

#include <locale.h>

#include <cstddef>
#include <string_view>

// The "C" locale, made once, for the `_l` conversions of the C library; null when it could not
// be made.
locale_t cLocale();

// Reads a floating-point number at the start of `text` as strtod reads it in the "C" locale
// (leading white space skipped; decimal, hexadecimal, inf and nan forms). Returns true and sets
// `out`, and `used` to the bytes consumed (white space included), when a number was read; false
// leaves both untouched. Never reads past the text.
bool strtodC(std::string_view text, double& out, size_t& used);
