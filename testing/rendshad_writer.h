// The writer of RENDSHAD shader containers for the tests: a container's forward passes, its
// stages and its reflection tables, as FlatBuffers (testing/fb_writer.h). Header only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/fb_writer.h"

namespace rendshadtest {

using fbw::off;

// One pass table: its name (field 0), a blend state (2), flags 4 and 5, and the stage
// indices (7 and 8, written only when the table has at least 9 fields).
struct Pass {
    std::string name;
    bool blend = true;
    bool f4 = true;
    bool f5 = false;
    int fields = 8;
    std::optional<uint32_t> vert = std::nullopt;  // field 7
    std::optional<uint32_t> frag = std::nullopt;  // field 8
};

inline fbw::Ref passTable(const Pass& p) {
    std::vector<fbw::Field> f(size_t(p.fields));
    f[0] = off(fbw::str(p.name));
    if (p.blend) f[2] = off(fbw::table({fbw::u32(1), fbw::u32(2)}));
    if (p.f4) f[4] = fbw::u32(1);
    if (p.f5) f[5] = fbw::u32(1);
    if (p.fields >= 9) {
        if (p.vert) f[7] = fbw::u16(*p.vert);
        if (p.frag) f[8] = fbw::u16(*p.frag);
    }
    return fbw::table(f);
}

// One stage table: a byte vector per code (SPIR-V or SMOL-V).
inline fbw::Ref stageTable(const std::vector<std::vector<uint8_t>>& codes) {
    std::vector<fbw::Field> f;
    for (const auto& c : codes) f.push_back(off(fbw::bytes(c)));
    return fbw::table(f);
}

// A whole container: the root table's name "surface" (0), passes (1), stages (3) and the
// reflection tables' fields.
struct Container {
    std::vector<Pass> passes;
    std::vector<fbw::Ref> stages;
    fbw::Ref blocks, images, inputs;  // root fields 5, 9, 11 (null: absent)

    std::vector<uint8_t> build() const {
        std::vector<fbw::Ref> p;
        for (const Pass& x : passes) p.push_back(passTable(x));
        std::vector<fbw::Field> root(12);
        root[0] = off(fbw::str("surface"));
        root[1] = off(fbw::vec(p));
        root[3] = off(fbw::vec(stages));
        if (blocks) root[5] = off(blocks);
        if (images) root[9] = off(images);
        if (inputs) root[11] = off(inputs);
        return fbw::build(fbw::table(root));
    }
};

}  // namespace rendshadtest
