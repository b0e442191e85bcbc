// Writing environment packages: the zip archive with "oenv.json" first and the members after
// it in the caller's order. Both writers build the archive in `path` + ".part" (made by
// replacefile::createPart: a link planted there is never followed) and publish it by one
// rename, so readers see either the old package or the new one, never a half-written
// file; the old package is never removed before the new one is in place. Run on the caller's
// thread (LZMA members are compressed on worker threads of their own).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/oenv_lzma.h"
#include "package/oenv_manifest.h"

// One entry to write.
struct OenvMember {
    std::string name;           // entry name (an LZMA member gets ".lz" appended)
    std::string file;           // file whose bytes become the entry; empty: use `data`
    std::vector<uint8_t> data;  // the bytes when `file` is empty, always those of an LZMA member
    uint8_t store = 0;          // store without compression
    uint8_t fast = 0;           // deflate at level 1 (when store is not set)
    uint8_t lzma = 0;           // compress `data` into an OLZ2 stream stored as name + ".lz"
    OenvPacking packing = OenvPacking::Default;  // chunking of the LZMA stream
    // An archive whose entry of exactly this name is copied as it is stored (no reading into
    // memory, no recompression; the flags above do not apply); empty: not a copy. Last, so
    // that brace lists of the members above still read as before.
    std::string copyFrom = {};
};

// Writes the package `path`: oenv.json (manifestJson of `m`, deflated at the default level)
// then each member. An LZMA member whose data packs better than the decoder lets a stream
// claim (oenv_lzma_detail::unpackLimit) is written deflated under its plain name instead, so
// every package written here extracts. A member whose entry name (name + ".lz" for LZMA) fails
// oenv_detail::safeMember is refused. A `copyFrom` archive may be hostile: its entry is
// copied only when the zip layer's raw-copy checks pass. `progress` (may be empty) sees the bytes of LZMA
// members done and in all, counted per member, from worker threads. On failure returns false
// with `error` set ("can't write P", "couldn't pack N[: reason]", "couldn't add F-or-N",
// "couldn't finish P", "couldn't replace P: system text"); the ".part" file is removed and
// an existing package at `path` is left as it was.
bool oenvWrite(const std::string& path, const OenvManifest& m,
               const std::vector<OenvMember>& members, std::string& error,
               const OenvProgress& progress);

// Replaces the manifest of the package `path` with manifestJson(m): the new oenv.json first,
// then every old entry not named exactly "oenv.json", in order, copied without
// recompression. On failure returns false with `error` set ("can't read P", "can't write
// P.part", "couldn't copy N", "couldn't finish P.part", "couldn't replace P: system text");
// no ".part" file is left and the package is unchanged.
bool oenvRewriteManifest(const std::string& path, const OenvManifest& m, std::string& error);
