// Writes the seed inputs of the walk grid fuzz target with the project's own writer:
//   walk_fuzz_seeds DIR   (DIR/walkgrid/ gets the texts)
// The committed seeds under walk/tests/fuzz/seeds/ were made with it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "walk/walk_grid.h"

namespace fs = std::filesystem;

namespace {

// Hand-filled spans go into grids whose contents depend only on the cell number, and main encodes
// each grid into its own file. With no randomness or clock involved, the same writer gives the
// same texts on every run.
WalkSpan span(float lo, float hi, uint8_t flags, uint8_t clearance, uint8_t extra) {
    WalkSpan s;
    s.lo = lo;
    s.hi = hi;
    s.flags = flags;
    s.clearance = clearance;
    s.extra = extra;
    return s;
}

WalkGrid grid(int w, int h) {
    WalkGrid g;
    const WalkParams p;
    static_assert(sizeof p == sizeof g.params);
    __builtin_memcpy(g.params, &p, sizeof p);
    g.width = w;
    g.height = h;
    g.originX = -1.5f;
    g.originZ = 2.25f;
    for (int c = 0; c < w * h; ++c) {
        // Taken before the cell's spans are pushed, so cell c owns spans cellStart[c] up to, not
        // including, cellStart[c + 1].
        g.cellStart.push_back(uint32_t(g.spans.size()));
        const float base = 0.05f * float(c % 7);
        // The two remainders mix the cases: cell 0 gets both spans, cell 9 only the upper one,
        // cell 4 none. The clearance wraps at 256, so cell 119 stores 357 - 256 = 101.
        if (c % 5 != 4) g.spans.push_back(span(base - 0.2f, base, 0x49, uint8_t(c * 3), 0));
        if (c % 3 == 0) g.spans.push_back(span(base + 2.0f, base + 2.3f, 0x03, 0, 3));
    }
    // Closes the last cell; a 0 x 0 grid still gets this one entry, 0.
    g.cellStart.push_back(uint32_t(g.spans.size()));
    g.area = 0.01 * double(w * h);
    return g;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: walk_fuzz_seeds DIR\n");
        return 2;
    }
    const fs::path dir = fs::path(argv[1]) / "walkgrid";
    fs::create_directories(dir);
    const struct {
        const char* name;
        WalkGrid g;
    } seeds[] = {{"empty.txt", grid(0, 0)}, {"one.txt", grid(1, 1)}, {"small.txt", grid(6, 4)},
                 {"wide.txt", grid(40, 3)}};
    for (const auto& s : seeds) {
        std::ofstream out(dir / s.name, std::ios::binary | std::ios::trunc);
        out << encodeWalkGrid(s.g);
        if (!out) {
            std::fprintf(stderr, "walk_fuzz_seeds: can't write %s\n", s.name);
            return 1;
        }
    }
    return 0;
}
