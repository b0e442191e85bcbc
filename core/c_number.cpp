#include "core/c_number.h"

#include <locale.h>
#include <stdlib.h>

#include <string>

locale_t cLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Bytes that can belong to a form strtod accepts (decimal, hex, inf, nan(...)); the number is
// converted from a terminated copy of such a run, so the conversion never reads past the text.
bool isNumberByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '+' || c == '-' || c == '.' || c == '(' || c == ')' || c == '_';
}

}  // namespace

bool strtodC(std::string_view text, double& out, size_t& used) {
    size_t p = 0;
    while (p < text.size() && isSpace(text[p])) ++p;
    size_t q = p;
    while (q < text.size() && isNumberByte(text[q])) ++q;
    if (q == p) return false;
    const locale_t loc = cLocale();
    if (!loc) return false;
    const std::string token(text.substr(p, q - p));
    char* stop = nullptr;
    const double d = strtod_l(token.c_str(), &stop, loc);
    if (stop == token.c_str()) return false;
    out = d;
    used = p + size_t(stop - token.c_str());
    return true;
}
