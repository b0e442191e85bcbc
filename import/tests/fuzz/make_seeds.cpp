// Writes the seed inputs of the import fuzz targets with the tests' own writers:
//   import_fuzz_seeds DIR   (DIR gets one folder per target: apk_manifest, fsb5, lprb)
// The committed seeds under import/tests/fuzz/seeds/ were made with it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "import/tests/axml_writer.h"
#include "import/tests/fsb5_writer.h"
#include "import/tests/probe_writer.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

void write(const fs::path& p, const Bytes& b) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    if (!out) {
        std::fprintf(stderr, "import_fuzz_seeds: cannot write %s\n", p.c_str());
        std::exit(1);
    }
}

Bytes audioPacket(uint8_t first, size_t size) {
    Bytes p(size, 0x5A);
    p[0] = first;
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: import_fuzz_seeds DIR\n");
        return 2;
    }
    const fs::path dir = argv[1];

    write(dir / "apk_manifest" / "utf8.axml",
          axml::build(axml::manifest("com.meta.home", "1.2.3")));
    write(dir / "apk_manifest" / "utf16.axml",
          axml::build(axml::manifest("com.m\xc3\xbc.home", "40", false)));
    axml::Doc typed = axml::manifest("com.oculus.vista", "7");
    typed.strings.push_back("uses-sdk");
    typed.elements.insert(typed.elements.begin(), {6, {{1, 3}}});
    typed.elements.back().attrs.push_back({2, axml::kNone, axml::kTypeString, 4});
    write(dir / "apk_manifest" / "typed.axml", axml::build(typed));

    const uint32_t mono = 0x355295CAu, stereo = 0xA4F666FCu;
    fsbw::Bank one;
    one.samples = {fsbw::vorbis("Forest_Loop", mono, 48000 * 12,
                                {audioPacket(0, 20), audioPacket(2, 90), audioPacket(2, 60)}),
                   fsbw::vorbis("ui_click", mono, 4800, {audioPacket(0, 8)})};
    write(dir / "fsb5" / "one.fsb", fsbw::build(one));

    fsbw::Bank layered;
    layered.version = 0;
    fsbw::Sample s =
        fsbw::vorbis("Environment", stereo, 44100 * 30,
                     {audioPacket(2, 300), audioPacket(0, 12), audioPacket(2, 255)}, 2);
    s.rateIndex = fsbw::kRate44100;
    s.channelIndex = 1;
    s.chunks.push_back({fsbw::kChunkChannels, {2}});
    layered.samples = {s};
    Bytes two(40, 'F');
    const Bytes a = fsbw::build(layered), b = fsbw::build(one);
    two.insert(two.end(), a.begin(), a.end());
    two.insert(two.end(), 17, 0);
    two.insert(two.end(), b.begin(), b.end());
    write(dir / "fsb5" / "two_banks.bin", two);
    write(dir / "lprb" / "three.lprb", probew::probes({0.9f, 0.8f, 0.7f}));
    write(dir / "lprb" / "nine.lprb", probew::probes({1, 2, 3, 4, 5, 6, 7, 8, 9}, 200));
    return 0;
}
