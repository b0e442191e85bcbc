/*
 * Extracts the vertex and fragment SPIR-V of a forward pass from a FlatBuffers shader package,
 * preferring the skinned pass, and restores names from the package's reflection. Small bounded
 * readers turn positions into tables, fields, vectors and strings, and the parsers above them
 * reach the buffer through those checks. parseForward recognises the pass and stage vectors by
 * their contents, whereas parseRendShadReflection reads fixed field numbers. extractStage decodes
 * or copies one stage into words. The caller's list grows by two stages or not at all.
 */
#include "shadertex/rendshad.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/bytes.h"
#include "shadertex/smolv.h"
#include "shadertex/spv_names.h"
#include "shadertex/spv_ops.h"

using spvop::kSpirvMagic;

namespace {

constexpr uint32_t kSmolvMagic = 0x534D4F4Cu;
// A stage's execution model is that of the first entry point starting before this word.
constexpr size_t kEntryPointWords = 60;

// Bounded FlatBuffers access over one buffer. Positions are 64-bit so that no sum of
// outside values can wrap.
struct Fb {
    const uint8_t* d;
    uint64_t n;

    // Subtracts instead of adding, so a huge `len` can't wrap past the test. The first comparison
    // keeps n - pos from going below zero.
    bool has(uint64_t pos, uint64_t len) const { return pos <= n && len <= n - pos; }
    bool u32(uint64_t pos, uint32_t& v) const { return bytes::read32(d, n, pos, v); }
    bool u16(uint64_t pos, uint16_t& v) const { return bytes::read16(d, n, pos, v); }
};

// A table whose vtable lies inside the buffer.
struct Table {
    uint64_t pos = 0;
    uint64_t vt = 0;
    uint16_t vtSize = 0;
    // A vtable starts with two 16-bit sizes, followed by one 16-bit entry per field. A vtSize of
    // 10 therefore means (10 - 4) / 2 = 3 fields.
    uint32_t fields() const { return vtSize >= 4 ? (vtSize - 4u) / 2u : 0u; }
};

bool readTable(const Fb& fb, uint64_t pos, Table& t) {
    uint32_t soff = 0;
    if (!fb.u32(pos, soff)) return false;
    // The stored offset is signed and subtracted from the table's position, so the vtable may lie
    // before or after the table.
    const int64_t vt = int64_t(pos) - int64_t(int32_t(soff));
    if (vt < 0) return false;
    uint16_t vtSize = 0;
    // Checking the whole vtable here means that every entry index below fields() lies inside the
    // buffer. `t` is assigned only after all checks pass.
    if (!fb.u16(uint64_t(vt), vtSize) || vtSize < 4 || !fb.has(uint64_t(vt), vtSize)) return false;
    t = {pos, uint64_t(vt), vtSize};
    return true;
}

// Position of field `i` of `t`; false when absent.
bool field(const Fb& fb, const Table& t, uint32_t i, uint64_t& pos) {
    // A field is absent in two ways: the vtable is too short to list it, or its entry is 0.
    // Callers treat both alike.
    if (i >= t.fields()) return false;
    uint16_t entry = 0;
    if (!fb.u16(t.vt + 4 + 2ull * i, entry) || entry == 0) return false;
    // The resulting position is not range-checked, so whoever reads from it has to use a checked
    // read.
    pos = t.pos + entry;
    return true;
}

// Target of the offset stored at `pos`.
bool deref(const Fb& fb, uint64_t pos, uint64_t& target) {
    uint32_t off = 0;
    if (!fb.u32(pos, off)) return false;
    // Offsets count from the place where they are stored, not from the start of the buffer: 12
    // stored at position 100 leads to 112.
    target = pos + off;
    return target < fb.n;
}

// Vector header: element count and the position of the first element.
bool vectorAt(const Fb& fb, uint64_t fieldPos, uint32_t& count, uint64_t& first) {
    uint64_t v = 0;
    if (!deref(fb, fieldPos, v) || !fb.u32(v, count)) return false;
    // Only the count has been read at this point. Elements may still run past the end, so each
    // user checks them or the whole range.
    first = v + 4;
    return true;
}

bool vectorField(const Fb& fb, const Table& t, uint32_t i, uint32_t minCount, uint32_t maxCount,
                 uint32_t& count, uint64_t& first) {
    // The count limits bound the loops of the callers. `count` and `first` may have been changed
    // even when the result is false, so they are valid only after true.
    uint64_t pos = 0;
    return field(fb, t, i, pos) && vectorAt(fb, pos, count, first) && count >= minCount &&
           count <= maxCount;
}

// Table element `k` of a vector of tables.
bool element(const Fb& fb, uint64_t first, uint32_t k, Table& t) {
    // Each element is itself a 4-byte offset counted from its own slot, so element 3 is resolved
    // from first + 12.
    uint64_t pos = 0;
    return deref(fb, first + 4ull * k, pos) && readTable(fb, pos, t);
}

// String at the offset field `fieldPos`, 1 to maxLen bytes, inside the buffer.
bool stringAt(const Fb& fb, uint64_t fieldPos, uint32_t maxLen, std::string& s) {
    uint32_t len = 0;
    uint64_t first = 0;
    if (!vectorAt(fb, fieldPos, len, first) || len < 1 || len > maxLen || !fb.has(first, len))
        return false;
    // Takes the stored length instead of looking for a terminator. `s` keeps its old value on
    // failure, which callers use to keep an empty name.
    s.assign(reinterpret_cast<const char*>(fb.d + first), len);
    return true;
}

bool stringField(const Fb& fb, const Table& t, uint32_t i, uint32_t maxLen, std::string& s) {
    uint64_t pos = 0;
    return field(fb, t, i, pos) && stringAt(fb, pos, maxLen, s);
}

// Byte vector of field `i` lying wholly inside the buffer, at least minLen bytes.
bool bytesField(const Fb& fb, const Table& t, uint32_t i, uint64_t minLen, uint64_t& first,
                uint32_t& len) {
    uint64_t pos = 0;
    return field(fb, t, i, pos) && vectorAt(fb, pos, len, first) && len >= minLen &&
           fb.has(first, len);
}

bool debugOn() { return std::getenv("QMB_SHADDBG") != nullptr; }

// Prints each field without knowing its type: first as a string, then as a table of 1 to 16
// fields, and last as a plain number. The order goes from the strictest test to the one that
// accepts anything, so the output is a guess and not proof of a type.
void dumpPass(const Fb& fb, const Table& pass) {
    std::fprintf(stderr, "    [SHADDBG] fwd pass tbl @%zu nFields=%u:", size_t(pass.pos),
                 pass.fields());
    for (uint32_t f = 0; f < pass.fields(); ++f) {
        uint64_t pos = 0;
        if (!field(fb, pass, f, pos)) {
            std::fprintf(stderr, " f%u=-", f);
            continue;
        }
        std::string s;
        if (stringAt(fb, pos, 256, s)) {
            std::fprintf(stderr, " f%u='%s'", f, s.c_str());
            continue;
        }
        uint64_t target = 0;
        Table sub;
        if (deref(fb, pos, target) && readTable(fb, target, sub) && sub.fields() >= 1 &&
            sub.fields() <= 16) {
            std::fprintf(stderr, " f%u={", f);
            for (uint32_t g = 0; g < sub.fields(); ++g) {
                uint64_t gp = 0;
                uint32_t v = 0;
                // Fields absent from the sub-table print as 0.
                if (field(fb, sub, g, gp)) fb.u32(gp, v);
                std::fprintf(stderr, "%s%u", g ? "," : "", v);
            }
            std::fprintf(stderr, "}");
            continue;
        }
        uint32_t v = 0;
        fb.u32(pos, v);
        std::fprintf(stderr, " f%u=%u", f, v);
    }
    std::fprintf(stderr, "\n");
}

bool extractStage(const Fb& fb, uint64_t stagesFirst, uint32_t stageCount, uint32_t index,
                  SpirvBlob& blob, bool debug) {
    if (index >= stageCount) return false;
    Table stage;
    if (!element(fb, stagesFirst, index, stage)) return false;
    bool found = false;
    bool smol = false;
    uint64_t best = 0;
    uint32_t bestLen = 0;
    // The code is found by content: any byte vector among the first six fields that starts with a
    // known magic is a candidate.
    for (uint32_t f = 0; f < 6; ++f) {
        uint64_t first = 0;
        uint32_t len = 0;
        uint32_t magic = 0;
        if (!bytesField(fb, stage, f, 24, first, len) || !fb.u32(first, magic)) continue;
        const bool isSmol = magic == kSmolvMagic;
        // Raw SPIR-V consists of 32-bit words, so with the multiple-of-4 rule the shortest
        // accepted length is 504 bytes. SMOL-V is a packed byte stream and has no such rule.
        const bool isSpirv = magic == kSpirvMagic && len >= 501 && len % 4 == 0;
        if (!isSmol && !isSpirv) continue;
        // Of several candidates the one stored furthest into the buffer wins, whatever its field
        // number or length.
        if (!found || first > best) {
            found = true;
            best = first;
            bestLen = len;
            smol = isSmol;
        }
    }
    if (!found) return false;

    const uint8_t* code = fb.d + best;
    blob.words.clear();
    if (smol) {
        const size_t size = smolv::GetDecodedBufferSize(code, bestLen);
        // Checked before allocating, because the size comes from the input. 20 bytes is the
        // five-word SPIR-V header, and the upper limit is 64 MiB.
        if (size < 20 || size > 67108864u || size % 4 != 0) return false;
        blob.words.resize(size / 4);
        if (!smolv::Decode(code, bestLen, blob.words.data(), size) ||
            blob.words[0] != kSpirvMagic) {
            blob.words.clear();
            return false;
        }
    } else {
        blob.words.resize(bestLen / 4);
        // Copied because the bytes in the buffer need not be aligned for 32-bit access.
        std::memcpy(blob.words.data(), code, size_t(bestLen / 4) * 4);
    }

    const auto& w = blob.words;
    // This value stays if no entry point is found in the searched words, and the stage is still
    // returned as a success.
    blob.executionModel = 0xFFFFFFFFu;
    spvop::InstrWalk entry(w);
    for (spvop::Instr in; entry.next(in) && in.at < kEntryPointWords;) {
        if (in.opcode == spvop::OpEntryPoint && in.wordCount >= 2) {
            // The first operand of OpEntryPoint is the execution model, 0 for vertex and 4 for
            // fragment. The word count test keeps the read inside the instruction.
            blob.executionModel = in.w[1];
            break;
        }
    }
    if (debug) {
        int kills = 0;
        spvop::InstrWalk walk(w);
        for (spvop::Instr in; walk.next(in);)
            if (in.opcode == spvop::OpKill) ++kills;
        std::fprintf(stderr, "    [STAGEPICK] si=%u data@%zu len=%u exec=%u OpKill=%d\n", index,
                     size_t(best), bestLen, blob.executionModel, kills);
    }
    return true;
}

}  // namespace

