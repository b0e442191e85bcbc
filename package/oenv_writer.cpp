#include "package/oenv_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>

#include "core/replace_file.h"
#include "package/zip_io.h"

namespace {

const char* const kManifestName = "oenv.json";

// A name holding a control byte does not survive the manifest: the JSON reader keeps the
// writer's \u00XX escape as written, so readers would look for another name.
bool hasControl(const std::string& name) {
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20) return true;
    return false;
}

// The first member or source file name of `m` that holds a control byte, or null.
const std::string* badPath(const OenvManifest& m) {
    for (const OenvSource& s : m.sources)
        if (hasControl(s.file)) return &s.file;
    for (const std::string& f : m.models)
        if (hasControl(f)) return &f;
    for (const std::string* f : {&m.edits, &m.thumbnail, &m.scene, &m.world})
        if (hasControl(*f)) return f;
    return nullptr;
}

// The archives members are copied from, each opened once and kept open until the package
// is finished (the writer reads them while it finishes).
struct CopySources {
    std::map<std::string, std::unique_ptr<zipio::Reader>> open;

    zipio::Reader* get(const std::string& path) {
        std::unique_ptr<zipio::Reader>& r = open[path];
        if (!r) {
            auto fresh = std::make_unique<zipio::Reader>();
            std::string err;
            if (!zipio::openFile(*fresh, path, err)) return nullptr;
            r = std::move(fresh);
        }
        return r.get();
    }
};

// Adds member `mem`, a copy of the entry of its name in its `copyFrom` archive.
bool addCopy(zipio::Writer& w, const OenvMember& mem, CopySources& sources, std::string& msg) {
    msg = "couldn't add " + zipio::printable(mem.name);
    if (!oenv_detail::safeMember(mem.name)) return false;
    zipio::Reader* from = sources.get(mem.copyFrom);
    uint64_t index = 0;
    std::string err;
    if (!from || !zipio::locate(*from, mem.name, index, zipio::Case::Exact)) return false;
    if (!zipio::addRawCopy(w, *from, index, err)) {
        msg += ": " + err;
        return false;
    }
    msg.clear();
    return true;
}

// Adds one member; on failure returns false with `msg` set.
bool addMember(zipio::Writer& w, const OenvMember& mem, CopySources& sources, std::string& msg,
               const OenvProgress& progress) {
    std::string err;
    if (hasControl(mem.name)) {
        msg = "couldn't add " + zipio::printable(mem.name);
        return false;
    }
    if (!mem.copyFrom.empty()) return addCopy(w, mem, sources, msg);
    if (mem.lzma) {
        const std::string entry = mem.name + ".lz";
        if (!oenv_detail::safeMember(entry)) {
            msg = "couldn't add " + mem.name;
            return false;
        }
        std::vector<uint8_t> stream;
        std::string why;
        if (!oenvLzmaCompress(mem.data.data(), mem.data.size(), stream, why, mem.packing,
                              progress)) {
            msg = "couldn't pack " + mem.name + (why.empty() ? "" : ": " + why);
            return false;
        }
        // Data that packs better than the decoder lets a stream claim (long constant runs)
        // goes in deflated under its plain name instead, which extraction gives back as the
        // same file.
        if (mem.data.size() > oenv_lzma_detail::unpackLimit(stream.size())) {
            if (!oenv_detail::safeMember(mem.name) ||
                !zipio::addMemory(w, mem.name, mem.data.data(), mem.data.size(),
                                  zipio::Level::Default, err)) {
                msg = "couldn't pack " + mem.name;
                return false;
            }
            return true;
        }
        if (!zipio::addBytes(w, entry, std::move(stream), zipio::Level::Store, err)) {
            msg = "couldn't pack " + mem.name;
            return false;
        }
        return true;
    }
    if (!oenv_detail::safeMember(mem.name)) {
        msg = "couldn't add " + mem.name;
        return false;
    }
    const zipio::Level level = mem.store  ? zipio::Level::Store
                               : mem.fast ? zipio::Level::Fast
                                          : zipio::Level::Default;
    const bool ok = mem.file.empty() ? zipio::addMemory(w, mem.name, mem.data.data(),
                                                        mem.data.size(), level, err)
                                     : zipio::addFile(w, mem.name, mem.file, level, err);
    if (!ok) msg = "couldn't add " + (mem.file.empty() ? mem.name : mem.file);
    return ok;
}

}  // namespace

