#include "package/oenv_bundle.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/replace_file.h"
#include "core/tinyjson.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kBundleJsonCap = 1048576;    // bundle.json
constexpr uint64_t kPackageReadCap = 67108864;  // a package's manifest and thumbnail
constexpr size_t kComparePiece = 65536;
constexpr size_t kUnpackPiece = size_t(4) << 20;  // pieces of a package coming out of a bundle

// Receives one package's bytes as they come out of a bundle. Compare mode (`in` open):
// checks them against an existing file; otherwise writes them to the descriptor `out` when
// it is open (not owned) and counts progress. `done` and `progress` may be null, and the
// function `progress` points to may be empty. The CRC-32 of the bytes is checked by the zip
// layer's read, which fails when it differs from the member's record.
struct MemberSink {
    int out = -1;
    std::ifstream in;
    bool same = true;
    uint64_t* done = nullptr;
    uint64_t total = 0;
    const OenvBundleProgress* progress = nullptr;
    std::vector<char> piece;  // scratch for compare mode

    // Takes the member's next `count` bytes (`bytes` may be null when `count` is 0).
    // Returns false to stop the extraction: in compare mode once any byte differed or the
    // file could not be read; otherwise when writing failed.
    bool write(const uint8_t* bytes, size_t count);
};

bool MemberSink::write(const uint8_t* bytes, size_t count) {
    if (in.is_open()) {
        if (piece.size() < kComparePiece) piece.resize(kComparePiece);
        for (size_t pos = 0; same && pos < count;) {
            const size_t n = std::min(kComparePiece, count - pos);
            in.read(piece.data(), std::streamsize(n));
            if (size_t(in.gcount()) != n || std::memcmp(piece.data(), bytes + pos, n) != 0)
                same = false;
            pos += n;
        }
        return same;
    }
    if (out >= 0) {
        for (size_t pos = 0; pos < count;) {
            const ssize_t n = ::write(out, bytes + pos, count - pos);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            pos += size_t(n);
        }
    }
    if (done) {
        *done += count;
        if (progress && *progress) (*progress)(*done, total);
    }
    return true;
}

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The string of a JSON value, or empty when it is not a string.
std::string stringOf(const tinyjson::Value& v) {
    return v.type == tinyjson::kString ? v.strValue : std::string();
}

// A size as bundle.json gives it: an integer or a real (truncated), or an unsigned decimal in
// a string; negative values (and strings with the top bit set) read as 0.
uint64_t sizeOf(const tinyjson::Value& v) {
    if (v.type != tinyjson::kInt && v.type != tinyjson::kReal && v.type != tinyjson::kString)
        return 0;
    const int64_t n = v.asInt();
    return n < 0 ? 0 : uint64_t(n);
}

std::string stemOf(const std::string& path) { return fs::path(path).stem().string(); }

// Whether an existing package file at `path` holds exactly the bytes of entry `index`.
bool sameAsMember(zipio::Reader& zip, uint64_t index, const fs::path& path) {
    MemberSink sink;
    sink.in.open(path, std::ios::binary);
    if (!sink.in.is_open()) return false;
    std::string err;
    const bool ok = zipio::readToSink(
        zip, index, [&](const uint8_t* data, size_t size) { return sink.write(data, size); }, err,
        kUnpackPiece);
    return ok && sink.same;
}

// A name of the output folder that an extraction found taken: its number in freeName's
// order (1 for "<base>.oenv"), its size and, once needed, the CRC-32 of its bytes. Set
// `hashed` with `crc` for a file known to hold a package of that CRC.
struct SeenFile {
    uint64_t number = 0;
    uint64_t size = 0;
    bool usable = true;  // false once the file could not be read
    bool hashed = false;
    uint32_t crc = 0;
};

// What one extraction learnt of the names of one base: all before `next` exist; `files`
// lists the regular files among them in ascending order.
struct NamesOf {
    uint64_t next = 1;
    std::vector<SeenFile> files;
};

// freeName's candidate `number` of `base`.
std::string candidateName(const std::string& base, uint64_t number) {
    return number == 1 ? base + ".oenv" : base + " " + std::to_string(number) + ".oenv";
}

// The CRC-32 of the file at `path`; false when it cannot be read.
bool fileCrc(const fs::path& path, uint32_t& crc) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;
    std::vector<char> piece(kComparePiece);
    crc = 0;
    while (in) {
        in.read(piece.data(), std::streamsize(piece.size()));
        crc = zipio::crc32(crc, piece.data(), size_t(in.gcount()));
    }
    return in.eof();
}

}  // namespace

