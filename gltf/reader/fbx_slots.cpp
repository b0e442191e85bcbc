/*
 * Works out which materials each model uses from two parts of the FBX bytes, the object list and
 * the connection list. fbxMaterialSlots picks the binary or the ASCII reader by the first bytes,
 * and either one fills a Graph with names by id and links between ids. Links are matched with
 * names only after the reading, so it does not matter which part comes first in the file. The
 * order in which links are added becomes the slot order, so nothing on the way may sort or merge
 * them.
 */
#include "gltf/reader/fbx_slots.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "core/bytes.h"

namespace modelreader {

namespace {

// The explicit length keeps the NUL that ends the magic; built from the literal alone, the view
// would stop before it and hold 20 characters.
constexpr std::string_view kBinaryMagic("Kaydara FBX Binary  \0", 21);
// The 21 magic bytes, two more, and the 32-bit version at offset 23 make 27; the first record
// follows.
constexpr size_t kBinaryHeader = 27;
constexpr uint32_t kWideRecordsFrom = 7500;  // from this version on, record fields are 64-bit
constexpr int kMaxNesting = 64;

// What the slots are made of: the objects' names by id, and the object-to-object connections.
struct Graph {
    std::unordered_map<int64_t, std::string> models, materials;
    std::vector<std::pair<int64_t, int64_t>> links;  // (child, parent), in the file's order
};

// The object name of "name\0\1Class" (binary) or "Class::name" (ASCII).
std::string objectName(std::string_view s) {
    // The length is given because this separator begins with a NUL. Both "pCube1\0\1Model" and
    // "Model::pCube1" give "pCube1"; a string with neither separator is returned whole.
    const size_t sep = s.find(std::string_view("\0\1", 2));
    if (sep != std::string_view::npos) return std::string(s.substr(0, sep));
    const size_t colons = s.find("::");
    return std::string(colons == std::string_view::npos ? s : s.substr(colons + 2));
}

// One binary node record's properties, as far as the slots need them: integers and strings.
struct Prop {
    char type = 0;
    int64_t i = 0;
    // A view into the file's bytes, so it must not outlive them; objectName copies what the Graph
    // keeps.
    std::string_view s;
};

struct Binary {
    const uint8_t* p;
    size_t size;
    bool wide;

    // Reads a 32- or 64-bit record field, as the version asks, and moves `at` past it only when
    // the read succeeds.
    bool field(size_t& at, uint64_t& v) const {
        if (wide) {
            if (!bytes::read64(p, size, at, v)) return false;
            at += 8;
        } else {
            uint32_t w = 0;
            if (!bytes::read32(p, size, at, w)) return false;
            v = w;
            at += 4;
        }
        return true;
    }

    // Reads are held to `end`, the end of this property list and not of the file. A huge count
    // cannot keep the loop going, since each round uses up at least the type byte. On false, `out`
    // may hold the properties before the fault.
    bool props(size_t at, size_t end, uint64_t count, std::vector<Prop>& out) const {
        for (uint64_t k = 0; k < count; ++k) {
            if (at >= end) return false;
            Prop pr;
            pr.type = char(p[at++]);
            uint32_t n = 0;
            switch (pr.type) {
                case 'Y':
                    if (!bytes::fits(end, at, 2)) return false;
                    pr.i = int16_t(bytes::rd16(p + at));
                    at += 2;
                    break;
                case 'C':
                    if (!bytes::fits(end, at, 1)) return false;
                    pr.i = p[at];
                    at += 1;
                    break;
                // Floats are read only to step over them: `i` gets their raw bits, not their
                // value. The same goes for D below.
                case 'I':
                case 'F':
                    if (!bytes::fits(end, at, 4)) return false;
                    pr.i = int32_t(bytes::rd32(p + at));
                    at += 4;
                    break;
                case 'L':
                case 'D':
                    if (!bytes::fits(end, at, 8)) return false;
                    pr.i = int64_t(bytes::rd64(p + at));
                    at += 8;
                    break;
                case 'S':
                case 'R':
                    if (!bytes::read32(p, end, at, n) || !bytes::fits(end, at + 4, n)) return false;
                    pr.s = std::string_view(reinterpret_cast<const char*>(p + at + 4), n);
                    at += 4 + size_t(n);
                    break;
                case 'f':
                case 'd':
                case 'l':
                case 'i':
                case 'b': {
                    uint32_t compressed = 0;
                    // Three 32-bit words precede the array data and the third, at offset 8, is the
                    // stored byte length, so 12 plus that length skips the array.
                    if (!bytes::read32(p, end, at + 8, compressed) ||
                        !bytes::fits(end, at + 12, compressed))
                        return false;
                    at += 12 + size_t(compressed);  // arrays are not needed
                    break;
                }
                default: return false;
            }
            out.push_back(pr);
        }
        return true;
    }

