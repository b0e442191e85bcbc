// The FBX and OBJ reading of the model reader program, through assimp. FBX scenes are brought
// to right-handed, +Y up, metres from their own axes and unit; OBJ files are taken as they are.
#include "gltf/reader/fbx_obj_read.h"
#include "gltf/reader/fbx_slots.h"

#include <assimp/DefaultIOSystem.h>
#include <assimp/IOStream.hpp>
#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <new>

#include "core/gcc_string_warning.h"
#include "gltf/gltf_reader.h"
#include "gltf/model_import.h"

namespace modelreader {

using namespace modelimport;

namespace {

namespace fs = std::filesystem;

constexpr float kOpaqueOpacity = 0.999f;
constexpr float kCentimetresPerMetre = 100.0f;
const char* const kAssimpDefaultMaterial = "DefaultMaterial";

// Opens only the model file and files inside its folder: the names an OBJ's material library
// or any other reference gives are outside input.
class ConfinedIO : public Assimp::DefaultIOSystem {
public:
    ConfinedIO(const std::string& model)
        : model_(normal(model)), folder_(model_.parent_path()) {}

    bool Exists(const char* file) const override { return allowed(file) && DefaultIOSystem::Exists(file); }
    Assimp::IOStream* Open(const char* file, const char* mode) override {
        if (!allowed(file) || std::strchr(mode, 'w') || std::strchr(mode, 'a')) return nullptr;
        Assimp::IOStream* s = DefaultIOSystem::Open(file, mode);
        if (s && normal(file) != model_) opened.push_back(file);
        return s;
    }
    std::vector<std::string> opened;  // the files besides the model that the reader opened

private:
    static fs::path normal(const std::string& p) {
        std::error_code ec;
        fs::path a = fs::absolute(fs::path(p), ec);
        return (ec ? fs::path(p) : a).lexically_normal();
    }
    bool allowed(const char* file) const {
        if (!file) return false;
        const fs::path p = normal(file);
        if (p == model_) return true;
        const fs::path rel = p.lexically_relative(folder_);
        return !rel.empty() && *rel.begin() != ".." && rel.is_relative();
    }
    fs::path model_;
    fs::path folder_;
};

struct Space {
    bool convert = false;  // FBX: axes and unit applied; OBJ: taken as it is
    float scale = 1.0f;
    float axes[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major: rows are the target x, y, z
};

int32_t metaInt(const aiScene* s, const char* key, int32_t fallback) {
    int32_t v = fallback;
    if (s->mMetaData && s->mMetaData->Get(key, v)) return v;
    return fallback;
}

float metaUnit(const aiScene* s) {
    if (!s->mMetaData) return 1.0f;
    float f = 0;
    if (s->mMetaData->Get("UnitScaleFactor", f)) return f;
    double d = 0;
    if (s->mMetaData->Get("UnitScaleFactor", d)) return float(d);
    return 1.0f;
}

Space fbxSpace(const aiScene* s) {
    Space sp;
    sp.convert = true;
    const float unit = metaUnit(s);
    sp.scale = unit > 0 && std::isfinite(unit) ? unit / kCentimetresPerMetre : 1.0f / kCentimetresPerMetre;
    const int32_t axis[3] = {metaInt(s, "CoordAxis", 0), metaInt(s, "UpAxis", 1), metaInt(s, "FrontAxis", 2)};
    const int32_t sign[3] = {metaInt(s, "CoordAxisSign", 1), metaInt(s, "UpAxisSign", 1),
                             metaInt(s, "FrontAxisSign", 1)};
    bool valid = true;
    for (int r = 0; r < 3; ++r) valid = valid && axis[r] >= 0 && axis[r] <= 2;
    if (valid && axis[0] != axis[1] && axis[1] != axis[2] && axis[0] != axis[2]) {
        std::fill(sp.axes, sp.axes + 9, 0.0f);
        for (int r = 0; r < 3; ++r) sp.axes[r * 3 + axis[r]] = sign[r] < 0 ? -1.0f : 1.0f;
    }
    return sp;
}

// The node's placement from its world matrix; FBX: the axes applied and the translation in
// metres (placement = axes * world with the translation scaled).
aiMatrix4x4 placementMatrix(const aiMatrix4x4& world, const Space& sp) {
    aiMatrix4x4 w = world;
    if (sp.convert) {
        w.a4 *= sp.scale;
        w.b4 *= sp.scale;
        w.c4 *= sp.scale;
        aiMatrix4x4 r;
        r.a1 = sp.axes[0], r.a2 = sp.axes[1], r.a3 = sp.axes[2];
        r.b1 = sp.axes[3], r.b2 = sp.axes[4], r.b3 = sp.axes[5];
        r.c1 = sp.axes[6], r.c2 = sp.axes[7], r.c3 = sp.axes[8];
        w = r * w;
    }
    return w;
}


// The names of the materials that set a diffuse colour ("Kd") in the OBJ material libraries
// the reader opened: assimp gives every other material a grey of its own, which the colour
// rule reads as no colour (white).
std::set<std::string> objMaterialsWithKd(const std::vector<std::string>& opened) {
    std::set<std::string> out;
    for (const std::string& file : opened) {
        if (lowerExtension(file) != ".mtl") continue;
        const std::vector<uint8_t> bytes = readFile(file);
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::string current;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(at, end - at);
            at = end + 1;
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
            if (line.rfind("newmtl", 0) == 0 && line.size() > 6 && (line[6] == ' ' || line[6] == '\t')) {
                line.remove_prefix(7);
                while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
                current = std::string(line);
            } else if (line.size() > 2 && line[0] == 'K' && line[1] == 'd' && (line[2] == ' ' || line[2] == '\t')) {
                out.insert(current);
            }
        }
    }
    return out;
}

struct FbxObjImport {
    const aiScene* scene;
    bool isObj;
    std::set<std::string> objKd;  // OBJ: the materials that set Kd
    std::map<std::string, std::vector<std::string>> fbxSlots;  // FBX: each model's material slots
    std::string folder;
    std::vector<std::string>& sideFiles;
    std::map<std::string, Image> images;  // by the material's texture path: each decoded once
};

// The last element of a path, both separators counted.
std::string lastElement(const std::string& p) {
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

const Image& lookupImage(FbxObjImport& im, const std::string& texPath) {
    auto found = im.images.find(texPath);
    if (found != im.images.end()) return found->second;
    Image& img = im.images[texPath];
    if (const aiTexture* t = im.scene->GetEmbeddedTexture(texPath.c_str())) {
        // Embedded content alone: no file is tried, no side file.
        if (t->mHeight == 0) {
            decode(reinterpret_cast<const uint8_t*>(t->pcData), t->mWidth, img);
        } else if (t->mWidth <= uint32_t(kMaxImageSide) && t->mHeight <= uint32_t(kMaxImageSide)) {
            const size_t n = size_t(t->mWidth) * t->mHeight;
            img.pixels.resize(n * 4);
            for (size_t i = 0; i < n; ++i) {
                const aiTexel& x = t->pcData[i];
                uint8_t* o = &img.pixels[i * 4];
                o[0] = x.r, o[1] = x.g, o[2] = x.b, o[3] = x.a;
                if (x.a < 250) img.hasAlpha = 1;
            }
            img.width = int32_t(t->mWidth);
            img.height = int32_t(t->mHeight);
        }
        return img;
    }
    std::string rel = texPath;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // Paths from the model are outside input: a relative path inside the model's folder, then
    // the file name beside the model; an absolute path is never read as given.
    std::vector<std::string> candidates;
    if (gltfread::staysInside(rel)) candidates.push_back(joinPath(im.folder, fs::path(rel).lexically_normal().string()));
    const std::string name = lastElement(rel);
    if (!name.empty() && name != "." && name != "..") candidates.push_back(joinPath(im.folder, name));
    for (const std::string& c : candidates) {
        const std::vector<uint8_t> bytes = readFile(c);
        if (!bytes.empty() && decode(bytes.data(), bytes.size(), img)) {
            im.sideFiles.push_back(c);
            break;
        }
    }
    return img;
}

bool textureOf(const aiMaterial* m, std::string& out) {
    aiString p;
    if (m->GetTexture(aiTextureType_BASE_COLOR, 0, &p) == AI_SUCCESS && p.length) {
        out = p.C_Str();
        return true;
    }
    if (m->GetTexture(aiTextureType_DIFFUSE, 0, &p) == AI_SUCCESS && p.length) {
        out = p.C_Str();
        return true;
    }
    return false;
}

void applyMaterial(FbxObjImport& im, const aiMaterial* m, MeshData& md) {
    float color[4] = {1, 1, 1, 1};
    const Image* img = nullptr;
    bool textured = false;
    if (m) {
        aiString name;
        m->Get(AI_MATKEY_NAME, name);
        const bool defaultMaterial = std::strcmp(name.C_Str(), kAssimpDefaultMaterial) == 0;
        aiColor4D c;
        const bool hasDiffuse = !im.isObj || im.objKd.count(name.C_Str()) > 0;
        if (!defaultMaterial && hasDiffuse &&
            (m->Get(AI_MATKEY_BASE_COLOR, c) == AI_SUCCESS || m->Get(AI_MATKEY_COLOR_DIFFUSE, c) == AI_SUCCESS))
            color[0] = c.r, color[1] = c.g, color[2] = c.b;
        std::string tex;
        if (textureOf(m, tex)) {
            textured = true;
            img = &lookupImage(im, tex);
        }
        float alpha = 1.0f;
        bool opacityTexture = false;
        if (im.isObj) {
            float d = 1.0f;
            if (m->Get(AI_MATKEY_OPACITY, d) == AI_SUCCESS) alpha = d;
            opacityTexture = m->GetTextureCount(aiTextureType_OPACITY) > 0;
        }
        color[3] = alpha;
        if (alpha < kOpaqueOpacity || opacityTexture) md.blend = 1;
        else if (textured && img) md.cutout = img->hasAlpha;
    }
    // An image of more than one texel carries the colour.
    if (img && !img->pixels.empty() && img->width * img->height > 1) color[0] = color[1] = color[2] = 1.0f;
    setBaseColor(md, img, color);
    md.alphaCutoff = 0.5f;
}

// Appends the triangles of one assimp mesh, one vertex per corner.
void appendCorners(const aiMesh* mesh, const Space& sp, MeshData& md) {
    const bool uvs = mesh->HasTextureCoords(0);
    const bool colors = mesh->HasVertexColors(0);
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
        const aiFace& face = mesh->mFaces[f];
        if (face.mNumIndices != 3) continue;  // points and lines
        for (unsigned k = 0; k < 3; ++k) {
            const unsigned v = face.mIndices[k];
            if (v >= mesh->mNumVertices) continue;
            const aiVector3D& p = mesh->mVertices[v];
            md.positions.insert(md.positions.end(), {p.x * sp.scale, p.y * sp.scale, p.z * sp.scale});
            if (uvs) {
                const aiVector3D& t = mesh->mTextureCoords[0][v];
                md.uv0.insert(md.uv0.end(), {t.x, 1.0f - t.y});
            } else {
                md.uv0.insert(md.uv0.end(), {0.0f, 0.0f});
            }
            if (colors) {
                const aiColor4D& c = mesh->mColors[0][v];
                md.colors.insert(md.colors.end(), {unitToByte(c.r), unitToByte(c.g), unitToByte(c.b), unitToByte(c.a)});
            }
        }
    }
}

// One node on the level-by-level walk, with what it inherits from its ancestors.
struct Visit {
    const aiNode* node;
    aiMatrix4x4 world;     // the node's world matrix
    std::string sourceId;  // its named ancestors below the root
};

void addNode(FbxObjImport& im, const Visit& v, const Space& sp, std::vector<MeshData>& meshes) {
    const aiNode* node = v.node;
    // One part per material: a node's meshes that share a material merge, in first-use order.
    std::vector<std::pair<unsigned, std::vector<const aiMesh*>>> parts;
    for (unsigned i = 0; i < node->mNumMeshes; ++i) {
        if (node->mMeshes[i] >= im.scene->mNumMeshes) continue;
        const aiMesh* mesh = im.scene->mMeshes[node->mMeshes[i]];
        auto it = std::find_if(parts.begin(), parts.end(),
                               [&](const auto& p) { return p.first == mesh->mMaterialIndex; });
        if (it == parts.end()) parts.push_back({mesh->mMaterialIndex, {mesh}});
        else it->second.push_back(mesh);
    }
    float placement[16];
    const aiMatrix4x4 w = placementMatrix(v.world, sp);
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) placement[c * 4 + row] = w[row][c];
    const std::string& sourceId = v.sourceId;
    // Part indices count every material slot of the model, also those whose part has no faces
    // (assimp leaves them out): each part's slot by its material's name, in slot order.
    std::vector<size_t> index(parts.size());
    size_t slotCount = parts.size();
    for (size_t k = 0; k < parts.size(); ++k) index[k] = k;
    if (const auto found = im.fbxSlots.find(node->mName.C_Str()); found != im.fbxSlots.end()) {
        const std::vector<std::string>& slots = found->second;
        std::vector<uint8_t> taken(slots.size(), 0);
        std::vector<size_t> bySlot(parts.size());
        bool all = true;
        for (size_t k = 0; k < parts.size() && all; ++k) {
            aiString name;
            if (parts[k].first < im.scene->mNumMaterials) im.scene->mMaterials[parts[k].first]->Get(AI_MATKEY_NAME, name);
            size_t j = 0;
            while (j < slots.size() && (taken[j] || slots[j] != name.C_Str())) ++j;
            all = j < slots.size();
            if (all) taken[j] = 1, bySlot[k] = j;
        }
        if (all) index = bySlot, slotCount = slots.size();
    }
    for (size_t k = 0; k < parts.size(); ++k) {
        MeshData md;
        md.name = node->mName.C_Str();
        ORVEL_STRING_COPY_BEGIN
        if (slotCount >= 2) md.name += "_" + std::to_string(index[k]);
        ORVEL_STRING_COPY_END
        md.sourceId = sourceId;
        for (const aiMesh* mesh : parts[k].second) appendCorners(mesh, sp, md);
        const size_t corners = md.positions.size() / 3;
        if (corners == 0) continue;
        // Every mesh of a part has colours or none of it does: fill the gaps white.
        if (!md.colors.empty() && md.colors.size() != corners * 4) md.colors.clear();
        md.indices.resize(corners);
        for (size_t i = 0; i < corners; ++i) md.indices[i] = uint32_t(i);
        md.vertexCount = md.indexCount = uint32_t(corners);
        std::memcpy(md.placement, placement, sizeof placement);
        md.usePlacement = 1;
        const aiMaterial* mat = parts[k].first < im.scene->mNumMaterials ? im.scene->mMaterials[parts[k].first] : nullptr;
        applyMaterial(im, mat, md);
        meshes.push_back(std::move(md));
    }
}

}  // namespace