namespace oenv_bundle_detail {

std::string manifestJson(const OenvBundleManifest& m) {
    std::string s = "{\n";
    s += "  \"format\": \"obundle\",\n";
    s += "  \"version\": 1,\n";
    s += "  \"name\": " + oenv_detail::quote(m.name) + ",\n";
    s += "  \"environments\": [\n";
    for (size_t i = 0; i < m.environments.size(); ++i) {
        const OenvBundleEntry& e = m.environments[i];
        s += "    { \"file\": " + oenv_detail::quote(e.file) +
             ", \"name\": " + oenv_detail::quote(e.name) + ", \"size\": " + std::to_string(e.size) +
             " }";
        s += i + 1 < m.environments.size() ? ",\n" : "\n";
    }
    s += "  ]\n";
    s += "}\n";
    return s;
}

bool OpenBundle::load(const std::string& path, std::string& error) {
    manifest = OenvBundleManifest();
    std::string zerr;
    zip.methods = zipio::Methods::StoredOrDeflated;
    if (!zipio::openFile(zip, path, zerr)) {
        error = "can't open " + path;
        return false;
    }
    return readList(path, error);
}

bool OpenBundle::loadMemory(const void* data, size_t size, const std::string& label,
                            std::string& error) {
    manifest = OenvBundleManifest();
    std::string zerr;
    zip.methods = zipio::Methods::StoredOrDeflated;
    if (!zipio::openMemory(zip, data, size, zerr)) {
        error = "can't open " + label;
        return false;
    }
    return readList(label, error);
}

bool OpenBundle::readList(const std::string& path, std::string& error) {
    manifest = OenvBundleManifest();
    const std::string refused = "not a Orvel environment bundle (.obundle): " + path;
    // One stored package listed many times over would be unpacked as many times.
    std::string why;
    if (!zipio::checkLayout(zip, why)) {
        error = "damaged bundle: " + path + " (" + why + ")";
        return false;
    }
    const std::vector<uint8_t> text = oenv_detail::readMember(zip, "bundle.json", kBundleJsonCap);
    if (text.empty()) {
        error = refused;
        return false;
    }
    try {
        tinyjson::Parser p;
        p.cursor = reinterpret_cast<const char*>(text.data());
        p.end = p.cursor + text.size();
        const tinyjson::Value root = p.parse();
        if (root.type != tinyjson::kObject) {
            error = refused;
            return false;
        }
        const tinyjson::Value& format = root["format"];
        if (format.type != tinyjson::kString || format.strValue != "obundle") {
            error = refused;
            return false;
        }
        OenvBundleManifest m;
        m.name = stringOf(root["name"]);
        const tinyjson::Value& list = root["environments"];
        if (list.type == tinyjson::kArray) {
            for (const tinyjson::Value& v : list.arrayValue) {
                OenvBundleEntry e;
                e.file = stringOf(v["file"]);
                e.name = stringOf(v["name"]);
                e.size = sizeOf(v["size"]);
                if (oenv_detail::safeMember(e.file) && e.file.size() > 5 &&
                    (endsWith(e.file, ".oenv") || endsWith(e.file, ".OENV")))
                    m.environments.push_back(std::move(e));
            }
        }
        if (m.environments.empty()) {
            error = refused;
            return false;
        }
        manifest = std::move(m);
    } catch (...) {
        manifest = OenvBundleManifest();
        error = refused;
        return false;
    }
    return true;
}

std::string freeName(const std::string& base,
                     const std::function<bool(const std::string&)>& taken) {
    std::string candidate = base + ".oenv";
    for (uint64_t n = 2; taken(candidate); ++n)
        candidate = base + " " + std::to_string(n) + ".oenv";
    return candidate;
}

bool needsZip64(uint64_t manifestLength, uint64_t total) {
    // Compared without overflow: length + total + 1 MiB > 0xFFFFFFFE.
    const uint64_t limit = 0xFFFFFFFEull - 1048576;
    return manifestLength > limit || total > limit - manifestLength;
}

bool writeBundle(const std::string& out, const std::vector<std::string>& inputs,
                 const std::string& name, std::string& error, const OenvBundleProgress& progress,
                 bool forceZip64) {
    if (inputs.empty()) {
        error = "no environments to bundle";
        return false;
    }
    OenvBundleManifest bundle;
    bundle.name = name.empty() ? stemOf(out) : name;
    std::set<std::string> taken;  // chosen member file names, lower case
    uint64_t total = 0;
    for (const std::string& path : inputs) {
        if (!isOenvPath(path)) {
            error = "not a Orvel environment (.oenv): " + path;
            return false;
        }
        std::error_code ec;
        const uintmax_t size = fs::file_size(path, ec);
        OenvManifest m;
        if (ec || !oenvReadManifest(path, m, nullptr)) {
            error = "can't read the environment " + path;
            return false;
        }
        const std::string chosen = freeName(
            stemOf(path), [&](const std::string& c) { return taken.count(lowerAscii(c)) != 0; });
        taken.insert(lowerAscii(chosen));
        OenvBundleEntry e;
        e.file = "environments/" + chosen;
        e.name = m.name.empty() ? stemOf(path) : m.name;
        e.size = uint64_t(size);
        total += e.size;
        bundle.environments.push_back(std::move(e));
    }
    const std::string text = manifestJson(bundle);
    // libzip picks zip64 records per member by its stated size; a member of unstated size
    // gets them from its local header on, which is how zip64 is chosen up front here.
    const bool zip64 = forceZip64 || needsZip64(text.size(), total);

    std::string part;
    zipio::Writer w;
    std::string zerr;
    const int fd = replacefile::createPart(out, replacefile::PartName::Shared, part, zerr);
    if (fd < 0 || !zipio::createOn(w, fd, part, zerr)) {
        if (fd >= 0) std::remove(part.c_str());
        error = "can't write " + out + ": " + replacefile::partFailureReason(part, zerr);
        return false;
    }
    bool failed = false;
    if (!zipio::addMemory(w, "bundle.json", text.data(), text.size(), zipio::Level::Default,
                          zerr)) {
        error = "couldn't write " + out;
        failed = true;
    }

    // The zip layer writes each package as a stored member while it finishes the archive,
    // reading it in one pass with its CRC-32 taken on the way; each package file is opened
    // when its member is reached and closed at its end, so only one is open at a time.
    struct Feed {
        std::string path;
        uint64_t size = 0;
        uint64_t before = 0;     // the bytes of the packages before this one
        uint64_t delivered = 0;  // this package's bytes written so far
    };
    uint64_t done = 0;
    const int64_t mtime = int64_t(std::time(nullptr));
    std::vector<std::unique_ptr<Feed>> feeds;
    for (size_t i = 0; !failed && i < bundle.environments.size(); ++i) {
        const OenvBundleEntry& e = bundle.environments[i];
        auto feed = std::make_unique<Feed>();
        feed->path = inputs[i];
        feed->size = e.size;
        feed->before = done;
        done += e.size;
        {
            std::ifstream probe(feed->path, std::ios::binary);
            if (!probe.is_open()) {
                error = "couldn't add " + feed->path + " to the bundle";
                zerr = std::strerror(errno);
                failed = true;
                break;
            }
        }
        Feed* f = feed.get();
        const auto written = [f, total, &progress](uint64_t n) {
            f->delivered = n;
            if (progress) progress(f->before + n, total);
        };
        if (!zipio::addStoredFile(w, e.file, feed->path, e.size, mtime, zip64, written, zerr)) {
            error = "couldn't add " + feed->path + " to the bundle";
            failed = true;
            break;
        }
        feeds.push_back(std::move(feed));
    }
    if (!failed && !zipio::finish(w, zerr)) failed = true;
    if (failed) {
        // Packages are written in order: the first one short of its size is the one that failed.
        if (error.empty()) {
            for (const auto& f : feeds)
                if (f->delivered != f->size) {
                    error = "couldn't add " + f->path + " to the bundle";
                    break;
                }
        }
        if (error.empty()) error = "couldn't finish " + out;
        error += " (" + zerr + ")";
        zipio::discard(w);
        std::remove(part.c_str());
        return false;
    }
    // Published by one rename: the old bundle stays until the new one is complete.
    return replacefile::publishPart(part, out, error);
}

}  // namespace oenv_bundle_detail

