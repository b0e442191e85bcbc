// Bundles (.obundle): several environment packages carried in one zip archive, each stored
// byte for byte under "environments/", listed by a small manifest "bundle.json". This file
// reads a bundle's list, reads one package's manifest and thumbnail in place (without
// unpacking it), writes bundles and unpacks them into package files.
//
// Bundles come from outside (copied to the headset, received over the network): everything
// read from them is treated as hostile. Member names that would leave the output folder are
// refused, and every allocation made for a bundle's contents is capped.
//
// Threading: no shared state. Every call opens its own readers, writers and streams, so
// several threads may read the same bundle at once. Progress functions are called on the
// calling thread.
//
// Failures return false and put one short message in the caller's error string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "package/oenv_manifest.h"
#include "package/zip_io.h"

// One environment of a bundle.
struct OenvBundleEntry {
    std::string file;   // member path of the stored package ("environments/<name>.oenv")
    std::string name;   // the environment's display name
    uint64_t size = 0;  // the package's size in bytes
};

// What bundle.json says.
struct OenvBundleManifest {
    std::string name;                           // the bundle's display name
    std::vector<OenvBundleEntry> environments;  // in file order
};

// Progress of a bundle write or extraction: package bytes done so far, and in all.
using OenvBundleProgress = std::function<void(uint64_t done, uint64_t total)>;

namespace oenv_bundle_detail {

// The text of bundle.json for `m`: line feeds only, strings written with
// oenv_detail::quote, ending with a line feed.
std::string manifestJson(const OenvBundleManifest& m);

// An open bundle: the zip reader on the bundle file and the usable entries of its
// bundle.json. Lives for one operation; the reader closes with the record.
struct OpenBundle {
    zipio::Reader zip;
    OenvBundleManifest manifest;

    // Opens the bundle at `path` and reads bundle.json (capped at 1 MiB). Keeps only entries
    // whose file is a safe member name longer than 5 bytes ending ".oenv" or ".OENV". On
    // success `manifest` holds at least one entry. Failures: "can't open " + path, or
    // "not a Orvel environment bundle (.obundle): " + path.
    bool load(const std::string& path, std::string& error);
    // As load, over the `size` bytes at `data` holding a whole bundle (hostile input
    // allowed; `data` may be null only when `size` is 0). The bytes are not copied: they must
    // stay valid and unchanged while `zip` is open. `label` stands for the path in messages.
    bool loadMemory(const void* data, size_t size, const std::string& label, std::string& error);
    // Reads bundle.json out of the open `zip` as load does; `path` names the bundle in
    // messages.
    bool readList(const std::string& path, std::string& error);
};

// oenvBundleReadEnvironment over the loaded bundle `b`, named `bundle` in messages.
bool readEnvironment(OpenBundle& b, const std::string& bundle, const std::string& file,
                     OenvManifest& manifest, std::vector<uint8_t>* thumbnail, std::string& err);

// oenvBundleExtract from the loaded bundle `b`, named `bundle` in messages.
bool extract(OpenBundle& b, const std::string& bundle, const std::string& folder,
             std::vector<std::string>& written, std::string& error, const std::string& only,
             const OenvBundleProgress& progress);

// The first of base + ".oenv", base + " 2.oenv", base + " 3.oenv", ... for which `taken`
// returns false. `taken` must eventually return false.
std::string freeName(const std::string& base, const std::function<bool(const std::string&)>& taken);

// Whether a bundle whose bundle.json text has `manifestLength` bytes and whose packages total
// `total` bytes must be written with zip64 records from the start.
bool needsZip64(uint64_t manifestLength, uint64_t total);

// oenvBundleWrite, with zip64 records forced on every package member when `forceZip64` is
// set (besides the bundles that needsZip64 picks). For tests of the zip64 form.
bool writeBundle(const std::string& out, const std::vector<std::string>& inputs,
                 const std::string& name, std::string& error, const OenvBundleProgress& progress,
                 bool forceZip64);

}  // namespace oenv_bundle_detail

// Reads the manifest (and, when `thumbnail` is not null, the thumbnail picture, or nothing
// when the manifest names none) of the environment whose bundle.json entry has exactly the
// file `file`, straight out of the stored package inside the bundle at `bundle`. The package
// manifest and picture are capped at 64 MiB each; a missing or oversized picture leaves
// `thumbnail` empty without failing. `error` may be null. Failures: those of
// OpenBundle::load, "the bundle lists no " + file, "the bundle has no " + file,
// file + " isn't stored as-is in the bundle", "damaged bundle: " + bundle,
// file + " in the bundle isn't a Orvel environment".
bool oenvBundleReadEnvironment(const std::string& bundle, const std::string& file,
                               OenvManifest& manifest, std::vector<uint8_t>* thumbnail,
                               std::string* error);

// Writes the packages `inputs` (paths ending ".oenv" or ".OENV") into a new bundle at `out`,
// named `name` (or the stem of `out` when empty). Every input is checked before anything is
// written. The bundle is written to out + ".part" and renamed over `out` at the end: `out`
// holds either its old contents or the complete new bundle, and no ".part" file stays behind
// after a failure. Packages are streamed, never held in memory. `progress` may be empty.
bool oenvBundleWrite(const std::string& out, const std::vector<std::string>& inputs,
                     const std::string& name, std::string& error,
                     const OenvBundleProgress& progress);

// Unpacks the environments of the bundle at `bundle` (all of them when `only` is empty, else
// the entry whose file is exactly `only`) as package files into `folder` (created when
// missing). `written` is emptied, then receives the path of each package produced or found.
// Never overwrites a file: a file that already holds the package byte for byte is adopted;
// a different one pushes the package to the next free name ("<base> 2.oenv", ...). Every
// byte is checked against the member's CRC-32. Files written before a failure stay.
// `progress` may be empty.
bool oenvBundleExtract(const std::string& bundle, const std::string& folder,
                       std::vector<std::string>& written, std::string& error,
                       const std::string& only, const OenvBundleProgress& progress);
