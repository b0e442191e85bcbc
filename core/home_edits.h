// The edits of a home, read from its edits file (the environment's path + ".edits.json", or a
// package's "edits" member): deleted and moved objects, title, picture and background sound.
// Only read here; the file comes from outside and may be hostile. The reader is its own strict
// tokenizer (no missing colons or commas, no trailing commas, no unclosed strings), numbers in
// the C locale's form whatever the process locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ObjectEdit {
    int32_t index = -1;  // mesh index in the loaded scene
    std::string name;    // applies only when it equals the name of the mesh at `index`
    bool deleted = false;
    float pivot[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // file order
    float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // file order
};

struct HomeEdits {
    std::string home;
    std::vector<ObjectEdit> objects;  // file order
    // Background sound file name as read, beside the edits file. Outside text: whoever joins it
    // to a folder must accept only a plain name (no '/' or '\\', not "." or "..").
    std::string soundFile;
    std::string soundName;
    float volume = 0.8f;      // background sound, 0..1
    float homeVolume = 1.0f;  // the home's own ambience, 0..1
    std::string title;
    std::string image;
};

// Reads the edits file at `path`. True when it was read completely. False when it cannot be
// opened or read (the record is untouched) or breaks the grammar (the record then holds the
// defaults overlaid with what was read before the error; callers treat it as no edits).
// A NaN volume or index, and a pivot or world with an element that is not finite as float,
// leave their field as it was (the default unless the key came earlier); infinite volumes are
// limited to 0..1 like any other. Never throws. Thread-safe.
bool loadHomeEdits(const std::string& path, HomeEdits& edits);

// Reads an edits text held in memory, [text.data(), text.data() + text.size()), which may be
// hostile and need not be zero-terminated: resets the record to the defaults and overlays what
// is read. True when the text was read completely; false when it breaks the grammar (the
// record then holds the defaults overlaid with what was read before the error) or memory ran
// out. loadHomeEdits is this over the file's bytes. Never throws. Thread-safe.
bool parseHomeEdits(std::string_view text, HomeEdits& edits);

namespace home_edits_detail {

// A cursor over [p, end) of a text that may be hostile and need not be zero-terminated. Every
// operation but ws first skips white space (space, \t, \n, \v, \f, \r) and leaves p after what
// it consumed; on failure p is where the failure was found.
struct Reader {
    const char* p = nullptr;
    const char* end = nullptr;

    void ws();
    // One string into `out` (cleared once the opening quote is found). Escapes: \n, \t, \uXXXX
    // (one byte, the low 8 bits of the four bytes read in base 16, when a byte follows them),
    // any other byte stands for itself. False when no quote opens it or it is not closed.
    bool str(std::string& out);
    // The longest prefix that strtod accepts in the C locale (so also inf, nan and hex forms).
    bool num(double& out);
    // A bracketed array of exactly `count` numbers, each converted to float, into out[0..count).
    // Elements read before a failure are already stored.
    bool floats(float* out, int count);
    // Steps over one value of any kind at nesting `depth` (values inside are one deeper);
    // false when it is malformed or a depth of 257 or more is reached.
    bool skip(int depth);
};

}  // namespace home_edits_detail