// Appends whatever can be read and reports no error, so a damaged part costs only its own entries.
// parseForward detects missing reflection by finding all three lists empty.
void parseRendShadReflection(const std::vector<uint8_t>& data, RendShadReflection& out) {
    const Fb fb{data.data(), data.size()};
    if (data.size() < 8) return;
    uint32_t rootPos = 0;
    fb.u32(0, rootPos);
    if (!fb.has(rootPos, 4)) return;
    Table root;
    if (!readTable(fb, rootPos, root)) return;

    uint32_t count = 0;
    uint64_t first = 0;
    if (vectorField(fb, root, 5, 1, 4096, count, first)) {
        for (uint32_t k = 0; k < count; ++k) {
            Table block;
            RendShadReflection::Block b;
            // A block without a readable name is dropped together with its members.
            if (!element(fb, first, k, block) || !stringField(fb, block, 0, 512, b.name)) continue;
            uint32_t members = 0;
            uint64_t mfirst = 0;
            if (vectorField(fb, block, 2, 1, 4096, members, mfirst)) {
                for (uint32_t m = 0; m < members; ++m) {
                    Table member;
                    std::string name;
                    if (!element(fb, mfirst, m, member) || !stringField(fb, member, 0, 512, name))
                        continue;
                    uint16_t offset = 0;
                    uint64_t pos = 0;
                    // FlatBuffers writers normally leave out fields that hold their default, so an
                    // absent offset is taken as 0.
                    if (field(fb, member, 2, pos)) fb.u16(pos, offset);
                    b.members.push_back({offset, std::move(name)});
                }
            }
            // Kept even if no member could be read.
            out.namedBlocks.push_back(std::move(b));
        }
    }
    if (vectorField(fb, root, 9, 1, 4096, count, first)) {
        for (uint32_t k = 0; k < count; ++k) {
            Table image;
            std::string name;
            if (element(fb, first, k, image)) stringField(fb, image, 0, 512, name);
            // An unreadable image still adds an empty name, so that position k in the list stays
            // image k. Skipping it would shift all later names.
            out.imageNames.push_back(std::move(name));
        }
    }
    if (vectorField(fb, root, 11, 1, 4096, count, first)) {
        Table inputs;
        uint32_t codes = 0;
        uint64_t cfirst = 0;
        // Only the first element of this vector is used. The whole code array is checked up front,
        // so the list is never resized for codes that are not there.
        if (element(fb, first, 0, inputs) && vectorField(fb, inputs, 2, 1, 4096, codes, cfirst) &&
            fb.has(cfirst, 4ull * codes)) {
            out.vertexInputs.resize(codes);
            for (uint32_t k = 0; k < codes; ++k) fb.u32(cfirst + 4ull * k, out.vertexInputs[k]);
        }
    }
}

