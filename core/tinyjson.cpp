/*
 * Turns JSON text into a tree of Values by recursive descent over one cursor that moves forward.
 * parseValue looks at the first byte, reads scalars itself and hands brackets and braces to
 * parseArray and parseObject, which call it back for their contents and count the nesting in
 * depth. Failures travel as exceptions; the two try functions turn them into false and give the
 * result to the caller only after the parse has succeeded. Lookups in the finished tree answer an
 * absent key or index with a null value, so they can be chained.
 */
#include "core/tinyjson.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace tinyjson {

namespace {

inline bool isDigit(char c) {
    // One comparison covers both ends of the range: a byte below '0' wraps around to a huge
    // unsigned number, as '/' (47 - 48) becomes 4294967295, and fails the test as well.
    return unsigned(c) - '0' < 10u;
}

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(what);
}

// Strict refusals leave the parser's cursor on the byte at fault, so callers can name it.
[[noreturn]] void failAt(const char*& cursor, const char* at, const char* what) {
    cursor = at;
    throw std::runtime_error(what);
}

}  // namespace

Value::Value(Value&& o) noexcept
    : type(o.type),
      boolValue(o.boolValue),
      intValue(o.intValue),
      realValue(o.realValue),
      strValue(std::move(o.strValue)),
      arrayValue(std::move(o.arrayValue)),
      objectValue(std::move(o.objectValue)) {
    // The standard leaves a moved-from string or container in an unspecified state; clearing makes
    // the source reliably empty.
    o.strValue.clear();
    o.arrayValue.clear();
    o.objectValue.clear();
}

Value& Value::operator=(Value&& o) noexcept {
    // Without this test a self-move would end in the clear calls below and lose the value's own
    // contents.
    if (this != &o) {
        type = o.type;
        boolValue = o.boolValue;
        intValue = o.intValue;
        realValue = o.realValue;
        strValue = std::move(o.strValue);
        arrayValue = std::move(o.arrayValue);
        objectValue = std::move(o.objectValue);
        o.strValue.clear();
        o.arrayValue.clear();
        o.objectValue.clear();
    }
    return *this;
}

const Value& Value::operator[](std::string_view key) const {
    static const Value empty;
    auto it = objectValue.find(key);
    return it == objectValue.end() ? empty : it->second;
}

const Value& Value::operator[](size_t index) const {
    static const Value empty;
    return index < arrayValue.size() ? arrayValue[index] : empty;
}

Value& Value::operator[](size_t index) {
    static thread_local Value scratch;
    if (index < arrayValue.size()) return arrayValue[index];
    // Wipes whatever an earlier out-of-range caller on this thread wrote, so the slot is null each
    // time it is handed out.
    scratch = Value();
    return scratch;
}

int64_t Value::asInt() const {
    switch (type) {
    case kInt:
        return intValue;
    case kReal: {
        const double r = realValue;
        if (std::isnan(r)) return 0;
        // As a double this constant rounds up to 2^63, the first value that no longer fits, so the
        // comparison must include equality. Converting an out-of-range double to an integer is
        // undefined, hence the tests before the cast.
        if (r >= 9223372036854775807.0) return INT64_MAX;
        if (r <= -9223372036854775808.0) return INT64_MIN;
        return int64_t(r);
    }
    case kString:
        // Going through the unsigned reading keeps 64-bit identifiers whole:
        // "18446744073709551615" comes back as -1, the same bits.
        return int64_t(std::strtoull(strValue.c_str(), nullptr, 10));
    default:
        return 0;
    }
}

double Value::asNumber() const {
    if (type == kReal) return realValue;
    if (type == kInt) return double(intValue);
    return 0;
}

Value Parser::parse() {
    cursor = skipSpace(cursor, end);
    return parseValue();
}

