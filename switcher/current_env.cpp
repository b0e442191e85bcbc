/*
 * Reads and replaces the data root's record of the chosen environment. Reading treats a failure as
 * an empty choice, while writing goes through one replace call and reports failure to the caller.
 */
#include "switcher/current_env.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/homeos.h"
#include "core/replace_file.h"

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return in.bad() ? std::string() : s;
}

// Blank lines are dropped and a missing final line feed is added: "a\n\nb" gives "a\nb\n", so keys
// compare equal despite such differences.
std::string currentKey() {
    const std::string text = readText(homeos::root() / "current");
    std::string key;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) key.append(text, at, end - at).push_back('\n');
        at = end + 1;
    }
    return key;
}

// An empty text is allowed and leaves no environment chosen.
bool writeCurrent(const std::string& text) {
    std::string error;
    // The panel, the command line and the desktop application may all write it at once.
    return replacefile::replaceWith((homeos::root() / "current").string(), text.data(), text.size(),
                                    replacefile::PartName::PerWriter, error);
}

bool setCurrent(const Env& env) {
    if (!writeCurrent(keyOf(env.files))) return false;
    std::fprintf(stderr, "[orvel-switcher] switched to %s\n", env.name.c_str());
    return true;
}