bool oenvBundleReadEnvironment(const std::string& bundle, const std::string& file,
                               OenvManifest& manifest, std::vector<uint8_t>* thumbnail,
                               std::string* error) {
    std::string scratch;
    std::string& err = error ? *error : scratch;
    oenv_bundle_detail::OpenBundle b;
    if (!b.load(bundle, err)) return false;
    return oenv_bundle_detail::readEnvironment(b, bundle, file, manifest, thumbnail, err);
}

namespace oenv_bundle_detail {

namespace {

// Opens bundle member `member` (listed as `file`) as a package and reads its manifest: the
// check that reading and extraction share. False with "damaged bundle: " + bundle when the
// member's bytes cannot be reached, else "... isn't a Orvel environment" when it is not a
// package whose manifest parses.
bool openPackageMember(OpenBundle& b, const std::string& bundle, const std::string& file,
                       const zipio::Entry& member, zipio::Reader& package, OenvManifest& manifest,
                       std::string& err) {
    const std::string notEnv = zipio::printable(file) + " in the bundle isn't a Orvel environment";
    package.methods = zipio::Methods::StoredOrDeflated;
    std::string zerr;
    if (!zipio::openNested(package, b.zip, member.index, zerr)) {
        // Tell a damaged bundle (the member's bytes can't be reached) from a member that is
        // not a package: the bytes of a reachable member start flowing.
        bool reached = false;
        const bool whole = zipio::readToSink(
            b.zip, member.index,
            [&](const uint8_t*, size_t) {
                reached = true;
                return false;
            },
            zerr);
        err = (whole || reached) ? notEnv : "damaged bundle: " + bundle;
        return false;
    }
    const std::vector<uint8_t> text =
        zipio::checkLayout(package, zerr)
            ? oenv_detail::readMember(package, "oenv.json", kPackageReadCap)
            : std::vector<uint8_t>();
    if (text.empty() ||
        !oenvParseManifest(
            std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), manifest,
            zipio::entryCount(package))) {
        err = notEnv;
        return false;
    }
    return true;
}

}  // namespace