Value Parser::parseValue() {
    const char* p = skipSpace(cursor, end);
    // Moves the cursor past the white space before anything can fail, so a reported offset names
    // the value's first byte and not the gap before it.
    cursor = p;
    if (p >= end) {
        if (strict) fail("unexpected end of the document");
        fail("Expected number");
    }
    Value v;
    switch (*p) {
    case '"': {
        // Copy runs of plain bytes at once; only quotes and backslashes stop a run.
        ++p;
        v.type = kString;
        std::string& s = v.strValue;
        for (;;) {
            const char* run = p;
            while (p < end && *p != '"' && *p != '\\') ++p;
            s.append(run, size_t(p - run));
            if (p >= end) {  // unterminated: the string ends with the text
                if (strict) failAt(cursor, p, "unterminated string");
                break;
            }
            if (*p == '"') {
                ++p;
                break;
            }
            ++p;  // backslash
            if (p >= end) {
                if (strict) failAt(cursor, p, "unterminated string");
                s.push_back('\\');
                break;
            }
            const char e = *p++;
            switch (e) {
            case '"':
            case '/':
            case '\\':
                s.push_back(e);
                break;
            case 'n':
                s.push_back('\n');
                break;
            case 'r':
                s.push_back('\r');
                break;
            case 't':
                s.push_back('\t');
                break;
            default:
                s.push_back('\\');
                break;
            }
        }
        cursor = p;
        return v;
    }
    case '[':
        return parseArray();
    case '{':
        return parseObject();
    case 't':
    case 'f':
        // The length is tested before the letters are read because the text need not be
        // zero-terminated.
        if (end - p >= 4 && p[0] == 't' && p[1] == 'r' && p[2] == 'u' && p[3] == 'e') {
            v.type = kBool;
            v.boolValue = true;
            cursor = p + 4;
            return v;
        }
        if (end - p >= 5 && p[0] == 'f' && p[1] == 'a' && p[2] == 'l' && p[3] == 's' && p[4] == 'e') {
            v.type = kBool;
            cursor = p + 5;
            return v;
        }
        fail("Expected bool");
    case 'n':
        if (end - p >= 4 && p[1] == 'u' && p[2] == 'l' && p[3] == 'l') {
            cursor = p + 4;
            return v;
        }
        fail("Expected null");
    default:
        break;
    }

    // Number.
    bool neg = false;
    if (*p == '-') {
        neg = true;
        ++p;
        if (p >= end) fail("Expected number");
    }
    // A number may begin with its point or exponent: ".5" passes with whole left at 0. A byte that
    // starts no value at all also ends up here and is refused.
    if (!isDigit(*p) && *p != '.' && *p != 'e' && *p != 'E') fail("Expected number");
    uint64_t whole = 0;
    while (p < end && isDigit(*p)) {
        // Unsigned arithmetic wraps instead of overflowing, so too many digits leave the low 64
        // bits and no undefined behaviour.
        whole = whole * 10u + uint64_t(*p - '0');
        ++p;
    }
    bool real = false;
    double mag = 0;
    if (p < end && *p == '.') {
        ++p;
        real = true;
        mag = double(whole);
        double place = 0.1;
        while (p < end && isDigit(*p)) {
            // Adds each digit at its decimal place with a single rounding: "3.25" goes from 3 to
            // about 3.2 and then about 3.25.
            mag = std::fma(double(*p - '0'), place, mag);
            place *= 0.1;
            ++p;
        }
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (!real) mag = double(whole);
        real = true;
        bool eneg = false;
        if (p < end && (*p == '-' || *p == '+')) {
            eneg = *p == '-';
            ++p;
        }
        // Held as a double so that a very long exponent grows toward infinity instead of
        // overflowing an integer. "12e-1" gives mag 12 times 10 to the power -1, about 1.2.
        double ex = 0;
        while (p < end && isDigit(*p)) {
            ex = ex * 10.0 + double(*p - '0');
            ++p;
        }
        mag *= std::pow(10.0, eneg ? -ex : ex);
    }
    cursor = p;
    // Negated while unsigned because the magnitude of -9223372036854775808 has no positive signed
    // counterpart.
    const uint64_t signedWhole = neg ? 0u - whole : whole;
    v.intValue = int64_t(signedWhole);
    if (real) {
        v.type = kReal;
        v.realValue = neg ? -mag : mag;
    } else {
        v.type = kInt;
        v.realValue = neg ? -0.0 : 0.0;
    }
    return v;
}

