/*
 * Turns the environments folder, "pairs.txt" and picture bytes into a list of plain entries.
 * scanEnvs drives it: it collects and sorts the file names, makes entries from the pair lines,
 * then from the files, and in a last pass gives each entry its key. A package may bring its
 * picture from inside; an entry still without pixels after that looks for a thumbnail file whose
 * path is derived from the key, so the key has to be set first. The decoders check claimed sizes
 * before they allocate pixels, and a picture that is refused leaves its entry in the list without
 * one.
 */
#include "switcher/env_library.h"

#include <fcntl.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <new>
#include <system_error>

#include "core/file_io.h"
#include "core/homeos.h"
#include "package/oenv_manifest.h"
#include "package/zip_io.h"
#include "stb/image_checks.h"
#include "switcher/current_env.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMinRawPpm = 17;      // a P6 file is taken as one only above 16 bytes
constexpr size_t kPpmHeaderSpan = 64;  // the header is read from the first 64 bytes

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Reads one decimal integer after white space, as scanf's %d would (optional sign); values
// that pass 64 bits saturate. False when no digit follows.
bool readNumber(std::string_view t, size_t& at, int64_t& out) {
    while (at < t.size() && isSpace(t[at])) ++at;
    bool neg = false;
    if (at < t.size() && (t[at] == '+' || t[at] == '-')) neg = t[at++] == '-';
    const size_t first = at;
    // The value is built unsigned and held at INT64_MAX, so negating it at the end cannot
    // overflow. The test runs before the multiplication: with v = 922337203685477580 the digit 7
    // still fits exactly and 8 saturates; once at the top, further digits keep it there.
    uint64_t v = 0;
    constexpr uint64_t kTop = uint64_t(INT64_MAX);
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
        const uint64_t d = uint64_t(t[at++] - '0');
        v = v > (kTop - d) / 10 ? kTop : v * 10 + d;
    }
    if (at == first) return false;
    out = neg ? -int64_t(v) : int64_t(v);
    return true;
}

// Works through a view of the header span, so a file without white space cannot make the parser
// walk through all its bytes. The outputs are assigned only after the whole picture has been
// converted.
bool decodeRawPpm(const std::vector<uint8_t>& b, std::vector<uint8_t>& pixels, int32_t& width,
                  int32_t& height) {
    const std::string_view t(reinterpret_cast<const char*>(b.data()),
                             std::min(b.size(), kPpmHeaderSpan));
    size_t at = 0;
    while (at < t.size() && isSpace(t[at])) ++at;
    while (at < t.size() && !isSpace(t[at])) ++at;  // the magic word
    int64_t w = 0, h = 0, maxval = 0;
    if (!readNumber(t, at, w) || !readNumber(t, at, h) || !readNumber(t, at, maxval)) return false;
    // For "P6\n2 1\n255\n" the third number ends at offset 10, so the pixels start at 11; two
    // pixels of 3 bytes then need a file of at least 17 bytes.
    const uint64_t start = uint64_t(at) + 1;  // one byte after the maximum value
    if (w < 1 || h < 1) return false;
    const uint64_t uw = uint64_t(w), uh = uint64_t(h);
    // Both sides at most 2^63: their product is bounded before it is made.
    if (uw > kThumbCap / 4 || uh > kThumbCap / 4 / uw) return false;
    const uint64_t count = uw * uh;
    // The first test keeps the subtraction from wrapping when the header ends at the very end of
    // the file. Bytes after the last pixel are ignored.
    if (start > b.size() || b.size() - start < count * 3) return false;
    std::vector<uint8_t> rgba(count * 4);
    const uint8_t* src = b.data() + start;
    for (uint64_t i = 0; i < count; ++i) {
        rgba[i * 4 + 0] = src[i * 3 + 0];
        rgba[i * 4 + 1] = src[i * 3 + 1];
        rgba[i * 4 + 2] = src[i * 3 + 2];
        rgba[i * 4 + 3] = 255;
    }
    pixels = std::move(rgba);
    width = int32_t(w);
    height = int32_t(h);
    return true;
}

