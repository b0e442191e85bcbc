// SMOL-V: the compact encoding of SPIR-V that some homes use for their shader stages.
// Decoding only (encoding versions 0 and 1, SPIR-V 1.0 to 1.6, little-endian words).
//
// Both functions read outside data: every read and write is bounded by the sizes passed
// in, and truncated or corrupted input fails cleanly. They keep no state and may run on
// several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace smolv {

// Size in bytes of the SPIR-V that `Decode` produces for the `size` bytes at `data`, read
// from the header alone (the instruction stream is not examined). 0 when the header is
// not a valid SMOL-V header (under 24 bytes, wrong magic, SPIR-V version outside 1.0-1.6,
// encoding version above 1). `data` may be null when `size` is 0.
size_t GetDecodedBufferSize(const void* data, size_t size);

// Decodes the `size` bytes at `data` into the `outSize` bytes at `out` (any alignment;
// words are written little-endian). True only when the header is valid, `outSize` is at
// least the decoded size, the whole stream decodes, and exactly the decoded size of the
// header was produced. On failure the contents of `out` are unspecified (never written
// past `outSize`). `data` and `out` may be null when their size is 0.
bool Decode(const void* data, size_t size, void* out, size_t outSize);

namespace detail {

// Per-opcode operand layout shared by the decoder and the test encoder.
struct OpInfo {
    uint8_t hasResult;
    uint8_t hasType;
    uint8_t deltaCount;  // operands after type/result stored as deltas from the result
    uint8_t varRest;     // remaining operands as varints (1) or raw words (0)
};

// Layout of `op` for a stream of the given encoding version (0 or 1); opcodes at or past
// the version's table size have every field 0.
OpInfo opInfo(uint32_t op, uint32_t encodingVersion);
// The symmetric opcode swap of the stream (its own inverse).
uint32_t remapOp(uint32_t op);
// Words of an instruction not counted in the stored length.
uint32_t extraLength(uint32_t op);
// Literal words a member decoration carries (0 or 1), or -1 when the stream stores it.
int decorationExtraOps(uint32_t decoration);

}  // namespace detail
}  // namespace smolv