bool readFbxObj(const std::string& path, std::vector<MeshData>& meshes, std::vector<std::string>& sideFiles,
                std::string& error) {
    Assimp::Importer importer;
    auto* io = new ConfinedIO(path);  // owned by the importer
    importer.SetIOHandler(io);
    // Pivots kept would add helper nodes to names and sourceId.
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, false);
    const aiScene* scene = nullptr;
    try {
        scene = importer.ReadFile(path, aiProcess_Triangulate);
    } catch (...) {
        scene = nullptr;
    }
    if (!scene || !scene->mRootNode) {
        std::string why = importer.GetErrorString();
        std::replace(why.begin(), why.end(), '\n', ' ');
        error = "couldn't read " + path + ": " + why;
        return false;
    }
    sideFiles.push_back(path);
    const bool isObj = lowerExtension(path) == ".obj";
    const Space sp = isObj ? Space{} : fbxSpace(scene);
    const size_t before = meshes.size();
    try {
        FbxObjImport im{scene,
                        isObj,
                        isObj ? objMaterialsWithKd(io->opened) : std::set<std::string>{},
                        isObj ? std::map<std::string, std::vector<std::string>>{} : fbxMaterialSlots(readFile(path)),
                        folderOf(path),
                        sideFiles,
                        {}};
        // Level by level: each depth in turn, siblings in the file's order.
        std::deque<Visit> queue;
        queue.push_back({scene->mRootNode, scene->mRootNode->mTransformation, {}});
        while (!queue.empty()) {
            const Visit v = std::move(queue.front());
            queue.pop_front();
            addNode(im, v, sp, meshes);
            // The root's name is not part of any sourceId.
            std::string below = v.sourceId;
            if (v.node != scene->mRootNode && v.node->mName.length) {
                if (!below.empty()) below += '/';
                below += v.node->mName.C_Str();
            }
            for (unsigned i = 0; i < v.node->mNumChildren; ++i) {
                const aiNode* child = v.node->mChildren[i];
                if (child) queue.push_back({child, v.world * child->mTransformation, below});
            }
        }
    } catch (const std::bad_alloc&) {
        meshes.resize(before);
        error = "out of memory reading " + path;
        return false;
    }
    if (meshes.size() == before) {
        error = "no meshes in " + path;
        return false;
    }
    std::sort(sideFiles.begin(), sideFiles.end());
    sideFiles.erase(std::unique(sideFiles.begin(), sideFiles.end()), sideFiles.end());
    return true;
}

}  // namespace modelreader