bool decodeImage(const std::vector<uint8_t>& b, std::vector<uint8_t>& pixels, int32_t& width,
                 int32_t& height) {
    // stb takes the length as an int, so a larger buffer has to be refused before the cast below.
    if (b.empty() || b.size() > size_t(INT_MAX)) return false;
    const auto* data = reinterpret_cast<const stbi_uc*>(b.data());
    const int len = int(b.size());
    int w = 0, h = 0, n = 0;
    // stb is not safe on every hostile image: what it would mishandle is refused first.
    if (!imagecheck::jpegTablesFit(b.data(), b.size()) ||
        !imagecheck::pngClaimsFit(b.data(), b.size(), STBI_MAX_DIMENSIONS))
        return false;
    // Only the header is parsed here, which gives the dimensions before stb allocates for the full
    // decode. Two positive ints multiplied together and by 4 still fit in 64 bits, so the cap test
    // that follows cannot wrap.
    if (!stbi_info_from_memory(data, len, &w, &h, &n) || w < 1 || h < 1) return false;
    if (uint64_t(w) * uint64_t(h) * 4 > kThumbCap) return false;
    // The last argument asks for four channels whatever the file holds, which is why the copy
    // below counts 4 bytes a pixel and ignores n.
    stbi_uc* px = stbi_load_from_memory(data, len, &w, &h, &n, 4);
    if (!px) return false;
    pixels.assign(px, px + size_t(w) * size_t(h) * 4);
    stbi_image_free(px);
    width = w;
    height = h;
    return true;
}

// The thumbnail file's bytes, or nothing when it is missing, unreadable or too large to be one
// (its size is looked at before anything is read).
std::vector<uint8_t> readThumbFile(const fs::path& p) {
    std::vector<uint8_t> out;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st;
    // The size is taken from the open descriptor, so it belongs to the same file that is then
    // read, even if the path is replaced meanwhile. Folders, devices and empty files are left out
    // here.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        uint64_t(st.st_size) <= kThumbCap + kThumbHeaderSlack) {
        // Running out of memory is caught here so that the descriptor is still closed below.
        try {
            out.resize(size_t(st.st_size));
            if (!fileio::readAt(fd, out.data(), out.size(), 0)) out.clear();
        } catch (const std::bad_alloc&) {
            out.clear();
        }
    }
    ::close(fd);
    return out;
}

std::string stemOf(const std::string& file) { return fs::path(file).stem().string(); }

// Reads a package's manifest and thumbnail member; false when it is not listed.
bool readPackage(const fs::path& path, const std::string& file, Env& e) {
    zipio::Reader zr;
    zr.methods = zipio::Methods::StoredOrDeflated;
    std::string err;
    if (!zipio::openFile(zr, path.string(), err)) return false;
    const std::vector<uint8_t> text = oenv_detail::readMember(zr, "oenv.json", kOenvManifestCap);
    OenvManifest m;
    if (text.empty() ||
        !oenvParseManifest(
            std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), m,
            zipio::entryCount(zr)))
        return false;
    std::vector<uint8_t> thumb;
    if (!m.thumbnail.empty()) thumb = oenv_detail::readMember(zr, m.thumbnail, kOenvManifestCap);
    zipio::close(zr);
    e.name = m.name.empty() ? pretty(stemOf(file)) : m.name;
    e.kind = m.sources.size() >= 2 ? envkind::kPackagePair : envkind::kPackage;
    // The result is ignored on purpose: without a usable picture the package stays listed, and
    // scanEnvs tries its thumbnail file because the pixels are still empty.
    decodeImage(thumb, e.pixels, e.width, e.height);
    return true;
}

// The vista test comes first, so a name holding both marks counts as vista only. Both marks need a
// dash on each side.
const char* apkKind(const std::string& file) {
    if (file.find("-vista-") != std::string::npos) return envkind::kVistaOnly;
    if (file.find("-footprint-") != std::string::npos) return envkind::kFootprintOnly;
    return envkind::kHome;
}

}  // namespace

namespace homeos {
fs::path thumbs() { return envs() / ".thumbs"; }
}  // namespace homeos

// Each word is stored as soon as it is found, so a line with a single word changes `a` although
// the result is false. A carriage return counts as white space, so lines ending in CR LF give
// clean words.
bool pairWords(std::string_view line, std::string& a, std::string& b) {
    std::string* out[2] = {&a, &b};
    size_t at = 0;
    for (std::string* w : out) {
        while (at < line.size() && isSpace(line[at])) ++at;
        const size_t first = at;
        while (at < line.size() && !isSpace(line[at])) ++at;
        if (at == first) return false;
        w->assign(line.substr(first, at - first));
    }
    return true;
}

// The order of the files matters: the same two names swapped give another key, and so another
// thumbnail.
std::string keyOf(const std::vector<std::string>& files) {
    std::string k;
    for (const std::string& f : files) k += f + "\n";
    return k;
}

// Replacing the separators keeps the result a single file name inside the thumbnail folder: the
// key "a.apk\nb.apk\n" becomes "a.apk+b.apk+.ppm".
fs::path thumbPath(std::string_view key) {
    std::string n(key);
    for (char& c : n)
        if (c == '/' || c == '\n') c = '+';
    return homeos::thumbs() / (n + ".ppm");
}

