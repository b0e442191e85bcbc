// GCC 12 warns falsely of overlapping copies (-Wrestrict) in std::string's inlined insert and
// replace, as in "literal" + a temporary string, in optimised builds; later versions do not.
// The lines it misreads sit between these two. Other compilers: nothing.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define ORVEL_STRING_COPY_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define ORVEL_STRING_COPY_END _Pragma("GCC diagnostic pop")
#else
#define ORVEL_STRING_COPY_BEGIN
#define ORVEL_STRING_COPY_END
#endif