namespace {

bool parseForward(const std::vector<uint8_t>& data, std::vector<SpirvBlob>& out, bool* noBlendState,
                  bool* blendStateOnly) {
    const Fb fb{data.data(), data.size()};
    if (data.size() < 4) return false;
    uint32_t rootPos = 0;
    fb.u32(0, rootPos);
    Table root;
    if (!readTable(fb, rootPos, root) || root.fields() < 1) return false;
    const bool debug = debugOn();

    bool havePasses = false, haveStages = false;
    uint32_t passCount = 0, stageCount = 0;
    uint64_t passesFirst = 0, stagesFirst = 0;
    int plain = -1, skinned = -1;
    for (uint32_t f = 0; f < root.fields(); ++f) {
        uint32_t count = 0;
        uint64_t first = 0;
        Table head;
        if (!vectorField(fb, root, f, 1, 64, count, first) || !element(fb, first, 0, head))
            continue;
        bool passTest = false, stageTest = false;
        for (uint32_t g = 0; g < 4 && g < head.fields(); ++g) {
            std::string s;
            // A prefix test is enough to recognise the pass list, since its first pass may be any
            // forward variant. The exact names are compared further down.
            if (stringField(fb, head, g, 256, s) && s.compare(0, 7, "forward") == 0)
                passTest = true;
            uint64_t bfirst = 0;
            uint32_t blen = 0, magic = 0;
            // The first vector that qualifies as the stage list is kept, while for passes a later
            // qualifying vector replaces an earlier one.
            if (!haveStages && bytesField(fb, head, g, 24, bfirst, blen) && blen <= 1999999 &&
                fb.u32(bfirst, magic) && (magic == kSpirvMagic || magic == kSmolvMagic))
                stageTest = true;
        }
        if (passTest) {
            havePasses = true;
            passCount = count;
            passesFirst = first;
            // Reset because the indexes refer to positions in the vector just found, and values
            // from an earlier one would select the wrong pass.
            plain = skinned = -1;
            for (uint32_t p = 0; p < count; ++p) {
                Table pass;
                if (!element(fb, first, p, pass)) continue;
                for (uint32_t g = 0; g < 4; ++g) {
                    std::string s;
                    if (!stringField(fb, pass, g, 256, s)) continue;
                    if (s == "forward") {
                        plain = int(p);
                        break;
                    }
                    if (s == "forwardSkinned") {
                        skinned = int(p);
                        break;
                    }
                }
            }
        }
        if (stageTest) {
            haveStages = true;
            stageCount = count;
            stagesFirst = first;
        }
    }
    // The skinned pass wins if both exist, and -1 remains if neither exact name was found.
    const int chosen = skinned >= 0 ? skinned : plain;
    if (debug && havePasses)
        std::fprintf(stderr, "    [PASSPICK] nPasses=%u fwdPlain=%d fwdSkin=%d -> fwdIdx=%d\n",
                     passCount, plain, skinned, chosen);
    if (!havePasses || chosen < 0 || !haveStages) return false;

    Table pass;
    if (!element(fb, passesFirst, uint32_t(chosen), pass)) return false;
    // Default pairing for passes that carry no stage numbers: two stages per pass in order, so
    // pass 3 uses stages 6 and 7.
    uint32_t vertIndex = 2u * uint32_t(chosen), fragIndex = 2u * uint32_t(chosen) + 1;
    // A pass with at least nine fields names its stages itself in fields 7 and 8. An absent one
    // means stage 0, not the default pairing.
    if (pass.fields() >= 9) {
        uint16_t v = 0, g = 0;
        uint64_t pos = 0;
        if (field(fb, pass, 7, pos)) fb.u16(pos, v);
        if (field(fb, pass, 8, pos)) fb.u16(pos, g);
        vertIndex = v;
        fragIndex = g;
    }
    if (vertIndex >= stageCount || fragIndex >= stageCount) return false;

    RendShadReflection refl;
    parseRendShadReflection(data, refl);
    const bool hasReflection =
        !refl.namedBlocks.empty() || !refl.imageNames.empty() || !refl.vertexInputs.empty();
    uint64_t pos = 0;
    const bool hasBlend = field(fb, pass, 2, pos);
    // Both flags are written before the stages are extracted, so they may have been set even when
    // the function then returns false.
    if (noBlendState) *noBlendState = !hasBlend;
    // True only if field 2 is present and fields 4 and 5 are both absent. `pos` is just scratch
    // space here.
    if (blendStateOnly)
        *blendStateOnly = hasBlend && !field(fb, pass, 4, pos) && !field(fb, pass, 5, pos);
    if (debug) dumpPass(fb, pass);

    // Both stages are built in locals, so a failure in the second leaves `out` untouched.
    SpirvBlob vert, frag;
    if (!extractStage(fb, stagesFirst, stageCount, vertIndex, vert, debug) ||
        !extractStage(fb, stagesFirst, stageCount, fragIndex, frag, debug))
        return false;
    if (hasReflection) {
        // Image bindings of both stages are gathered before either is renamed, so each renaming
        // sees the full set.
        spirvSet2ImageBindings(vert.words, refl.set2ImageBindings);
        spirvSet2ImageBindings(frag.words, refl.set2ImageBindings);
        rehydrateSpirvNames(vert.words, refl);
        rehydrateSpirvNames(frag.words, refl);
    }
    // Reserving first means that running out of memory happens before anything is appended. The
    // two insertions then need no reallocation, which keeps the pair together.
    out.reserve(out.size() + 2);
    out.push_back(std::move(vert));
    out.push_back(std::move(frag));
    return true;
}

}  // namespace

bool parseRendShadForward(const std::vector<uint8_t>& data, std::vector<SpirvBlob>& out,
                          bool* noBlendState, bool* blendStateOnly) {
    // Sizes in the input drive the allocations, so running out of memory is reported like any
    // other unreadable package. Other exception types pass through to the caller.
    try {
        return parseForward(data, out, noBlendState, blendStateOnly);
    } catch (const std::bad_alloc&) {
        return false;  // the list is only appended to once both stages are ready
    }
}
