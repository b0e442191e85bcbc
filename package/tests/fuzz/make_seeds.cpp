// Writes the seed inputs of the package fuzz targets with the project's own writers:
//   package_fuzz_seeds DIR   (DIR gets one folder per target: manifest, lzma, extract, zip,
//                             scenezip, bundle)
// The committed seeds under package/tests/fuzz/seeds/ were made with it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "package/oenv_bundle.h"
#include "package/oenv_lzma.h"
#include "package/oenv_manifest.h"
#include "package/oenv_writer.h"
#include "package/zip_io.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Ends the process with status 1, so callers need no failure path of their own; temporary files
// already in DIR stay there.
void fail(const std::string& what) {
    std::fprintf(stderr, "package_fuzz_seeds: %s\n", what.c_str());
    std::exit(1);
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The same size and seed give the same bytes on each run. Of every three 64-byte blocks the first
// is noise and the next two repeat the text: bytes 0 to 63 are noise, 64 to 191 text, and 192
// starts noise again.
Bytes sample(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after few steps.
        b[i] = (i / 64) % 3 == 0 ? uint8_t(x >> 24) : uint8_t("orvel home "[(i + seed) % 11]);
    }
    return b;
}

void put(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    if (!out) fail("can't write " + p.string());
}

Bytes get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) fail("can't read " + p.string());
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes olz2(const Bytes& in) {
    Bytes out;
    std::string err;
    if (!oenvLzmaCompress(in.data(), in.size(), out, err, OenvPacking::Default, {})) fail(err);
    return out;
}

struct Member {
    std::string name;
    Bytes data;
    zipio::Level level;
};

// Builds the archive in a file at `scratch` and returns its bytes. The file is gone again on
// return, so one path serves call after call.
Bytes zipOf(const fs::path& scratch, const std::vector<Member>& members) {
    zipio::Writer w;
    std::string err;
    if (!zipio::create(w, scratch.string(), err)) fail(err);
    for (const Member& m : members)
        if (!zipio::addMemory(w, m.name, m.data.data(), m.data.size(), m.level, err)) fail(err);
    // The file is read back only after finish succeeds; `members` outlives that call, so the
    // pointers given to addMemory stay valid through it.
    if (!zipio::finish(w, err)) fail(err);
    Bytes b = get(scratch);
    fs::remove(scratch);
    return b;
}

