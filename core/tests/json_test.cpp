/*
 * Checks the tinyjson parser by feeding it short texts and comparing the resulting Value trees,
 * error messages and final cursor positions. Most cases go through one helper that points a Parser
 * at a string's byte range and can hand the finished parser back. The expectations describe a
 * lenient reader that accepts missing commas and unclosed brackets, and a strict entry point that
 * refuses them and names a byte offset. Later tests cover depth limits, lookups that miss, and
 * what copies and moves leave behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/tinyjson.h"

namespace {

using tinyjson::Value;

// The parser works on raw pointers into the text and copies nothing up front. A parser returned
// through out therefore still points into the caller's string, which must outlive any use of its
// cursor. When parseValue throws, out is left as it was.
Value parseAll(const std::string& text, tinyjson::Parser* out = nullptr) {
    tinyjson::Parser p;
    p.cursor = text.data();
    p.end = text.data() + text.size();
    Value v = p.parseValue();
    if (out) *out = p;
    return v;
}

// An empty result means that no std::runtime_error was thrown. Exceptions of other types pass
// through and fail the calling test.
std::string errorOf(const std::string& text) {
    try {
        parseAll(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal. The copy through memcpy
// avoids reading a double through a pointer of another type.
uint64_t bitsOf(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

// Each row pins both number fields. intValue holds the integer part alone, without fraction or
// exponent: "-3.75e1" gives -3 there and -37.5 in realValue. A dot or an exponent letter makes the
// value kReal even when no digits follow, as in "1E" or ".". For a kInt the realValue stays a zero
// that still carries the sign, so "-42" expects -0.0.
TEST(TinyJson, Numbers) {
    struct Row {
        const char* text;
        int32_t type;
        int64_t intValue;
        double realValue;
    } rows[] = {
        {"1e3", tinyjson::kReal, 1, 1000.0},
        {"2.5E-1", tinyjson::kReal, 2, 0.25},
        {"-1e2", tinyjson::kReal, -1, -100.0},
        {"1E", tinyjson::kReal, 1, 1.0},
        {"1e+", tinyjson::kReal, 1, 1.0},
        {"1e-", tinyjson::kReal, 1, 1.0},
        {"18446744073709551615", tinyjson::kInt, -1, 0.0},
        {"18446744073709551616", tinyjson::kInt, 0, 0.0},  // wraps modulo 2^64
        {".5", tinyjson::kReal, 0, 0.5},
        {"5.", tinyjson::kReal, 5, 5.0},
        {".", tinyjson::kReal, 0, 0.0},
        {"-.5", tinyjson::kReal, 0, -0.5},
        {"-0", tinyjson::kInt, 0, -0.0},
        {"007", tinyjson::kInt, 7, 0.0},
        {"-42", tinyjson::kInt, -42, -0.0},
        {"E", tinyjson::kReal, 0, 0.0},
        {"e12", tinyjson::kReal, 0, 0.0},
        {"-3.75e1", tinyjson::kReal, -3, -37.5},
        {"12.5x", tinyjson::kReal, 12, 12.5},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        Value v = parseAll(r.text);
        EXPECT_EQ(v.type, r.type);
        EXPECT_EQ(v.intValue, r.intValue);
        EXPECT_EQ(bitsOf(v.realValue), bitsOf(r.realValue)) << v.realValue;
    }
    // The largest unsigned 64-bit number is stored with the same bits as -1. asNumber reads it as
    // signed, while a cast to uint64_t gives the written number back.
    EXPECT_EQ(parseAll("18446744073709551615").asNumber(), -1.0);
    EXPECT_EQ(uint64_t(parseAll("18446744073709551615").intValue), UINT64_MAX);
}

// The expected value is rebuilt here with the same sequence of roundings as the parser. A plain
// strtod of the whole text rounds once and may differ in the last bit, so it could not serve as
// the reference.
TEST(TinyJson, FractionAccumulatesWithFusedSteps) {
    // Place values 0.1, 0.01, ... each multiplied by 0.1; one fused step per digit.
    const char* texts[] = {"0.1", "3.14159265358979", "123.456789012345678", "-0.3"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        const char* dot = std::strchr(t, '.');
        const bool neg = t[0] == '-';
        // Only the digits between the sign and the dot are converted, "123" for
        // "123.456789012345678". The sign is put back at the comparison, so accumulation runs on
        // magnitudes.
        double mag = std::strtod(std::string(t + (neg ? 1 : 0), dot).c_str(), nullptr);
        double place = 0.1;
        for (const char* q = dot + 1; *q; ++q) {
            // fma rounds once where a separate multiply and add would round twice. The place value
            // is multiplied down from 0.1 and its rounding error builds up, so the order of these
            // two lines matters to the final bits.
            mag = std::fma(double(*q - '0'), place, mag);
            place *= 0.1;
        }
        EXPECT_EQ(bitsOf(parseAll(t).realValue), bitsOf(neg ? -mag : mag));
    }
    // The exponent is applied last, as one multiplication by a power of ten: 1.5 * 100 gives 150.
    EXPECT_EQ(parseAll("1.5e2").realValue, 1.5 * std::pow(10.0, 2.0));
}

// A character that starts no other kind of value is taken for a number, so stray punctuation and
// an empty input both report "Expected number". A missing member value ends the same way: after
// {"a" the parser looks for a value and finds the end. The word chosen for literals depends on how
// they start, so "nill" is a bad null and "trux" a bad bool.
TEST(TinyJson, Errors) {
    struct Row {
        const char* text;
        const char* message;
    } rows[] = {
        {"", "Expected number"},
        {" \t\r\n", "Expected number"},
        {"+1", "Expected number"},
        {"-", "Expected number"},
        {"-x", "Expected number"},
        {",", "Expected number"},
        {"]", "Expected number"},
        {"}", "Expected number"},
        {":", "Expected number"},
        {"\v1", "Expected number"},  // vertical tab is not white space
        {"[1,,2]", "Expected number"},
        {"{\"a\"", "Expected number"},
        {"{\"a\":", "Expected number"},
        {"{\"a\"  ", "Expected number"},
        {"tru", "Expected bool"},
        {"fals", "Expected bool"},
        {"trux", "Expected bool"},
        {"nul", "Expected null"},
        {"nill", "Expected null"},
    };
    for (const Row& r : rows) EXPECT_EQ(errorOf(r.text), r.message) << "text '" << r.text << "'";
}

// Parsing stops directly after the literal and does not check what follows, so "truex" reads as
// true with the cursor on 'x'.
TEST(TinyJson, LiteralsAndTrailingText) {
    tinyjson::Parser p;
    std::string text = "true false";
    p.cursor = text.data();
    p.end = text.data() + text.size();
    Value v = p.parse();
    EXPECT_EQ(v.type, tinyjson::kBool);
    EXPECT_TRUE(v.boolValue);
    EXPECT_EQ(p.cursor, text.data() + 4);

    // The string needs a name because p.cursor points into it after parseAll returns. A literal
    // passed directly would become a temporary that is gone before the cursor is read.
    const std::string truex = "truex";
    Value x = parseAll(truex, &p);
    EXPECT_TRUE(x.boolValue);
    EXPECT_EQ(*p.cursor, 'x');
    EXPECT_EQ(parseAll("false").type, tinyjson::kBool);
    EXPECT_FALSE(parseAll("false").boolValue);
    EXPECT_EQ(parseAll("  null").type, tinyjson::kNull);
}

// Records which malformed texts are still accepted. Commas between elements are optional, one
// trailing comma is ignored, and the end of input closes whatever is open: "[1, [2" gives an outer
// array of two elements, 1 and [2].
TEST(TinyJson, Leniency) {
    Value a = parseAll("[1 2]");
    ASSERT_EQ(a.type, tinyjson::kArray);
    ASSERT_EQ(a.arrayValue.size(), 2u);
    EXPECT_EQ(a[1].intValue, 2);
    EXPECT_EQ(parseAll("[1, 2, ]").arrayValue.size(), 2u);
    EXPECT_EQ(parseAll("[").type, tinyjson::kArray);
    EXPECT_TRUE(parseAll("[").arrayValue.empty());
    EXPECT_EQ(parseAll("[1, [2").arrayValue.size(), 2u);
    EXPECT_EQ(parseAll("{").type, tinyjson::kObject);
    EXPECT_TRUE(parseAll("{ ").objectValue.empty());

    struct Row {
        const char* text;
        double a;
    } objects[] = {
        {"{\"a\": 1,}", 1}, {"{\"a\" 1}", 1}, {"{\"a\":1", 1}, {"{\"a\":1 \"b\":2}", 1},
        {"{\"a\":1,\"a\":2}", 2}, {"{\"a\":3", 3}, {"{\"a\":[4", 0},
    };
    // A repeated key keeps the later value, so {"a":1,"a":2} reads 2. The last row expects 0
    // because the member is an array, which asNumber does not convert.
    for (const Row& r : objects) {
        SCOPED_TRACE(r.text);
        Value v = parseAll(r.text);
        ASSERT_EQ(v.type, tinyjson::kObject);
        EXPECT_EQ(v["a"].asNumber(), r.a);
        EXPECT_EQ(v.objectValue.count("a"), 1u);
    }
    EXPECT_EQ(parseAll("{\"a\":1,\"a\":2}").objectValue.size(), 1u);

    // A number in key position does not stop the parse; its member is filed under the empty key.
    Value k = parseAll("{1: true}");
    ASSERT_EQ(k.objectValue.size(), 1u);
    EXPECT_TRUE(k[""].boolValue);

    // Text after the value is not looked at.
    tinyjson::Parser p;
    const std::string trailing = "[1] garbage";
    Value t = parseAll(trailing, &p);
    EXPECT_EQ(t.arrayValue.size(), 1u);
    EXPECT_EQ(*p.cursor, ' ');
}

// The strict mode refuses what the lenient one reads, naming the byte at fault; the same
// texts still parse leniently, and a well-formed document reads the same either way.
TEST(TinyJson, StrictDocuments) {
    const struct {
        const char* text;
        const char* why;
        // Refusal by the strict mode does not imply that the lenient one succeeds: {a:1}, {"a":
        // and the empty text fail in both. Offsets count from zero and skip white space, so "[1
        // 2]" names byte 3, the '2'. An unclosed construct names the length of the text.
        bool lenientReads;
    } cases[] = {
        {"{\"a\":[1,2", "unclosed array at byte 9", true},
        {"{\"a\":1", "unclosed object at byte 6", true},
        {"{\"a\":\"xy", "unterminated string at byte 8", true},
        {"{\"a\" 1}", "expected ':' at byte 5", true},
        {"{\"a\":1 \"b\":2}", "expected ',' or '}' at byte 7", true},
        {"[1 2]", "expected ',' or ']' at byte 3", true},
        {"[1,]", "expected a value after ',' at byte 3", true},
        {"{\"a\":1,}", "expected a string key after ',' at byte 7", true},
        {"{a:1}", "expected a string key at byte 1", false},
        {"{\"a\":1} x", "text after the document at byte 8", true},
        {"{\"a\":", "unexpected end of the document at byte 5", false},
        {"", "unexpected end of the document at byte 0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Value v, lenient;
        // None of the texts is a bool, so a failed parse that wrote to its output would change
        // this type and be noticed.
        v.type = tinyjson::kBool;
        std::string why;
        EXPECT_FALSE(tinyjson::tryParseDocument(c.text, v, why));
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(v.type, tinyjson::kBool);  // untouched
        EXPECT_EQ(tinyjson::tryParse(c.text, lenient), c.lenientReads);
    }
    // White space before and after the document is allowed in strict mode; only other trailing
    // text is refused.
    const std::string doc = " {\"b\":[1,2.5,{\"c\":null}],\"a\":\"x\\\"y\",\"t\":true} \n";
    Value strict, lenient;
    std::string why;
    ASSERT_TRUE(tinyjson::tryParseDocument(doc, strict, why)) << why;
    ASSERT_TRUE(tinyjson::tryParse(doc, lenient));
    EXPECT_EQ(strict["b"][1].realValue, 2.5);
    EXPECT_EQ(strict["a"].strValue, "x\"y");
    EXPECT_EQ(strict["b"].arrayValue.size(), lenient["b"].arrayValue.size());
    EXPECT_EQ(strict["t"].boolValue, lenient["t"].boolValue);
}

// Bytes compare as unsigned, so 'Z' (0x5a) precedes 'a' (0x61) and the key starting with 0xc3
// comes last. With signed bytes that key would come first. A prefix sorts before the longer key,
// "a" before "ab".
TEST(TinyJson, KeysSortedByteWise) {
    Value v = parseAll("{\"b\":1,\"ab\":2,\"a\":3,\"\xc3\xa9\":4,\"Z\":5}");
    std::string order;
    for (const auto& [key, val] : v.objectValue) order += key + "|";
    EXPECT_EQ(order, "Z|a|ab|b|\xc3\xa9|");
}

// 256 open levels are accepted and the 257th throws. The array texts need no closing brackets,
// because the end of input closes them.
TEST(TinyJson, NestingLimit) {
    for (char open : {'[', '{'}) {
        SCOPED_TRACE(open);
        std::string ok(256, open), deep(257, open);
        if (open == '{') {
            // Objects nest as values of members.
            ok.clear();
            deep.clear();
            for (int i = 0; i < 255; ++i) ok += "{\"k\":";
            // deep has to be built before ok gets its innermost object: 255 prefixes plus {} make
            // 256 levels, and one more prefix makes 257.
            deep = ok + "{\"k\":{}";
            ok += "{}";
        }
        tinyjson::Parser p;
        EXPECT_NO_THROW(parseAll(ok, &p));
        EXPECT_EQ(p.depth, 0);
        EXPECT_EQ(errorOf(deep), "JSON nested too deep");
    }
    // Depth returns as levels close, so siblings never add up.
    std::string wide = "[";
    // Each element opens two levels inside the outer array, so the real depth never passes 3. A
    // counter that failed to come back down would go beyond 256 long before the 300th element.
    for (int i = 0; i < 300; ++i) wide += "[[]],";
    wide += "]";
    EXPECT_EQ(parseAll(wide).arrayValue.size(), 300u);
}

TEST(TinyJson, Strings) {
    struct Row {
        // std::string with explicit lengths is needed because one row contains a zero byte, where
        // a C string would stop.
        std::string text;
        std::string bytes;
    } rows[] = {
        {"\"\\u0041\"", "\\0041"},
        {"\"a\\qb\"", "a\\b"},
        {"\"a\\bc\\f\"", "a\\c\\"},
        {"\"\\\"\\/\\\\\"", "\"/\\"},
        {"\"\\n\\r\\t\"", "\n\r\t"},
        {"\"never closed", "never closed"},
        {"\"ends in \\", "ends in \\"},
        {std::string("\"raw\x01\n\xff\xc3\xa9\"", 10), std::string("raw\x01\n\xff\xc3\xa9", 8)},
        {std::string("\"nul\0inside\"", 12), std::string("nul\0inside", 10)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        Value v = parseAll(r.text);
        EXPECT_EQ(v.type, tinyjson::kString);
        EXPECT_EQ(v.strValue, r.bytes);
    }
}

TEST(TinyJson, UnterminatedTextIsNotReadPastItsEnd) {
    // The buffer continues past `end`; the parser must stop at end.
    const std::string buf = "[\"abc\", 12, tr]ue, 5]";
    // Each prefix length is tried, so the end falls inside the string, the number and the broken
    // literal in turn. Some prefixes throw, such as the empty one; the cursor is checked either
    // way, which is why the parser is declared outside the try block.
    for (size_t n = 0; n <= buf.size(); ++n) {
        tinyjson::Parser p;
        p.cursor = buf.data();
        p.end = buf.data() + n;
        try {
            p.parseValue();
        } catch (const std::runtime_error&) {
        }
        EXPECT_LE(p.cursor, p.end) << n;
    }
}

TEST(TinyJson, LookupsAndConversions) {
    Value v = parseAll("{\"arr\":[1,2.9,-2.9,\"12345678901234567890\",\"abc\",\" -1\",true,null],\"s\":\"7\"}");
    // The const reference selects the const lookups, which return a shared null value on a miss.
    // That makes chained lookups on absent keys or on the wrong kind of value harmless.
    const Value& c = v;
    EXPECT_EQ(c["missing"].type, tinyjson::kNull);
    EXPECT_EQ(c["missing"].asNumber(), 0.0);
    EXPECT_EQ(c["missing"].asInt(), 0);
    EXPECT_EQ(&c["missing"], &c["other"]);
    EXPECT_EQ(c["arr"]["key"].type, tinyjson::kNull);
    EXPECT_EQ(c["s"][size_t(0)].type, tinyjson::kNull);
    EXPECT_EQ(c["arr"][size_t(99)].type, tinyjson::kNull);
    const Value& arr = c["arr"];
    EXPECT_EQ(arr[size_t(0)].asInt(), 1);
    EXPECT_EQ(arr[1].asInt(), 2);
    EXPECT_EQ(arr[2].asInt(), -2);
    // The digits exceed the signed 64-bit maximum of 9223372036854775807, so asInt wraps to a
    // negative number and the cast restores the written one.
    EXPECT_EQ(uint64_t(arr[3].asInt()), 12345678901234567890ull);
    EXPECT_EQ(arr[4].asInt(), 0);
    EXPECT_EQ(arr[5].asInt(), -1);
    EXPECT_EQ(arr[6].asInt(), 0);
    EXPECT_EQ(arr[6].asNumber(), 0.0);  // a bool is no number
    EXPECT_EQ(c["s"].asNumber(), 0.0);  // nor is a string of digits
    EXPECT_EQ(c["s"].asInt(), 7);
    EXPECT_EQ(arr[1].asNumber(), 2.9);
    EXPECT_EQ(arr[size_t(0)].asNumber(), 1.0);

    // Non-const lookup past the end hands out the thread's scratch value, reset each time.
    Value& s1 = v.objectValue["arr"][50];
    s1.intValue = 99;
    s1.type = tinyjson::kInt;
    // v is an object, so an index misses as well. This second miss wipes what was written through
    // s1, so a reference from a missed lookup is good only until the next miss.
    Value& s2 = v[7];
    EXPECT_EQ(&s1, &s2);
    EXPECT_EQ(s2.type, tinyjson::kNull);
    EXPECT_EQ(s2.intValue, 0);
    Value& inRange = v.objectValue["arr"][0];
    EXPECT_EQ(inRange.intValue, 1);
}

// A moved-from Value keeps its type and plain numbers while its containers and string are emptied.
// Code that checks only the type of such a value still sees an object, now without members.
TEST(TinyJson, CopyAndMove) {
    Value v = parseAll("{\"a\":[1,{\"b\":\"text\"}],\"s\":\"str\"}");
    Value copy = v;
    EXPECT_EQ(copy["a"][1]["b"].strValue, "text");
    Value moved = std::move(copy);
    EXPECT_EQ(moved["a"][1]["b"].strValue, "text");
    EXPECT_EQ(copy.type, tinyjson::kObject);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(copy.objectValue.empty());
    Value s = parseAll("\"hello world, a long string beyond small buffers\"");
    Value t;
    t = std::move(s);
    EXPECT_EQ(s.type, tinyjson::kString);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(s.strValue.empty());
    EXPECT_EQ(t.strValue, "hello world, a long string beyond small buffers");
    Value n = parseAll("5");
    Value m = std::move(n);
    EXPECT_EQ(n.intValue, 5);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