Value Parser::parseArray() {
    if (++depth > kMaxDepth) fail("JSON nested too deep");
    Value v;
    v.type = kArray;
    cursor = skipSpace(cursor + 1, end);
    bool closed = false;
    while (cursor < end) {
        if (*cursor == ']') {
            ++cursor;
            closed = true;
            break;
        }
        // Each round either consumes at least one byte or throws, so the loop ends on any input.
        // The comma is optional in the lenient reading: "[1 2]" gives two elements.
        v.arrayValue.push_back(parseValue());
        cursor = skipSpace(cursor, end);
        if (cursor < end && *cursor == ',') {
            cursor = skipSpace(cursor + 1, end);
            // Has to be refused here, since the top of the loop would take the bracket as a normal
            // end.
            if (strict && cursor < end && *cursor == ']') fail("expected a value after ','");
        } else if (strict && cursor < end && *cursor != ']') {
            fail("expected ',' or ']'");
        }
    }
    // The closed flag is needed because a complete array that ends the text also leaves cursor at
    // end.
    if (strict && cursor >= end && !closed) fail("unclosed array");
    --depth;
    return v;
}

Value Parser::parseObject() {
    if (++depth > kMaxDepth) fail("JSON nested too deep");
    Value v;
    v.type = kObject;
    cursor = skipSpace(cursor + 1, end);
    bool closed = false;
    while (cursor < end) {
        if (*cursor == '}') {
            ++cursor;
            closed = true;
            break;
        }
        if (strict && *cursor != '"') fail("expected a string key");
        // Leniently a key may be any value; one that is not a string has no text, so its member is
        // stored under the empty key.
        Value key = parseValue();
        cursor = skipSpace(cursor, end);
        if (cursor < end && *cursor == ':') ++cursor;
        else if (strict) fail(cursor < end ? "expected ':'" : "unclosed object");
        Value val = parseValue();
        v.objectValue.insert_or_assign(std::move(key.strValue), std::move(val));
        cursor = skipSpace(cursor, end);
        if (cursor < end && *cursor == ',') {
            cursor = skipSpace(cursor + 1, end);
            if (strict && cursor < end && *cursor != '"') fail("expected a string key after ','");
        } else if (strict && cursor < end && *cursor != '}') {
            fail("expected ',' or '}'");
        }
    }
    if (strict && !closed) fail("unclosed object");
    --depth;
    return v;
}

bool tryParseDocument(std::string_view text, Value& out, std::string& why) {
    Parser p;
    p.cursor = text.data();
    p.end = text.data() + text.size();
    p.strict = true;
    try {
        Value v = p.parse();
        // Trailing white space is allowed; for other text the cursor moves to its first byte, so
        // "{} x" is reported at byte 3.
        if (skipSpace(p.cursor, p.end) != p.end) {
            p.cursor = skipSpace(p.cursor, p.end);
            throw std::runtime_error("text after the document");
        }
        out = std::move(v);
        return true;
    } catch (const std::bad_alloc&) {
        why = "out of memory";
    } catch (const std::exception& e) {
        // The offset is the distance from the start of the text to where the failure left the
        // cursor: {"a" 1} gives "expected ':' at byte 5".
        why = std::string(e.what()) + " at byte " + std::to_string(p.cursor - text.data());
    }
    return false;
}

bool tryParse(std::string_view text, Value& out) {
    try {
        Parser p;
        p.cursor = text.data();
        p.end = text.data() + text.size();
        Value v = p.parse();
        out = std::move(v);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace tinyjson
