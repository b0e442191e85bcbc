// The result of a model read in the reader process, as the reader writes it and the caller
// reads it back: the meshes (the members the FBX and OBJ branch sets), the side files, and on
// failure the one-line error. Little-endian, counts before their data.
//
// The bytes come from another process that a hostile model may have taken over: decoding
// checks every count against the bytes left before anything is allocated, and every index
// against its mesh's vertex count. Any thread; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/mesh_data.h"

namespace modelresult {

// Takes the encoding's bytes in order; false stops the encoding.
using Sink = std::function<bool(const uint8_t* data, size_t size)>;

// Gives the encoding of one read's outcome to `sink`, large arrays in one call each: `ok` true
// with the meshes and side files, or false with `error` (and the side files). False when the
// sink refused a part.
bool encode(bool ok, const std::vector<MeshData>& meshes, const std::vector<std::string>& sideFiles,
            const std::string& error, const Sink& sink);
// The same, appended to `out`.
void encode(bool ok, const std::vector<MeshData>& meshes, const std::vector<std::string>& sideFiles,
            const std::string& error, std::vector<uint8_t>& out);

// Decodes `size` bytes (hostile) of one outcome. True when they are one well-formed outcome:
// `ok`, the files appended to `sideFiles`, then the meshes appended to `meshes` (ok) or the
// error in `error` (not ok). False when the bytes are short, long or inconsistent; the outputs
// are then left as they were.
bool decode(const uint8_t* data, size_t size, bool& ok, std::vector<MeshData>& meshes,
            std::vector<std::string>& sideFiles, std::string& error);

}  // namespace modelresult
