// Writes the seed inputs of the rig fuzz targets with the project's own writers:
// anim_fuzz_seeds DIR (DIR/acl_clip/, DIR/rig_skel/ and DIR/rig_clip/ get the files). The
// committed seeds under anim/tests/fuzz/seeds/ were made with it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "anim/tests/acl_motion.h"
#include "anim/tests/rig_blobs.h"

namespace fs = std::filesystem;

namespace {

// Opening an output stream creates no directories, so callers run create_directories first. A
// failed open leaves the stream in a failed state and turns the write into a no-op, so the one
// test after it covers the open as well. The process then ends with status 1.
void write(const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    if (!out) {
        std::fprintf(stderr, "anim_fuzz_seeds: cannot write %s\n", p.c_str());
        std::exit(1);
    }
}

// Synthetic motion at 30 samples a second, encoded with no parent array.
std::vector<uint8_t> clip(int joints, int samples) {
    const std::vector<float> s = acltest::motion(joints, samples);
    return hzAclEncode(s.data(), nullptr, joints, samples, 30, 1);
}

// Only q[0] and q[2] are set, so the other two rotation components keep the defaults of
// rigtest::Joint. The parent index is not checked here, which lets a seed name a joint that does
// not exist.
rigtest::Joint joint(const std::string& name, int16_t parent, float s = 1) {
    rigtest::Joint j;
    j.name = name;
    j.parent = parent;
    j.s = s;
    j.t[0] = 1, j.t[1] = -2, j.t[2] = 0.5f;
    j.q[0] = 0.9f, j.q[2] = 0.3f;
    return j;
}

void skeletonSeeds(const fs::path& dir) {
    using rigtest::skelCounted;
    using rigtest::skelOlder;
    fs::create_directories(dir);
    const std::vector<rigtest::Joint> three = {joint("root", -1), joint("joint_a", 0), joint("joint_b", 1)};
    write(dir / "counted.bin", skelCounted(three));
    write(dir / "counted_lekS.bin", skelCounted(three, -1, "lekS"));
    write(dir / "counted_count0.bin", skelCounted(three, 0));
    write(dir / "counted_one.bin", skelCounted({joint("root", -1)}));
    // The scales 0.00005, 20000 and 0 all lie outside the 0.0001 to 10000 that skeletonInput
    // demands of a skeleton it has read, and parent 7 names no joint in a list of three. The
    // replay test still expects this seed to be taken.
    write(dir / "counted_scales.bin", skelCounted({joint("r", -1, 0.00005f), joint("s", 0, 20000), joint("t", 7, 0)}));
    write(dir / "older.bin", skelOlder(three));
    std::vector<uint8_t> cut = skelOlder(three);
    // Drops the last four bytes. The replay test expects the shortened blob to be read all the
    // same.
    cut.resize(cut.size() - 4);
    write(dir / "older_cut.bin", cut);
    write(dir / "older_prefix.bin", skelOlder({joint("hip", -1), joint("joint_a", 0), joint("arm", 1)}));
}

// Every slot gets the same bit width and the same value on all three axes.
rigtest::OlderFrame frame(size_t t, uint8_t w, uint32_t v) {
    rigtest::OlderFrame f;
    f.widths.assign(t, w);
    f.x.assign(t, v);
    f.y.assign(t, v);
    f.z.assign(t, v);
    return f;
}

// mins and ranges hold three floats a slot, sized by `slots` and independent of the joint count
// stored from F.
rigtest::OlderClip olderClip(uint32_t F, size_t slots, std::vector<rigtest::OlderFrame> frames) {
    rigtest::OlderClip c;
    c.storedJoints = F;
    c.mins.assign(3 * slots, 0.1f);
    c.ranges.assign(3 * slots, 0.5f);
    c.frames = std::move(frames);
    c.lastTime = 40;
    return c;
}

void clipSeeds(const fs::path& dir) {
    fs::create_directories(dir);
    write(dir / "compressed.bin", clip(3, 12));
    write(dir / "older.bin", olderClip(4, 4, {frame(4, 8, 51), frame(4, 8, 200)}).build());
    rigtest::OlderFrame mixed;
    // Column i of the four lists describes one slot. Widths differ within the frame, so a slot's
    // bits cannot be found by multiplying its index by one width. 255 fills its 8 bits and 5 needs
    // all 3 of its own.
    mixed.widths = {8, 0, 40, 8, 3, 31};
    mixed.x = {255, 0, 0x3E800000u, 7, 5, 0xBF000000u};
    mixed.y = {0, 1, 0x3F000000u, 9, 2, 0x3E000000u};
    mixed.z = {1, 2, 0x3E000000u, 11, 1, 0};
    write(dir / "widths.bin", olderClip(6, 6, {mixed, mixed}).build());
    write(dir / "n10_f12.bin", olderClip(12, 12, {frame(12, 8, 17), frame(12, 8, 99)}).build());
    rigtest::OlderClip moved = olderClip(3, 3, {frame(3, 8, 255)});
    moved.blockAt = 400;
    moved.blockField = 400;
    write(dir / "moved_block.bin", moved.build());
    // The frame with `cut` set goes third of four, so whole frames stand both before and after it.
    rigtest::OlderFrame shortFrame = frame(4, 7, 100);
    shortFrame.cut = 1;
    write(dir / "skipped_frames.bin",
          olderClip(4, 4, {frame(4, 7, 127), frame(4, 0, 0), shortFrame, frame(4, 7, 0)}).build());
    rigtest::OlderClip ten = olderClip(2, 2, std::vector<rigtest::OlderFrame>(10, frame(2, 8, 1)));
    // Replaces the 40 that olderClip sets.
    ten.lastTime = 20;
    write(dir / "ten_frames.bin", ten.build());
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
    // More than 16 joints moves the tracks: 48 + 20 = 68 rounds up to offset 80, where the smaller
    // clips have theirs at 64.
    write(dir / "twenty_joints.bin", clip(20, 6));

    // The wrap policy: flag bit 30 of the tracks, hash renewed.
    std::vector<uint8_t> wrap = clip(2, 30);
    // The word at +16 of the container is the offset of the tracks, and the flag word lies 28
    // bytes into them. The hash covers that word, so the rehash has to follow the edit or the clip
    // would be refused.
    const size_t off = bytes::rd32(wrap.data() + 16);
    bytes::wr32(wrap.data() + off + 28, bytes::rd32(wrap.data() + off + 28) | 1u << 30);
    acltest::rehash(wrap, off);
    write(dir / "wrap.bin", wrap);

    // Bare tracks, which the target wraps in a container itself.
    const std::vector<uint8_t> c = clip(4, 10);
    const size_t at = bytes::rd32(c.data() + 16);
    // The tracks begin with their own size, so the slice runs from `at` for that many bytes and
    // leaves out both the container header and what follows the tracks.
    write(dir / "bare_tracks.bin",
          std::vector<uint8_t>(c.begin() + long(at), c.begin() + long(at + bytes::rd32(c.data() + at))));
    skeletonSeeds(fs::path(argv[1]) / "rig_skel");
    clipSeeds(fs::path(argv[1]) / "rig_clip");
    return 0;
}
