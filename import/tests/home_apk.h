// Synthetic HSL home APKs for the loader tests and the load benchmark: a zip holding
// "assets/scene.zip" (asset manifest, shell configuration, HSTF documents, mesh records) and,
// when a package name is given, a compiled AndroidManifest.xml.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "import/tests/axml_writer.h"
#include "import/tests/home_records.h"
#include "package/zip_io.h"

namespace homeapk {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPackage = 7;
constexpr uint32_t kMeshTarget = 0x11;
constexpr uint32_t kDocTarget = 0x22;
constexpr uint64_t kFirstIngestion = 1ull << 32;

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes fileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A mesh record of one part: positions (3 a vertex) and 16-bit triangle indices.
inline Bytes meshRecord(const std::vector<float>& positions, const std::vector<uint32_t>& indices) {
    Bytes v(positions.size() * sizeof(float));
    std::memcpy(v.data(), positions.data(), v.size());
    return homerec::mesh({{v, uint32_t(positions.size() / 3), {}, homerec::indices16(indices)}});
}

inline Bytes triangle() { return meshRecord({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}); }

// An asset reference as HSTF texts write it.
inline std::string ref(uint64_t ingestion, uint32_t target) {
    return R"({"packageOrRemoteId":")" + std::to_string(kPackage) + R"(","ingestionId":")" +
           std::to_string(ingestion) + R"(","targetId":)" + std::to_string(target) + "}";
}

inline std::string component(const std::string& cls, const std::string& data) {
    return R"({"data":{"class":")" + cls + R"(","version":1,"data":)" + data + "}}";
}

inline std::string position(float x, float y, float z) {
    return component("horizon::platform_api::TransformPlatformComponent",
                     R"({"localPosition":{"x":)" + std::to_string(x) + R"(,"y":)" +
                         std::to_string(y) + R"(,"z":)" + std::to_string(z) + "}}");
}

inline std::string meshComponent(uint64_t ingestion) {
    return component("horizon::platform_api::MeshPlatformComponent",
                     R"({"mesh":)" + ref(ingestion, kMeshTarget) + "}");
}

inline std::string entity(const std::string& id, const std::string& name,
                          const std::vector<std::string>& components,
                          const std::string& extra = "") {
    std::string t = R"({"id":")" + id + R"(","name":")" + name + R"(","components":[)";
    for (size_t i = 0; i < components.size(); ++i) t += (i ? "," : "") + components[i];
    return t + "]" + extra + "}";
}

// A template placement: an entity whose "type" names another document.
inline std::string placement(const std::string& id, const std::string& name, uint64_t docIngestion,
                             const std::vector<std::string>& components,
                             const std::string& deltas = "") {
    std::string extra = R"(,"type":)" + ref(docIngestion, kDocTarget);
    if (!deltas.empty()) extra += R"(,"deltas":)" + deltas;
    return entity(id, name, components, extra);
}

inline std::string document(const std::vector<std::string>& entities,
                            const std::string& relationships = "") {
    std::string t = R"({"entities":[)";
    for (size_t i = 0; i < entities.size(); ++i) t += (i ? "," : "") + entities[i];
    t += "]";
    if (!relationships.empty()) t += R"(,"relationships":)" + relationships;
    return t + "}";
}

// A home under construction: assets registered in its manifest and stored under "content/".
struct Home {
    std::vector<homerec::ManifestEntry> entries;
    std::vector<std::pair<std::string, Bytes>> members;  // scene archive members, in order
    uint64_t next = kFirstIngestion;
    uint64_t top = 0;  // ingestion id of the document the shell configuration names
    zipio::Level level = zipio::Level::Store;

    uint64_t add(const std::string& path, Bytes data, uint32_t target) {
        const uint64_t ing = next++;
        entries.push_back({kPackage, ing, target, path});
        members.emplace_back("content/" + path, std::move(data));
        return ing;
    }
    uint64_t mesh(const std::string& path, Bytes data = triangle()) {
        return add(path, std::move(data), kMeshTarget);
    }
    // A document; a bare file name goes under "scenes/" (manifest paths always hold a folder).
    uint64_t doc(const std::string& path, const std::string& text) {
        return add(path.find('/') == std::string::npos ? "scenes/" + path : path, bytesOf(text),
                   kDocTarget);
    }
    // A member of the archive that the manifest does not list.
    void raw(const std::string& name, Bytes data) { members.emplace_back(name, std::move(data)); }

    std::string shellConfig() const {
        return R"({"firstWorldAssetId":)" + ref(top, kDocTarget) + "}";
    }
    // The scene archive: manifest and shell configuration first, then the members.
    Bytes sceneZip(const std::filesystem::path& scratch, bool withManifest = true,
                   bool withShell = true) const {
        std::string err;
        zipio::Writer w;
        if (!zipio::create(w, scratch.string(), err)) return {};
        // The writer reads the bytes when it finishes: they must live until then.
        const Bytes manifestBytes = homerec::manifest(entries);
        const Bytes shellBytes = bytesOf(shellConfig());
        auto put = [&](const std::string& name, const Bytes& b) {
            zipio::addMemory(w, name, b.data(), b.size(), level, err);
        };
        if (withManifest) put("content/assets.manifest", manifestBytes);
        if (withShell) put("content/configs/shellconfig.jsonc", shellBytes);
        for (const auto& [name, data] : members) put(name, data);
        if (!zipio::finish(w, err)) return {};
        Bytes out = fileBytes(scratch);
        std::filesystem::remove(scratch);
        return out;
    }
};

// Writes an APK at `path` holding `sceneZip` as "assets/scene.zip" and, when `package` is not
// empty, a manifest naming it.
inline bool writeApk(const std::filesystem::path& path, const Bytes& sceneZip,
                     const std::string& package = "", const std::string& version = "1.0") {
    std::string err;
    zipio::Writer w;
    if (!zipio::create(w, path.string(), err)) return false;
    const Bytes m = package.empty() ? Bytes() : axml::build(axml::manifest(package, version));
    if (!package.empty()) {
        if (!zipio::addMemory(w, "AndroidManifest.xml", m.data(), m.size(), zipio::Level::Store,
                              err))
            return false;
    }
    if (!zipio::addMemory(w, "assets/scene.zip", sceneZip.data(), sceneZip.size(),
                          zipio::Level::Store, err))
        return false;
    return zipio::finish(w, err);
}

}  // namespace homeapk
