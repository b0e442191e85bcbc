// Stand-in until the texture header reader lands: the record and the call.
#pragma once

#include <cstddef>
#include <cstdint>

struct RendtxtrInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t levels = 0;
    uint8_t storedMips = 0;
    uint32_t dataOffset = 0;
    uint32_t dataSize = 0;
    uint32_t blockWidth = 8;
    uint32_t blockHeight = 8;
    uint32_t faces = 1;
};

bool parseRendtxtrHeader(const uint8_t* data, size_t size, RendtxtrInfo& info);
