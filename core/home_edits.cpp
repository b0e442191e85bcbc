/*
 * Reads an edits text in one forward pass, straight into the record, without building a document
 * tree. The outer object is walked key by key, and its objects and sound members go to their own
 * readers, all moving one shared Reader cursor. Unknown keys are stepped over by Reader::skip, and
 * the first grammar error unwinds every level by returning false. Exceptions stop at the two
 * public functions.
 */
#include "core/home_edits.h"

#include "core/c_number.h"

#include <locale.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/settings_text.h"

namespace {

using home_edits_detail::Reader;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}


// On a mismatch the cursor stays on the byte found, with the white space before it already
// consumed.
bool expect(Reader& r, char c) {
    r.ws();
    if (r.p >= r.end || *r.p != c) return false;
    ++r.p;
    return true;
}

// Only looks; a caller that gets true steps over the byte itself.
bool peek(Reader& r, char c) {
    r.ws();
    return r.p < r.end && *r.p == c;
}

// Skips no white space, so callers do that first. What follows the word is not checked: in truex
// the x fails at the next comma or brace test.
bool word(Reader& r, const char* w, size_t n) {
    if (size_t(r.end - r.p) >= n && std::memcmp(r.p, w, n) == 0) {
        r.p += n;
        return true;
    }
    return false;
}

// Infinities land on 0 or 1, but a NaN fails both comparisons and would pass through, so callers
// test for it first.
float unit(double d) { return d < 0 ? 0.0f : d > 1 ? 1.0f : float(d); }

bool readObject(Reader& r, ObjectEdit& e) {
    if (!expect(r, '{')) return false;
    std::string key;
    for (;;) {
        if (!r.str(key) || !expect(r, ':')) return false;
        if (key == "index") {
            double d;
            if (!r.num(d)) return false;
            if (!std::isnan(d)) e.index = settings_text::toInt(d);
        } else if (key == "name") {
            if (!r.str(e.name)) return false;
        } else if (key == "deleted") {
            r.ws();
            if (word(r, "true", 4))
                e.deleted = true;
            else if (word(r, "false", 5))
                e.deleted = false;
            else
                return false;
        } else if (key == "pivot" || key == "world") {
            float m[16];
            // Read into a local array because floats stores elements before it knows the rest is
            // good. Finiteness is tested after the conversion to float, since 1e300 is finite as a
            // double but not as a float.
            if (!r.floats(m, 16)) return false;
            bool finite = true;
            for (float f : m) finite = finite && std::isfinite(f);
            if (finite) std::memcpy(key == "pivot" ? e.pivot : e.world, m, sizeof m);
        } else if (!r.skip(0)) {
            return false;
        }
        if (peek(r, ',')) {
            ++r.p;
            continue;
        }
        return expect(r, '}');
    }
}

bool readObjects(Reader& r, std::vector<ObjectEdit>& objects) {
    if (!expect(r, '[')) return false;
    if (peek(r, ']')) {
        ++r.p;
        return true;
    }
    for (;;) {
        ObjectEdit e;
        if (!readObject(r, e)) return false;
        // Appended only once its closing brace was read, so a broken entry never enters the list,
        // while those before it stay.
        objects.push_back(std::move(e));
        if (peek(r, ',')) {
            ++r.p;
            continue;
        }
        return expect(r, ']');
    }
}

bool readSound(Reader& r, HomeEdits& edits) {
    if (!expect(r, '{')) return false;
    if (peek(r, '}')) {
        ++r.p;
        return true;
    }
    std::string key;
    for (;;) {
        if (!r.str(key) || !expect(r, ':')) return false;
        if (key == "file") {
            if (!r.str(edits.soundFile)) return false;
        } else if (key == "name") {
            if (!r.str(edits.soundName)) return false;
        } else if (key == "volume" || key == "homeVolume") {
            double d;
            if (!r.num(d)) return false;
            if (!std::isnan(d)) (key == "volume" ? edits.volume : edits.homeVolume) = unit(d);
        } else if (!r.skip(0)) {
            return false;
        }
        if (peek(r, ',')) {
            ++r.p;
            continue;
        }
        return expect(r, '}');
    }
}

bool readAll(const std::string& path, std::string& text) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
    return !std::ferror(f.get());
}