// The paths set here must match the member names main packs into a.oenv. The quotes in the name
// need escaping in the JSON.
OenvManifest sampleManifest() {
    OenvManifest m;
    m.name = "Seed \"room\"";
    m.sources.push_back({"homes/room.apk", "base", "hsl", "com.example.room", "1.2"});
    m.models.push_back("models/chair.glb");
    m.edits = "edits.txt";
    m.thumbnail = "thumb.png";
    m.scene = "scene.bin";
    m.world = "world.json";
    m.settings.resolution = 1.25f;
    m.settings.msaa = 2;
    m.settings.frameRate = 1;
    m.settings.tuned = "seed";
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: package_fuzz_seeds DIR");
    const fs::path root(argv[1]);
    // put makes no folders, so they must exist first. Existing ones are accepted, which lets the
    // tool run again over the same DIR.
    for (const char* t : {"manifest", "lzma", "extract", "zip", "scenezip", "bundle"}) fs::create_directories(root / t);
    const fs::path scratch = root / "scratch.zip";

    // Manifests: a full one, a bare one, and one with a name that is not a safe member.
    const OenvManifest full = sampleManifest();
    put(root / "manifest/full.json", text(oenv_detail::manifestJson(full)));
    OenvManifest bare;
    bare.models.push_back("m.obj");
    put(root / "manifest/bare.json", text(oenv_detail::manifestJson(bare)));
    // Written out by hand: the first file climbs with "..", and the second, once C++ and JSON
    // escapes are undone, is a\b.apk with one backslash. msaa 3 and anisotropy 9 are values that
    // inRange in world_settings_fuzz.cpp rejects, while foveation 2.5 is within its range of 1 to
    // 3.
    put(root / "manifest/unsafe.json",
        text("{\"format\":\"oenv\",\"sources\":[{\"file\":\"../x.apk\"},{\"file\":\"a\\\\b.apk\"}],"
             "\"scene\":\"s.bin\",\"settings\":{\"msaa\":3,\"foveation\":2.5,\"anisotropy\":9}}"));

    // LZMA streams: one chunk, two chunks, no chunk, and the older OLZ1 form of one chunk.
    const Bytes small = olz2(sample(3000, 1));
    put(root / "lzma/one.olz2", small);
    const Bytes other = olz2(sample(700, 2));
    // The header is four letters and a chunk count, low byte first, which must equal the chunks
    // appended. Skipping 8 bytes drops each source stream's own header, so the joined stream
    // stands for 3000 + 700 = 3700 bytes.
    Bytes two = {'O', 'L', 'Z', '2', 2, 0, 0, 0};
    two.insert(two.end(), small.begin() + 8, small.end());
    two.insert(two.end(), other.begin() + 8, other.end());
    put(root / "lzma/two.olz2", two);
    put(root / "lzma/empty.olz2", Bytes{'O', 'L', 'Z', '2', 0, 0, 0, 0});
    Bytes one = {'O', 'L', 'Z', '1'};
    // An OLZ2 chunk is 5 bytes of props, 8 of unpacked size, 8 of packed size, then data; in
    // `small` these start at 8, 13, 21 and 29. OLZ1 carries no packed size, so bytes 21 to 28 are
    // left out. This relies on `small` holding a single chunk.
    one.insert(one.end(), small.begin() + 8, small.begin() + 8 + 5 + 8);  // props, unpacked size
    one.insert(one.end(), small.begin() + 29, small.end());               // the data
    put(root / "lzma/one.olz1", one);

    // Packages: LZMA, stored and deflated members.
    OenvManifest pm = full;
    pm.thumbnail = "thumb.png";
    std::vector<OenvMember> members;
    members.push_back({"homes/room.apk", "", sample(1500, 3), 1, 0, 0, OenvPacking::Default});
    members.push_back({"models/chair.glb", "", sample(2500, 4), 0, 0, 1, OenvPacking::Default});
    members.push_back({"edits.txt", "", text("move chair 1 0 0\n"), 0, 1, 0, OenvPacking::Default});
    members.push_back({"thumb.png", "", sample(300, 5), 1, 0, 0, OenvPacking::Default});
    members.push_back({"scene.bin", "", sample(4000, 6), 0, 0, 1, OenvPacking::Default});
    members.push_back({"world.json", "", text("{\"nodes\":[]}\n"), 0, 0, 0, OenvPacking::Default});
    std::string err;
    const fs::path pkgA = root / "a.oenv", pkgB = root / "b.oenv";
    if (!oenvWrite(pkgA.string(), pm, members, err, {})) fail(err);
    OenvManifest small2;
    small2.name = "small";
    small2.scene = "scene.bin";
    if (!oenvWrite(pkgB.string(), small2, {{"scene.bin", "", sample(800, 7), 0, 0, 1, OenvPacking::Default}}, err, {}))
        fail(err);
    // The package files stay on disk after this, because oenvBundleWrite below takes their paths.
    put(root / "extract/full.oenv", get(pkgA));
    put(root / "extract/small.oenv", get(pkgB));

    // APK-like zips holding assets/scene.zip stored and deflated.
    const Bytes scene = zipOf(scratch, {{"scene.json", text("{\"objects\":[]}"), zipio::Level::Default},
                                      {"mesh.bin", sample(2000, 8), zipio::Level::Store}});
    const Bytes apkStored = zipOf(scratch, {{"AndroidManifest.xml", sample(200, 9), zipio::Level::Default},
                                          {"assets/scene.zip", scene, zipio::Level::Store}});
    const Bytes apkDeflated = zipOf(scratch, {{"assets/scene.zip", scene, zipio::Level::Default},
                                            {"res/icon.png", sample(300, 10), zipio::Level::Store}});
    put(root / "scenezip/stored.apk", apkStored);
    put(root / "scenezip/deflated.apk", apkDeflated);
    put(root / "zip/stored.apk", apkStored);
    put(root / "zip/deflated.apk", apkDeflated);
    put(root / "zip/package.oenv", get(pkgB));
    // Even without members a file must be left at `scratch`, since get ends the run when it can't
    // open one.
    put(root / "zip/empty.zip", zipOf(scratch, {}));

    // Bundles of the packages.
    const fs::path bundle = root / "x.obundle";
    if (!oenvBundleWrite(bundle.string(), {pkgB.string()}, "one", err, {})) fail(err);
    put(root / "bundle/one.obundle", get(bundle));
    // Writes to the same path as the first bundle, so that one's bytes must be saved before this
    // call.
    if (!oenvBundleWrite(bundle.string(), {pkgA.string(), pkgB.string()}, "two", err, {})) fail(err);
    put(root / "bundle/two.obundle", get(bundle));
    put(root / "zip/two.obundle", get(bundle));
    fs::remove(bundle);
    fs::remove(pkgA);
    fs::remove(pkgB);
    return 0;
}
