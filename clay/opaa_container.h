// OPAA containers: the framing every non-text asset of a Clay home is stored in.
//
//   0   "OPAA"
//   16  u32 payload start H, used when 47 < H < file size, else 48
//   H   u32 format version; 4 bytes skipped unless the u16 after it is 0xFFFF; type name
//
// Bytes may be hostile; all functions are pure and take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "clay/loader_record.h"

namespace opaa {

inline constexpr char kMagic[4] = {'O', 'P', 'A', 'A'};
inline constexpr size_t kMinBytes = 48;        // a shorter file is not a container
inline constexpr uint64_t kDefaultStart = 48;  // payload start when the stored one is unusable
inline constexpr uint16_t kStringMarker = 0xFFFF;

// True when the file has at least 48 bytes and starts with "OPAA".
bool isContainer(const uint8_t* data, size_t size);

// The payload start H of a container (isContainer true).
uint64_t payloadStart(const uint8_t* data, size_t size);

struct Header {
    uint32_t version = 0;
    std::string type;
};

// Reads the framing: false when the file is not a container. Otherwise `cur` is left just
// past the type name (check cur.ok: a truncated header clears it) and `h` holds what was read.
bool readHeader(const uint8_t* data, size_t size, Header& h, OpaLoader::Cur& cur);

}  // namespace opaa