bool oenvWrite(const std::string& path, const OenvManifest& m,
               const std::vector<OenvMember>& members, std::string& error,
               const OenvProgress& progress) {
    if (const std::string* bad = badPath(m)) {
        error = "couldn't add " + zipio::printable(*bad);
        return false;
    }
    for (const OenvMember& mem : members)
        if (hasControl(mem.name)) {
            error = "couldn't add " + zipio::printable(mem.name);
            return false;
        }
    std::string part;
    std::string msg;
    std::string finishError;
    try {
        CopySources sources;  // declared before the writer: they outlive its finish
        zipio::Writer w;
        std::string err;
        const int fd = replacefile::createPart(path, replacefile::PartName::Shared, part, err);
        if (fd < 0 || !zipio::createOn(w, fd, part, err)) {
            if (fd >= 0) std::remove(part.c_str());
            error = "can't write " + path + ": " + replacefile::partFailureReason(part, err);
            return false;
        }
        const std::string manifest = oenv_detail::manifestJson(m);
        bool ok = zipio::addMemory(w, kManifestName, manifest.data(), manifest.size(),
                                   zipio::Level::Default, err);
        for (size_t i = 0; ok && i < members.size(); ++i)
            ok = addMember(w, members[i], sources, msg, progress);
        if (ok && !zipio::finish(w, finishError)) ok = false;
        // One rename publishes the package; when it fails the old package stays.
        if (ok) return replacefile::publishPart(part, path, error);
    } catch (const std::exception&) {
        // Out of memory on the way: reported below as an unfinished package.
    }
    if (!part.empty()) std::remove(part.c_str());
    error = !msg.empty()           ? msg
            : finishError.empty() ? "couldn't finish " + path
                                  : "couldn't finish " + path + ": " + finishError;
    return false;
}

bool oenvRewriteManifest(const std::string& path, const OenvManifest& m, std::string& error) {
    if (const std::string* bad = badPath(m)) {
        error = "couldn't add " + zipio::printable(*bad);
        return false;
    }
    std::string part;
    std::string msg;
    try {
        zipio::Reader old;
        std::string err;
        if (!zipio::openFile(old, path, err)) {
            error = "can't read " + path;
            return false;
        }
        zipio::Writer w;
        const int fd = replacefile::createPart(path, replacefile::PartName::Shared, part, err);
        if (fd < 0 || !zipio::createOn(w, fd, part, err)) {
            if (fd >= 0) std::remove(part.c_str());
            error = "can't write " + path + ".part: " + replacefile::partFailureReason(part, err);
            return false;
        }
        const std::string manifest = oenv_detail::manifestJson(m);
        bool ok = zipio::addMemory(w, kManifestName, manifest.data(), manifest.size(),
                                   zipio::Level::Default, err);
        const uint64_t n = zipio::entryCount(old);
        for (uint64_t i = 0; ok && i < n; ++i) {
            zipio::Entry e;
            if (!zipio::entryAt(old, i, e)) {
                msg = "couldn't copy entry " + std::to_string(i);
                ok = false;
            } else if (e.name != kManifestName && !zipio::addRawCopy(w, old, i, err)) {
                msg = "couldn't copy " + e.name;
                ok = false;
            }
        }
        if (ok) ok = zipio::finish(w, err);
        zipio::discard(w);
        zipio::close(old);
        if (ok) return replacefile::publishPart(part, path, error);
    } catch (const std::exception&) {
        // Reported below.
    }
    if (!part.empty()) std::remove(part.c_str());
    error = msg.empty() ? "couldn't finish " + part : msg;
    return false;
}