bool safeEnvName(std::string_view f) {
    if (f.empty() || f.size() > kMaxNameBytes || f[0] == '.') return false;
    if (f.find_first_of("/\\\n\r") != std::string_view::npos) return false;
    if (f.find("..") != std::string_view::npos) return false;
    // The comparison is case-sensitive, so "x.APK" is refused, as it is in scanEnvs.
    const std::string ext = fs::path(std::string(f)).extension().string();
    return ext == ".oenv" || ext == ".apk";
}

// The steps depend on their order. "shell-env-footprint-my_lodge-quest-3" loses its prefixes, then
// everything from "-quest", and ends as "My lodge"; "com.example.lodge_12_3" keeps what follows
// the last dot, then drops "_3" and "_12", giving "Lodge".
std::string pretty(std::string_view stem) {
    std::string s(stem);
    if (startsWith(s, "shell-env-")) {
        s.erase(0, 10);
        if (startsWith(s, "footprint-")) s.erase(0, 10);
        if (startsWith(s, "vista-")) s.erase(0, 6);
        const size_t q = s.find("-quest");
        if (q != std::string::npos && q != 0) s.resize(q);
    }
    if (startsWith(s, "com.")) {
        const size_t dot = s.rfind('.');
        if (dot + 1 < s.size()) s.erase(0, dot + 1);
    }
    // Drops one trailing group of digits and dots per round. An underscore at either end stops the
    // loop, so a name is never cut down to nothing.
    for (;;) {
        const size_t u = s.rfind('_');
        if (u == std::string::npos || u == 0 || u + 1 == s.size()) break;
        if (s.find_first_not_of("0123456789.", u + 1) != std::string::npos) break;
        s.resize(u);
    }
    for (char& c : s)
        if (c == '_' || c == '-') c = ' ';
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 'a' + 'A');
    return s;
}

bool decodeThumb(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& pixels, int32_t& width,
                 int32_t& height) {
    if (bytes.empty()) return false;
    try {
        if (bytes.size() >= kMinRawPpm && bytes[0] == 'P' && bytes[1] == '6')
            return decodeRawPpm(bytes, pixels, width, height);
        return decodeImage(bytes, pixels, width, height);
    } catch (const std::bad_alloc&) {
        return false;  // no memory for the picture: no thumbnail
    }
}

std::vector<Env> scanEnvs() {
    const fs::path envs = homeos::envs();
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable folder from throwing; the loop just ends
    // with the names gathered so far.
    for (fs::directory_iterator it(envs, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // `current` keeps one name a line: a name holding a line break cannot be chosen.
        if (name.find_first_of("\n\r") != std::string::npos) continue;
        const std::string ext = it->path().extension().string();
        if (ext != ".oenv" && ext != ".apk") continue;
        std::error_code kind;
        if (!fs::is_regular_file(it->path(), kind)) continue;  // follows links
        names.push_back(name);
    }
    // Folder order is unspecified, so sorting is what makes the list the same from one scan to the
    // next.
    std::sort(names.begin(), names.end());

    std::vector<Env> out;
    const std::string pairs = readText(homeos::root() / "pairs.txt");
    size_t at = 0;
    while (at < pairs.size()) {
        size_t end = pairs.find('\n', at);
        // A last line without a line feed still counts; `at` then passes the end of the text and
        // the loop stops.
        if (end == std::string::npos) end = pairs.size();
        const std::string_view line(pairs.data() + at, end - at);
        at = end + 1;
        std::string a, b;
        // The file comes from outside: a word that could reach out of the folder is no pair.
        if (!pairWords(line, a, b) || !safeEnvName(a) || !safeEnvName(b)) continue;
        std::error_code ea, eb;
        // Both files must exist now. Using them in a pair does not take them out of `names`, so
        // they can also appear as entries of their own, and a line given twice yields two entries.
        if (!fs::exists(envs / a, ea) || !fs::exists(envs / b, eb)) continue;
        Env e;
        e.name = pretty(stemOf(a)) + " + " + pretty(stemOf(b));
        e.kind = envkind::kPair;
        e.files = {a, b};
        out.push_back(std::move(e));
    }

    for (const std::string& file : names) {
        Env e;
        e.files = {file};
        if (fs::path(file).extension() == ".oenv") {
            if (!readPackage(envs / file, file, e)) continue;
        } else {
            e.name = pretty(stemOf(file));
            e.kind = apkKind(file);
        }
        out.push_back(std::move(e));
    }

    // Pairs and APKs arrive here without pixels, so a thumbnail file is their only source of a
    // picture. When it is missing or does not decode, the pixels stay empty and the sizes 0.
    for (Env& e : out) {
        e.key = keyOf(e.files);
        if (!e.pixels.empty()) continue;
        decodeThumb(readThumbFile(thumbPath(e.key)), e.pixels, e.width, e.height);
    }
    return out;
}
