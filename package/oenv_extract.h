// The package extraction cache: each version of an environment package (its path, size and
// modification time) is unpacked once into a directory of its own under a cache root that
// every program of the system shares, with LZMA members decompressed on the way. Versions
// are published by renaming a work directory that holds the ".complete" marker; processes
// take turns per package through an exclusive flock on "<stem>-<tag>.lock" in the root.
//
// Cache root layout, for a package P with file stem S and tag T (pathTag of P):
//   S-T.lock               lock of every version of P (mode 0600; removed only by a removal
//                          of P's cache, under the lock: see package/cache_lock.h)
//   S-T-size-mtime/        one complete version; holds ".complete" ("ok\n")
//   S-T-size-mtime.tmp-PID work directory of the process PID
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/oenv_manifest.h"

// Unpacks the package `path` (hostile content allowed) under `cacheRoot`, or finds its
// complete version there, and fills:
//   manifest: as parsed, except that a non-empty `scene` and `world` become the paths of
//             those files in the version directory (cacheRoot joined with its name);
//   homes:    the version directory joined with each source's file, in order, for the
//             files that exist;
//   models:   the version directory joined with each model's member path, in order;
//   edits:    the version directory joined with the manifest's edits, or "" when none.
// Members with unsafe names (oenv_detail::safeMember) are skipped; nothing is written
// outside the version's work directory. The whole unpacking is limited to 4 GiB, checked on
// the declared sizes first, on each LZMA member's declared size before it is decoded, and
// again as bytes are written. Older versions of the same package and work directories left
// by dead processes are removed when a new version is unpacked; a complete version is never
// removed by its own package's extraction.
// Archives whose entries overlap or lie outside them are refused, and the manifest's lists
// are bounded by the archive's entries. An LZMA member is decoded straight into its file
// (memory stays near a few MiB per decoding thread whatever its size); only stored and
// deflated members are read. Names in messages are escaped (zipio::printable).
// Returns false with `error` set to one message ("not a Orvel environment (.oenv): P",
// "damaged package: P (reason)", "couldn't lock the cache for P: ...", "can't open P: ...",
// "P claims N MB unpacked: damaged", "couldn't unpack N from P[: reason]", "couldn't
// extract N from P: reason", "couldn't write the cache for P: ...", "couldn't finish the
// cache for P: ..."); no directory of this version is left then. Blocks while another process holds
// the package's lock. Thread-safe for distinct packages; two threads of one process extracting the
// same package at once are serialised by the same lock (each opens its own descriptor).
bool oenvExtract(const std::string& path, const std::string& cacheRoot, OenvManifest& manifest,
                 std::vector<std::string>& homes, std::vector<std::string>& models,
                 std::string& edits, std::string& error);

// The cache root of packages: the value of ORVEL_OENV_CACHE when that variable is present
// (whatever it holds), else homeos::cacheBase() + "/orvel-home/oenv". Empty when the variable
// is absent and no safe cache base exists. Reads the environment on every call.
std::string oenvCacheRoot();

namespace oenv_detail {

// The tag of a package path: the 64-bit FNV-1a (start kFnvStart) of its weakly canonical
// form (or, when that fails or is empty, its absolute form made lexically normal), folded to
// 32 bits (low xor high) and printed as "%08x". Touches the file system only to resolve the
// path. Thread-safe.
std::string pathTag(const std::string& path);

// The most bytes one package may unpack to.
constexpr uint64_t kUnpackBudget = 4294967296ull;

// Test seam: sets the budget that later extractions in this process use in place of
// kUnpackBudget (0 restores it). Process-wide; set it only while no extraction runs.
void setUnpackBudget(uint64_t bytes);

// How many versions this process has unpacked (rather than found complete). Thread-safe.
uint64_t unpackCount();

}  // namespace oenv_detail
