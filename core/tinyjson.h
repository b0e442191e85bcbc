// tinyjson: the one JSON reader of the programs. Lenient where real files need it (missing
// commas and colons, trailing commas, unterminated strings, arrays and objects at the end of
// the text, text after the value), no encoding validation. Malformed input throws
// std::runtime_error with one of "Expected number", "Expected bool", "Expected null" or
// "JSON nested too deep"; every caller catches everything around its parse.
// A strict mode (Parser::strict, tryParseDocument) of the same parser refuses what the lenient
// one lets through, for formats whose own readers refuse it (glTF documents).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tinyjson {

// Kind codes of Value::type.
enum : int32_t {
    kNull = 0,
    kBool = 1,
    kInt = 2,
    kReal = 3,
    kString = 4,
    kArray = 5,
    kObject = 6,
};

// Maximum nesting of arrays and objects; the next level throws "JSON nested too deep".
constexpr int kMaxDepth = 256;

// One parsed value. Every member is present whatever the kind; members that do not belong to
// the kind stay empty, except that a real also fills intValue (its integer digits) and an
// integer's realValue is 0 (negative zero when it was negative).
// Copy copies the whole tree; move moves text, elements and members and leaves them empty in
// the source (type and scalars keep their values). Copy, move and destruction recurse once per
// nesting level, which the parser bounds at kMaxDepth.
// A Value belongs to one thread; distinct values may be used on distinct threads.
struct Value {
    int32_t type = kNull;
    bool boolValue = false;
    int64_t intValue = 0;
    double realValue = 0;
    std::string strValue;
    std::vector<Value> arrayValue;
    // Members sorted by key, byte-wise; one value per key (a later duplicate replaces).
    std::map<std::string, Value, std::less<>> objectValue;

    Value() = default;
    Value(const Value&) = default;
    Value& operator=(const Value&) = default;
    Value(Value&& o) noexcept;
    Value& operator=(Value&& o) noexcept;
    ~Value() = default;

    // Member of that key, or the shared read-only null when absent or when this is not an
    // object. The returned reference lives as long as this value (or forever for the null).
    const Value& operator[](std::string_view key) const;
    // Element of that index, or the shared read-only null when out of range or not an array.
    const Value& operator[](size_t index) const;
    // Element of that index; out of range gives the calling thread's scratch value, first reset
    // to null. What is written into scratch is lost at the next out-of-range call on the thread.
    Value& operator[](size_t index);

    // Integer: intValue. Real: realValue truncated toward zero (saturating at the
    // 64-bit limits, NaN gives 0). String: its text
    // read as an unsigned decimal number as strtoull reads it, taken as the same 64-bit pattern.
    // Anything else: 0.
    int64_t asInt() const;
    // Real: realValue. Integer: intValue as double. Anything else (bool, string, null): 0.
    double asNumber() const;
};

// First byte at or after p that is not JSON white space (space, tab, line feed, carriage
// return), or end. For readers that walk a document's top level themselves.
inline const char* skipSpace(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    return p;
}

// A parse over [cursor, end). The text is not copied and must outlive the parse; it need not be
// zero-terminated and may be hostile. Fill cursor and end with the text's first and one-past-
// last byte and depth with 0. After a throw the parser is left mid-text; discard it.
struct Parser {
    const char* cursor = nullptr;
    const char* end = nullptr;
    int depth = 0;
    // Refuse a truncated text, an unterminated string, an unclosed array or object, a missing
    // colon or comma, a trailing comma and a key that is not a string ("unclosed object",
    // "expected ':'", ...), with cursor left on the byte at fault. Off: the lenient reading.
    bool strict = false;

    // Skips white space, parses one value and leaves cursor on the byte after it. Throws
    // std::runtime_error on malformed input and std::bad_alloc on memory exhaustion.
    Value parseValue();
    // Skips white space, then as parseValue. Neither looks at the text after the value.
    Value parse();
    // Parses an object with cursor on its opening brace (called by parseValue).
    Value parseObject();
    // Parses an array with cursor on its opening bracket (called by parseValue).
    Value parseArray();
};

// Parses one value from the start of `text` (which may be hostile) into `out`, catching every
// exception of the parse: false when the text does not parse or memory runs out, and `out`
// is then left as it was. The text after the value is not looked at.
bool tryParse(std::string_view text, Value& out);

// Parses `text` (hostile) as one strict JSON document (Parser::strict) followed by nothing but
// white space. False with `why` = the reason and its byte offset ("unclosed object at byte
// 120", "text after the document at byte 300"), `out` then as it was.
bool tryParseDocument(std::string_view text, Value& out, std::string& why);

}  // namespace tinyjson
