#include "package/oenv_extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/cache_base.h"
#include "core/file_io.h"
#include "core/hash_mat.h"
#include "package/cache_lock.h"
#include "package/oenv_lzma.h"
#include "package/zip_io.h"

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_budget{oenv_detail::kUnpackBudget};
std::atomic<uint64_t> g_unpacked{0};

constexpr uint64_t kMiB = 1048576;

uint64_t addSat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A version text: digits, '-', an optional '-', digits (size and mtime).
bool isVersion(std::string_view s) {
    const size_t dash = s.find('-');
    if (dash == std::string_view::npos || !allDigits(s.substr(0, dash))) return false;
    std::string_view rest = s.substr(dash + 1);
    if (!rest.empty() && rest[0] == '-') rest.remove_prefix(1);
    return allDigits(rest);
}

// A version text followed by ".tmp-", an optional '-' and digits.
bool isVersionWork(std::string_view s) {
    const size_t at = s.find(".tmp-");
    if (at == std::string_view::npos || !isVersion(s.substr(0, at))) return false;
    std::string_view pid = s.substr(at + 5);
    if (!pid.empty() && pid[0] == '-') pid.remove_prefix(1);
    return allDigits(pid);
}

// Whether `name` in the cache root is a version (or a left-over work directory) of the
// package with this stem and tag, including the older naming without the tag.
bool isOldVersion(std::string_view name, const std::string& stem, const std::string& tag) {
    const std::string tagged = stem + "-" + tag + "-";
    if (name.size() > tagged.size() && name.substr(0, tagged.size()) == tagged) {
        const std::string_view rest = name.substr(tagged.size());
        if (isVersion(rest) || isVersionWork(rest)) return true;
    }
    const std::string plain = stem + "-";
    return name.size() > plain.size() && name.substr(0, plain.size()) == plain &&
           isVersion(name.substr(plain.size()));
}

void removeOldVersions(const fs::path& root, const std::string& keep, const std::string& stem,
                       const std::string& tag) {
    std::error_code ec;
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == keep || !isOldVersion(name, stem, tag)) continue;
        std::error_code kind;
        if (fs::is_directory(it->path(), kind)) doomed.push_back(it->path());  // follows links
    }
    // remove_all takes a symbolic link away as a link, never what it points at.
    for (const fs::path& p : doomed) fs::remove_all(p, ec);
}

// A file descriptor closed when this goes.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now; false when closing reported an error (a write that failed late).
    bool close() {
        const int f = fd;
        fd = -1;
        return f < 0 || ::close(f) == 0;
    }
};

constexpr size_t kCheckPiece = size_t(4) << 20;

// Checks a stored member's CRC-32 on a thread of its own, through a reader of its own, while
// the member is decoded; without a thread the check runs at once.
struct BackgroundCheck {
    zipio::Reader reader;
    std::thread thread;
    bool ok = false;
    std::string error;

    void start(zipio::Reader& zr, const std::string& path, const zipio::Entry& e) {
        const auto check = [this, e](zipio::Reader& r) {
            zipio::Entry same;
            // The package file may have been replaced since `e` was read: its record must match.
            if (!zipio::entryAt(r, e.index, same) || same.crc != e.crc || same.size != e.size ||
                same.compSize != e.compSize || same.name != e.name) {
                error = "damaged entry " + zipio::printable(e.name) + ": changed while read";
                return;
            }
            ok = zipio::readToSink(
                r, e.index, [](const uint8_t*, size_t) { return true; }, error, kCheckPiece);
        };
        reader.methods = zipio::Methods::StoredOrDeflated;
        std::string err;
        if (zipio::openFile(reader, path, err)) {
            try {
                thread = std::thread([this, check] { check(reader); });
                return;
            } catch (...) {
                // No thread: checked below, before decoding.
            }
        }
        check(zr);
    }
    // Waits for the check; its result.
    bool finish() {
        if (thread.joinable()) thread.join();
        return ok;
    }
    ~BackgroundCheck() {
        if (thread.joinable()) thread.join();
    }
};

