// Writes the seed inputs of the compressed rig clip fuzz target with the project's own
// writer: anim_fuzz_seeds DIR (DIR/acl_clip/ gets the files). The committed seeds under
// anim/tests/fuzz/seeds/ were made with it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "anim/tests/acl_motion.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    if (!out) {
        std::fprintf(stderr, "anim_fuzz_seeds: cannot write %s\n", p.c_str());
        std::exit(1);
    }
}

std::vector<uint8_t> clip(int joints, int samples) {
    const std::vector<float> s = acltest::motion(joints, samples);
    return hzAclEncode(s.data(), nullptr, joints, samples, 30, 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: anim_fuzz_seeds DIR\n");
        return 2;
    }
    const fs::path dir = fs::path(argv[1]) / "acl_clip";
    fs::create_directories(dir);
    write(dir / "one_joint_one_sample.bin", clip(1, 1));
    write(dir / "three_joints.bin", clip(3, 12));
    write(dir / "six_joints.bin", clip(6, 20));
    write(dir / "twenty_joints.bin", clip(20, 6));

    // The wrap policy: flag bit 30 of the tracks, hash renewed.
    std::vector<uint8_t> wrap = clip(2, 30);
    const size_t off = bytes::rd32(wrap.data() + 16);
    bytes::wr32(wrap.data() + off + 28, bytes::rd32(wrap.data() + off + 28) | 1u << 30);
    acltest::rehash(wrap, off);
    write(dir / "wrap.bin", wrap);

    // Bare tracks, which the target wraps in a container itself.
    const std::vector<uint8_t> c = clip(4, 10);
    const size_t at = bytes::rd32(c.data() + 16);
    write(dir / "bare_tracks.bin",
          std::vector<uint8_t>(c.begin() + long(at), c.begin() + long(at + bytes::rd32(c.data() + at))));
    return 0;
}
