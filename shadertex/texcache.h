// The texture mip cache: complete mip chains of base-level-only LDR textures, one file
// per texture ("<key as 16 hex digits>.otxm"), built in the background and reused by later
// loads. Every failure here is silent: a miss, or a texture that is not cached.
//
// Cache files are outside input (another process or user may have written them); readers
// check them fully before use. No exception leaves these functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/tex_source.h"

namespace texcache {

// Byte budget both writers prune to after every file written (2 GiB).
inline constexpr uint64_t kPruneBudget = 0x80000000ull;

// The cache directory: ORVEL_TEX_CACHE when set (even empty), unchanged; else the user's
// cache base (homeos::cacheBase) + "/orvel-home/texmips". Empty when no safe cache base
// exists (then nothing is read or written). Creates nothing of its own. Any thread.
std::filesystem::path dir();

// The 64-bit key of `t` from its size, footprint and level-0 blocks (the first
// min(data size, L) bytes), so a texture keeps its key when levels are added. Any thread.
uint64_t key(const TexSource& t);

// The cached complete chain of `t`, or empty on a miss. Misses: `t` not eligible
// (texmips::eligible); no file; a header that differs from `t` (magic "OTXM", version 1,
// size, footprint) or whose level count is not the chain count; a data size that is not
// the sum of the chain's level sizes; a file that is not exactly 40 + data size bytes long
// (checked before allocating). A hit sets the file's modification time to now. Any thread.
std::shared_ptr<const TexSource> load(const TexSource& t);

// The same checks and result as `load` over a whole cache file image already in memory:
// `bytes` holds `len` readable bytes (may be hostile; null gives a miss). The header is
// checked against `t` and `len` before anything is allocated. Touches no file. Any thread.
std::shared_ptr<const TexSource> fromBytes(const TexSource& t, const uint8_t* bytes, uint64_t len);

// Writes `chain` (a complete chain as texmips::withMips returns it) as the cache file for
// `k`: creates the directory, writes a private ".part" file beside the final name and
// renames it over that name, then prunes to kPruneBudget. False when anything failed (the
// ".part" file is then removed). Any thread; concurrent writers of one key are safe.
bool write(uint64_t k, const TexSource& chain);

// Deletes the oldest ".otxm" files (by modification time, then path) until all of them
// together take at most `budget` bytes. ".part" files are neither counted nor deleted.
// Errors are ignored. Any thread; concurrent prunes are harmless.
void prune(uint64_t budget);

// The niceness of the process-wide builder's worker (and so of its encoder threads).
inline constexpr int kBuilderNice = 19;

// A background builder: one worker thread at niceness `nice` that builds chains with
// texmips::withMips (2 encoder threads) and writes them with `write`. The process uses the
// one get() returns; tests make their own at normal priority, which a busy machine cannot
// starve.
class Builder {
public:
    using Ref = std::shared_ptr<const TexSource>;

    explicit Builder(int nice = kBuilderNice);
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    // Sets stop, drops the queue, wakes the worker and detaches it; does not wait.
    ~Builder();

    // The process-wide builder (at kBuilderNice), created on first use and destroyed at
    // process exit.
    static Builder& get();

    // Queues `t` for a background build when it is eligible and this object was never
    // queued before; returns at once. Null is ignored. Any thread.
    void add(Ref t);

private:
    struct State;  // the queue and the worker, shared with the worker thread (texcache.cpp)
    static void run(std::shared_ptr<State> s);

    std::shared_ptr<State> state;
};

}  // namespace texcache