// Unpacks the LZMA member `e` of `zr` (the package at `path`) into the new file `target`,
// holding neither the packed nor the unpacked member in memory: a stored stream is read in
// place and checked whole against its CRC-32 beside the decoding, a deflated one is inflated
// (checked) into an unnamed file in `work` first. The whole declared size must fit in `room`. False
// with `why` set to the reason; `produced` receives the bytes written.
bool unpackLzma(zipio::Reader& zr, const std::string& path, const zipio::Entry& e,
                const std::string& work, const std::string& target, uint64_t room,
                uint64_t& produced, std::string& why) {
    produced = 0;
    if (e.size > room || e.compSize > room) {
        why = "larger than any environment";
        return false;
    }
    std::string err;
    std::mutex readLock;  // the archive is read by one decoder thread at a time
    Fd packed(-1);
    OenvStreamRead read;
    BackgroundCheck check;
    const bool stored = e.method == zipio::kStored && !e.encrypted && e.size == e.compSize;
    if (stored) {
        check.start(zr, path, e);
        read = [&](uint64_t off, uint8_t* to, size_t n) {
            std::lock_guard<std::mutex> hold(readLock);
            std::string ignored;
            return zipio::readAt(zr, e, off, to, n, ignored);
        };
    } else {
        packed.fd = ::open(work.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (packed.fd < 0) {
            why = std::string("no room for the packed stream: ") + std::strerror(errno);
            return false;
        }
        uint64_t at = 0;
        bool wrote = true;
        const bool ok = zipio::readToSink(
            zr, e.index,
            [&](const uint8_t* data, size_t size) {
                wrote = fileio::writeAt(packed.fd, data, size, at);
                at += size;
                return wrote;
            },
            err, kCheckPiece);
        if (!ok) {
            why =
                wrote ? err : std::string("no room for the packed stream: ") + std::strerror(errno);
            return false;
        }
        const int fd = packed.fd;
        read = [fd](uint64_t off, uint8_t* to, size_t n) { return fileio::readAt(fd, to, n, off); };
    }
    Fd out(::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.fd < 0) {
        why = std::string("can't write it: ") + std::strerror(errno);
        return false;
    }
    const auto fits = [&](uint64_t total) {
        if (total <= room) return true;
        why = "larger than any environment";
        return false;
    };
    const bool decoded = oenvLzmaDecompressToFile(read, e.size, out.fd, fits, produced, err);
    // A damaged stored stream is named as such, whatever the decoder made of it.
    if (stored && !check.finish()) {
        why = check.error;
        return false;
    }
    if (!decoded) {
        if (why.empty()) why = err;
        return false;
    }
    if (!out.close()) {
        why = std::string("can't write it: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool writeWhole(const std::string& file, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

std::string join(const std::string& dir, const std::string& member) {
    return (fs::path(dir) / member).string();
}

void fillOutputs(const std::string& version, OenvManifest& m, std::vector<std::string>& homes,
                 std::vector<std::string>& models, std::string& edits) {
    homes.clear();
    models.clear();
    for (const OenvSource& s : m.sources) {
        std::error_code ec;
        std::string p = join(version, s.file);
        if (fs::exists(p, ec)) homes.push_back(std::move(p));
    }
    for (const std::string& mod : m.models) models.push_back(join(version, mod));
    edits = m.edits.empty() ? std::string() : join(version, m.edits);
    if (!m.scene.empty()) m.scene = join(version, m.scene);
    if (!m.world.empty()) m.world = join(version, m.world);
}

bool endsWithLz(const std::string& name) {
    return name.size() > 3 && name.compare(name.size() - 3, 3, ".lz") == 0;
}

// Steps after the work directory exists: unpack every safe member into `work`. False with
// `error` set.
bool unpackInto(const std::string& path, const std::string& work, uint64_t budget,
                std::string& error) {
    zipio::Reader zr;
    zr.methods = zipio::Methods::StoredOrDeflated;
    std::string err;
    if (!zipio::openFile(zr, path, err)) {
        error = "can't open " + path + ": " + err;
        return false;
    }
    const uint64_t count = zipio::entryCount(zr);
    uint64_t declared = 0;
    zipio::Entry e;
    for (uint64_t i = 0; i < count; ++i)
        if (zipio::entryAt(zr, i, e) && !e.directory)
            declared = addSat(declared, std::max(e.size, e.compSize));
    if (declared > budget) {
        error = path + " claims " + std::to_string(declared / kMiB) + " MB unpacked: damaged";
        return false;
    }
    uint64_t written = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (!zipio::entryAt(zr, i, e) || e.directory || !oenv_detail::safeMember(e.name)) continue;
        // An LZMA member lands under its name without ".lz", which must be safe too ("d/...lz").
        if (endsWithLz(e.name) && !oenv_detail::safeMember(e.name.substr(0, e.name.size() - 3)))
            continue;
        const std::string target = join(work, e.name);
        std::error_code ec;
        fs::create_directories(fs::path(target).parent_path(), ec);
        if (endsWithLz(e.name)) {
            const std::string what =
                "couldn't unpack " + zipio::printable(e.name) + " from " + path;
            uint64_t produced = 0;
            std::string why;
            // The member itself, by its index (not a lookup that could pick another entry
            // differing only in case), bounded by the room left.
            if (!unpackLzma(zr, path, e, work, target.substr(0, target.size() - 3),
                            budget - written, produced, why)) {
                error = what + (why.empty() ? std::string() : ": " + why);
                return false;
            }
            written += produced;
        } else {
            written = addSat(written, std::max(e.size, e.compSize));
            if (written > budget) {
                error = "couldn't extract " + zipio::printable(e.name) + " from " + path +
                        ": larger than any environment";
                return false;
            }
            if (!zipio::readToFile(zr, e.index, target, err)) {
                error =
                    "couldn't extract " + zipio::printable(e.name) + " from " + path + ": " + err;
                return false;
            }
        }
    }
    return true;
}

}  // namespace

namespace oenv_detail {

std::string pathTag(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(path, ec);
    if (ec || p.empty()) {
        std::error_code ec2;
        fs::path a = fs::absolute(path, ec2);
        p = ec2 ? fs::path(path).lexically_normal() : a.lexically_normal();
    }
    const std::string s = p.string();
    const uint64_t h = fnv1a64(s.data(), s.size(), kFnvStart);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", unsigned(uint32_t(h) ^ uint32_t(h >> 32)));
    return buf;
}

void setUnpackBudget(uint64_t bytes) { g_budget.store(bytes ? bytes : kUnpackBudget); }

uint64_t unpackCount() { return g_unpacked.load(); }

}  // namespace oenv_detail

std::string oenvCacheRoot() {
    if (const char* v = std::getenv("ORVEL_OENV_CACHE")) return v;
    const std::string base = homeos::cacheBase();
    return base.empty() ? std::string() : base + "/orvel-home/oenv";
}

bool oenvExtract(const std::string& path, const std::string& cacheRoot, OenvManifest& manifest,
                 std::vector<std::string>& homes, std::vector<std::string>& models,
                 std::string& edits, std::string& error) {
    std::string work;  // set once the work directory may exist
    try {
        std::error_code ec;
        const uint64_t size = fs::file_size(path, ec);
        const uint64_t fileSize = ec ? 0 : size;
        const auto mtime = fs::last_write_time(path, ec);
        const long long stamp = ec ? 0 : static_cast<long long>(mtime.time_since_epoch().count());

        {
            zipio::Reader zr;
            zr.methods = zipio::Methods::StoredOrDeflated;
            std::string err;
            bool ok = zipio::openFile(zr, path, err);
            std::string why;
            if (ok && !zipio::checkLayout(zr, why)) {
                error = "damaged package: " + path + " (" + why + ")";
                return false;
            }
            if (ok) {
                const std::vector<uint8_t> text =
                    oenv_detail::readMember(zr, "oenv.json", kOenvManifestCap);
                ok = !text.empty() &&
                     oenvParseManifest(
                         std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                         manifest, zipio::entryCount(zr));
            }
            if (!ok) {
                error = "not a Orvel environment (.oenv): " + path;
                return false;
            }
        }

        const std::string stem = fs::path(path).stem().string();
        const std::string tag = oenv_detail::pathTag(path);
        const std::string name =
            stem + "-" + tag + "-" + std::to_string(fileSize) + "-" + std::to_string(stamp);
        const std::string version = join(cacheRoot, name);
        const std::string marker = join(version, ".complete");
        if (!cacheRoot.empty()) fs::create_directories(cacheRoot, ec);

        oenv_detail::CacheLock lock;
        if (!oenv_detail::takeCacheLock(lock, join(cacheRoot, stem + "-" + tag + ".lock"))) {
            error = "couldn't lock the cache for " + path + ": " + std::strerror(errno);
            return false;
        }

        if (!fs::exists(marker, ec)) {
            removeOldVersions(cacheRoot.empty() ? fs::path(".") : fs::path(cacheRoot), name, stem,
                              tag);
            // Under the lock nobody else publishes this version, but a complete version is
            // never taken away, whoever put it there.
            if (!fs::exists(marker, ec)) {
                work = version + ".tmp-" + std::to_string(getpid());
                fs::remove_all(work, ec);
                fs::remove_all(version, ec);
                fs::create_directories(work, ec);
                bool ok = unpackInto(path, work, g_budget.load(), error);
                if (ok && !writeWhole(join(work, ".complete"),
                                      reinterpret_cast<const uint8_t*>("ok\n"), 3)) {
                    error = "couldn't write the cache for " + path + ": " + std::strerror(errno);
                    ok = false;
                }
                if (ok && std::rename(work.c_str(), version.c_str()) != 0) {
                    error = "couldn't finish the cache for " + path + ": " + std::strerror(errno);
                    ok = false;
                }
                if (!ok) {
                    fs::remove_all(work, ec);
                    return false;
                }
                g_unpacked.fetch_add(1);
            }
        }
        fillOutputs(version, manifest, homes, models, edits);
        return true;
    } catch (const std::exception&) {
        // Only allocations throw here (every file-system call reports through an error
        // code); the lock is released as the stack unwinds.
        std::error_code ec;
        if (!work.empty()) fs::remove_all(work, ec);
        error = "couldn't unpack " + path + ": not enough memory";
        return false;
    }
}
