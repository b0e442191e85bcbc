// RENDTXTR texture records of a Meta home ("TXTR"): size, mip and face counts and the ASTC
// block data, with the block footprint worked out from the data size.
#pragma once

#include <cstddef>
#include <cstdint>

// The decoded header of a RENDTXTR record. The defaults are the callers' usual start.
struct RendtxtrInfo {
    uint32_t width = 0;       // 1 .. 16384 when valid
    uint32_t height = 0;      // 1 .. 16384 when valid
    uint32_t levels = 1;      // mip levels in the data, as found
    uint8_t storedMips = 0;   // the record's mip count byte (0 when absent)
    uint32_t dataOffset = 0;  // position of the ASTC data in the record
    uint32_t dataSize = 0;    // byte count of the ASTC data
    uint32_t blockWidth = 8;  // ASTC footprint; 0 while not found
    uint32_t blockHeight = 8;
    uint32_t faces = 1;  // 6 for a cube map found by its size, else the caller's value
};

// Reads the header of a RENDTXTR record (hostile input, read within its bounds) into `info`
// and settles the footprint and the stored levels from the data size, decoding the data to
// choose between footprints that fit equally (small textures only). Returns true when the
// header is valid, a standard footprint was settled and the data range lies inside the
// record; members reached are filled also on false. With OH_FOOTPRINT_LOG set, a trial
// decode that overrules the first candidate logs one "[footprint] " line on stderr.
bool parseRendtxtrHeader(const uint8_t* data, size_t size, RendtxtrInfo& info);