    // The records in [at, end); `parent` names the enclosing record.
    bool records(size_t at, size_t end, std::string_view parent, int depth, Graph& g) const {
        if (depth > kMaxNesting) return false;
        while (at < end) {
            uint64_t recordEnd = 0, count = 0, propBytes = 0;
            size_t cur = at;
            if (!field(cur, recordEnd) || !field(cur, count) || !field(cur, propBytes) ||
                cur >= end)
                return false;
            const uint8_t nameLen = p[cur++];
            if (recordEnd == 0) return true;  // the null record ends the list
            // An end beyond `at` makes each step go forward, so the walk must finish, and an end
            // within `end` keeps a child inside its parent.
            if (recordEnd <= at || recordEnd > end || !bytes::fits(size_t(recordEnd), cur, nameLen))
                return false;
            const std::string_view name(reinterpret_cast<const char*>(p + cur), nameLen);
            cur += nameLen;
            if (!bytes::fits(size_t(recordEnd), cur, size_t(propBytes))) return false;
            const size_t propsEnd = cur + size_t(propBytes);
            std::vector<Prop> ps;
            const bool wanted = (parent == "Objects" && (name == "Model" || name == "Material")) ||
                                (parent == "Connections" && name == "C");
            // Bad properties cost just this record: its end is already checked, so the walk goes
            // on from there.
            if (wanted && props(cur, propsEnd, count, ps)) {
                if (name == "C" && ps.size() >= 3 && ps[0].s == "OO")
                    g.links.push_back({ps[1].i, ps[2].i});
                else if (name != "C" && ps.size() >= 2 && ps[0].type == 'L')
                    (name == "Model" ? g.models : g.materials)[ps[0].i] = objectName(ps[1].s);
            }
            // Only the two top-level lists are entered; a Model's own children are stepped over by
            // means of its end offset.
            if ((name == "Objects" || name == "Connections") && depth == 0 &&
                !records(propsEnd, size_t(recordEnd), name, depth + 1, g))
                return false;
            at = size_t(recordEnd);
        }
        return true;
    }
};

// ASCII: `Model: <id>, "Model::<name>", ...`, `Material: <id>, "Material::<name>", ...` and
// `C: "OO",<child>,<parent>` lines.
void readAscii(std::string_view text, Graph& g) {
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        // Takes one decimal integer off the front of `s`, with the spaces and commas before it, so
        // a second call reads the next one: "12,-5" gives 12, then -5.
        const auto number = [](std::string_view& s, int64_t& v) {
            while (!s.empty() && (s.front() == ' ' || s.front() == ',')) s.remove_prefix(1);
            bool neg = !s.empty() && s.front() == '-';
            if (neg) s.remove_prefix(1);
            if (s.empty() || s.front() < '0' || s.front() > '9') return false;
            uint64_t u = 0;
            while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
                u = u * 10 + uint64_t(s.front() - '0');
                s.remove_prefix(1);
            }
            v = neg ? -int64_t(u) : int64_t(u);
            return true;
        };
        const bool model = line.rfind("Model: ", 0) == 0,
                   material = line.rfind("Material: ", 0) == 0;
        if (model || material) {
            line.remove_prefix(model ? 7 : 10);
            int64_t id = 0;
            if (!number(line, id)) continue;
            const size_t q = line.find('"'),
                         q2 = q == std::string_view::npos ? q : line.find('"', q + 1);
            if (q2 == std::string_view::npos) continue;
            (model ? g.models : g.materials)[id] = objectName(line.substr(q + 1, q2 - q - 1));
        } else if (line.rfind("C: \"OO\",", 0) == 0) {
            line.remove_prefix(8);
            int64_t child = 0, parent = 0;
            if (number(line, child) && number(line, parent)) g.links.push_back({child, parent});
        }
    }
}

}  // namespace

std::map<std::string, std::vector<std::string>> fbxMaterialSlots(const std::vector<uint8_t>& file) {
    Graph g;
    const std::string_view head(reinterpret_cast<const char*>(file.data()),
                                std::min(file.size(), kBinaryMagic.size()));
    if (head == kBinaryMagic) {
        if (file.size() < kBinaryHeader) return {};
        const uint32_t version = bytes::rd32(file.data() + 23);
        const Binary b{file.data(), file.size(), version >= kWideRecordsFrom};
        b.records(kBinaryHeader, file.size(), "", 0,
                  g);  // what was read before a fault still counts
    } else {
        readAscii(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()), g);
    }
    std::map<std::string, std::vector<std::string>> out;
    // Links whose ends are not a known material and a known model, such as geometry to model, drop
    // out here. Models are told apart by id but listed by name, so two of the same name share one
    // list.
    for (const auto& [child, parent] : g.links) {
        const auto mat = g.materials.find(child);
        const auto model = g.models.find(parent);
        if (mat != g.materials.end() && model != g.models.end())
            out[model->second].push_back(mat->second);
    }
    return out;
}

}  // namespace modelreader