bool parse(std::string_view text, HomeEdits& edits) {
    Reader r;
    r.p = text.data();
    r.end = text.data() + text.size();
    if (!expect(r, '{')) return false;
    if (peek(r, '}')) {
        ++r.p;
        return true;
    }
    std::string key;
    for (;;) {
        if (!r.str(key) || !expect(r, ':')) return false;
        if (key == "home") {
            if (!r.str(edits.home)) return false;
        } else if (key == "title") {
            if (!r.str(edits.title)) return false;
        } else if (key == "image") {
            if (!r.str(edits.image)) return false;
        } else if (key == "objects") {
            if (!readObjects(r, edits.objects)) return false;
        } else if (key == "sound") {
            if (!readSound(r, edits)) return false;
        } else if (!r.skip(0)) {
            return false;
        }
        if (peek(r, ',')) {
            ++r.p;
            continue;
        }
        return expect(r, '}');  // text after the closing brace is not looked at
    }
}

}  // namespace

namespace home_edits_detail {

void Reader::ws() {
    while (p < end && isSpace(*p)) ++p;
}

bool Reader::str(std::string& out) {
    ws();
    if (p >= end || *p != '"') return false;
    ++p;
    out.clear();
    while (p < end) {
        const char c = *p;
        if (c == '"') {
            ++p;
            return true;
        }
        if (c != '\\') {
            out.push_back(c);
            ++p;
            continue;
        }
        if (end - p < 2) {  // a final backslash leaves the string unclosed
            p = end;
            return false;
        }
        const char e = p[1];
        p += 2;
        if (e == 'n') {
            out.push_back('\n');
        } else if (e == 't') {
            // p is already past the u, so this asks for four digits and one byte more. With fewer
            // left, the last branch takes the u as itself.
            out.push_back('\t');
        } else if (e == 'u' && end - p >= 5) {
            // Exactly the four bytes, read as the C library's base-16 conversion reads them.
            char hex[5] = {p[0], p[1], p[2], p[3], 0};
            const locale_t loc = cLocale();
            const long v = loc ? strtol_l(hex, nullptr, 16, loc) : 0;
            out.push_back(static_cast<char>(static_cast<unsigned char>(v & 0xff)));
            p += 4;
        } else {
            out.push_back(e);
        }
    }
    return false;
}

bool Reader::num(double& out) {
    ws();
    size_t used = 0;
    if (!strtodC(std::string_view(p, size_t(end - p)), out, used)) return false;
    p += used;
    return true;
}

bool Reader::floats(float* out, int count) {
    if (!expect(*this, '[')) return false;
    for (int i = 0; i < count; ++i) {
        if (i > 0 && !expect(*this, ',')) return false;
        double d;
        if (!num(d)) return false;
        out[i] = float(d);
    }
    return expect(*this, ']');
}

// Calls itself for each value inside an array or object, so the depth test also bounds the stack
// used on deeply nested text. Callers start at 0, which allows depths 0 to 256.
bool Reader::skip(int depth) {
    if (depth >= 257) return false;
    ws();
    if (p >= end) return false;
    const char open = *p;
    if (open == '"') {
        std::string s;
        return str(s);
    }
    if (open != '[' && open != '{') {
        if (word(*this, "true", 4)) return true;
        if (end - p > 4 && word(*this, "false", 5)) return true;
        double d;
        // A failed num leaves p at the first byte of the value, so null can still be tried from
        // there.
        if (num(d)) return true;
        return word(*this, "null", 4);
    }
    const char close = open == '[' ? ']' : '}';
    ++p;
    // The empty form is handled before the loop because the loop demands a value each time round;
    // that is also why [1,] fails.
    if (peek(*this, close)) {
        ++p;
        return true;
    }
    std::string key;
    for (;;) {
        if (open == '{' && (!str(key) || !expect(*this, ':'))) return false;
        if (!skip(depth + 1)) return false;
        if (peek(*this, ',')) {
            ++p;
            continue;
        }
        return expect(*this, close);
    }
}

}  // namespace home_edits_detail

bool loadHomeEdits(const std::string& path, HomeEdits& edits) {
    std::string text;
    try {
        if (!readAll(path, text)) return false;
    } catch (...) {  // allocation failure
        return false;
    }
    // Reached only after the whole file was read, because parsing starts by resetting the record
    // and an unreadable file must leave it alone.
    return parseHomeEdits(text, edits);
}

bool parseHomeEdits(std::string_view text, HomeEdits& edits) {
    try {
        edits = HomeEdits();
        return parse(text, edits);
    } catch (...) {  // allocation failure
        return false;
    }
}