bool readEnvironment(OpenBundle& b, const std::string& bundle, const std::string& file,
                     OenvManifest& manifest, std::vector<uint8_t>* thumbnail, std::string& err) {
    const OenvBundleEntry* entry = nullptr;
    for (const OenvBundleEntry& e : b.manifest.environments)
        if (e.file == file) {
            entry = &e;
            break;
        }
    if (!entry) {
        err = "the bundle lists no " + zipio::printable(file);
        return false;
    }
    zipio::Entry member;
    if (!zipio::find(b.zip, entry->file, member, zipio::Case::Ignore)) {
        err = "the bundle has no " + zipio::printable(entry->file);
        return false;
    }
    if (member.method != zipio::kStored || member.compSize != member.size || member.encrypted) {
        err = zipio::printable(entry->file) + " isn't stored as-is in the bundle";
        return false;
    }
    zipio::Reader package;
    if (!openPackageMember(b, bundle, file, member, package, manifest, err)) return false;
    if (thumbnail) {
        thumbnail->clear();
        if (!manifest.thumbnail.empty())
            *thumbnail = oenv_detail::readMember(package, manifest.thumbnail, kPackageReadCap);
    }
    return true;
}

}  // namespace oenv_bundle_detail

bool oenvBundleWrite(const std::string& out, const std::vector<std::string>& inputs,
                     const std::string& name, std::string& error,
                     const OenvBundleProgress& progress) {
    return oenv_bundle_detail::writeBundle(out, inputs, name, error, progress, false);
}

bool oenvBundleExtract(const std::string& bundle, const std::string& folder,
                       std::vector<std::string>& written, std::string& error,
                       const std::string& only, const OenvBundleProgress& progress) {
    written.clear();
    oenv_bundle_detail::OpenBundle b;
    if (!b.load(bundle, error)) return false;
    return oenv_bundle_detail::extract(b, bundle, folder, written, error, only, progress);
}

namespace oenv_bundle_detail {

bool extract(OpenBundle& b, const std::string& bundle, const std::string& folder,
             std::vector<std::string>& written, std::string& error, const std::string& only,
             const OenvBundleProgress& progress) {
    written.clear();
    std::vector<const OenvBundleEntry*> chosen;
    for (const OenvBundleEntry& e : b.manifest.environments)
        if (only.empty() || e.file == only) chosen.push_back(&e);
    if (chosen.empty()) {
        error = "the bundle lists no " + zipio::printable(only);
        return false;
    }
    uint64_t total = 0, done = 0;
    for (const OenvBundleEntry* e : chosen) total += e->size;
    const fs::path dir(folder);
    std::map<uint64_t, std::string> placed;  // member index -> its file
    std::map<std::string, NamesOf> seen;     // base -> what its names were found to be
    {
        std::error_code ec;
        fs::create_directories(dir, ec);  // a failure shows when the files are written
    }
    for (const OenvBundleEntry* e : chosen) {
        zipio::Entry member;
        if (!zipio::find(b.zip, e->file, member, zipio::Case::Ignore)) {
            error = "the bundle has no " + zipio::printable(e->file);
            return false;
        }
        if (member.method != zipio::kStored || member.compSize != member.size || member.encrypted) {
            error = zipio::printable(e->file) + " isn't stored as-is in the bundle";
            return false;
        }
        // The file name comes from the bundle: only its last part is used, and names that
        // would be hidden, empty or a dot-dot are refused.
        const std::string lastPart = e->file.substr(e->file.rfind('/') + 1);
        const std::string base = stemOf(lastPart);
        if (base.empty() || base[0] == '.') {
            error = "the bundle names an environment \"" + zipio::printable(e->file) + "\"";
            return false;
        }
        // The same member listed again: its file is in place already.
        if (const auto again = placed.find(member.index); again != placed.end()) {
            done += e->size;
            if (progress) progress(done, total);
            written.push_back(again->second);
            continue;
        }
        // Only packages are written: a member that reading would refuse is refused here too.
        {
            zipio::Reader package;
            OenvManifest manifest;
            if (!openPackageMember(b, bundle, e->file, member, package, manifest, error))
                return false;
        }
        // The names of this base are tried in freeName's order. What earlier packages of the
        // base learnt is kept, so that each package goes on from the last name tried instead
        // of testing every name again: all names before `next` exist, and an earlier regular
        // file that holds this package byte for byte comes first (as the walk would find it).
        NamesOf& names = seen[base];
        uint64_t number = 0;
        bool adopted = false;
        for (SeenFile& f : names.files) {
            if (!f.usable || f.size != member.size) continue;
            if (!f.hashed) {
                f.usable = fileCrc(dir / candidateName(base, f.number), f.crc);
                f.hashed = true;
                if (!f.usable) continue;
            }
            if (f.crc == member.crc &&
                sameAsMember(b.zip, member.index, dir / candidateName(base, f.number))) {
                number = f.number;
                adopted = true;
                break;
            }
        }
        if (!adopted) {
            for (number = names.next;; ++number) {
                const fs::path p = dir / candidateName(base, number);
                std::error_code ec;
                const fs::file_status st = fs::status(p, ec);
                if (ec || !fs::exists(st)) break;
                if (!fs::is_regular_file(st)) continue;
                const uintmax_t size = fs::file_size(p, ec);
                if (ec) continue;
                if (uint64_t(size) == member.size && sameAsMember(b.zip, member.index, p)) {
                    adopted = true;
                    break;
                }
                names.files.push_back({number, uint64_t(size)});
            }
            names.next = number + 1;
            names.files.push_back({number, member.size, true, true, member.crc});
        }
        const fs::path target = dir / candidateName(base, number);
        placed[member.index] = target.string();
        if (adopted) {
            done += e->size;
            if (progress) progress(done, total);
            written.push_back(target.string());
            continue;
        }
        // Several extractions may fill one folder at once: each writes a part of its own.
        std::string part, perr;
        const int fd =
            replacefile::createPart(target.string(), replacefile::PartName::PerWriter, part, perr);
        MemberSink sink;
        sink.done = &done;
        sink.total = total;
        sink.progress = &progress;
        sink.out = fd;
        bool good = fd >= 0;
        if (good) {
            std::string zerr;
            // readToSink checks the bytes against the member's CRC-32 and size.
            good = zipio::readToSink(
                b.zip, member.index,
                [&](const uint8_t* data, size_t size) { return sink.write(data, size); }, zerr,
                kUnpackPiece);
            if (::close(fd) != 0) good = false;
        }
        if (!good) {
            if (fd >= 0) std::remove(part.c_str());
            error = "couldn't unpack " + zipio::printable(e->file) + " from " + bundle +
                    " (damaged, or the disk is full)";
            return false;
        }
        if (std::rename(part.c_str(), target.c_str()) != 0) {
            const std::string why = std::strerror(errno);
            std::remove(part.c_str());
            error = "couldn't write " + target.string() + ": " + why;
            return false;
        }
        written.push_back(target.string());
    }
    return true;
}

}  // namespace oenv_bundle_detail
