#include "texcache.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/cache_base.h"
#include "core/hash_mat.h"
#include "tex_footprints.h"
#include "texmips.h"

namespace texcache {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeader = 40;
constexpr uint64_t kMaxData = 0x7FFFFFFF;

bool resolveDir(fs::path& out) {
    if (const char* v = std::getenv("ORVEL_TEX_CACHE")) {
        out = v;
        return true;
    }
    const std::string base = homeos::cacheBase();
    if (base.empty()) return false;
    out = fs::path(base) / "orvel-home" / "texmips";
    return true;
}

std::string fileName(uint64_t k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016llx.otxm", static_cast<unsigned long long>(k));
    return buf;
}

bool readAll(int fd, uint8_t* p, size_t n) {
    while (n) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Checks a cache file's 40-byte header `h` against `t` and the file's total length; on
// success `dataSize` is the size of the data that follows the header. Decides before
// anything is allocated, so a hostile size field never sizes an allocation.
bool headerFits(const TexSource& t, const uint8_t* h, uint64_t fileLen, uint64_t& dataSize) {
    if (fileLen < kHeader) return false;
    if (std::memcmp(h, "OTXM", 4) != 0 || bytes::rd32(h + 4) != 1) return false;
    if (bytes::rd32(h + 8) != t.width || bytes::rd32(h + 12) != t.height ||
        bytes::rd32(h + 16) != t.blockWidth || bytes::rd32(h + 20) != t.blockHeight)
        return false;
    const uint32_t levels = astc::chainLevels(t.width, t.height);
    if (bytes::rd32(h + 24) != levels) return false;
    dataSize = bytes::rd64(h + 32);
    if (dataSize > kMaxData) return false;
    if (dataSize != astc::chainBytes(t.width, t.height, t.blockWidth, t.blockHeight, levels))
        return false;
    return fileLen == kHeader + dataSize;
}

// The chain record of `t` with `n` bytes of data to be filled (levels = the chain count).
std::shared_ptr<TexSource> chainFor(const TexSource& t, uint64_t n) {
    auto out = std::make_shared<TexSource>();
    out->width = t.width;
    out->height = t.height;
    out->blockWidth = t.blockWidth;
    out->blockHeight = t.blockHeight;
    out->levels = astc::chainLevels(t.width, t.height);
    out->hdr = t.hdr;
    out->layers = 1;
    out->data.resize(n);
    return out;
}

// Opens the cache file of `t` and checks its header and length; on success `dataSize`
// is the checked size of the data that follows the header at the file position.
bool openChecked(const TexSource& t, uint64_t k, Fd& f, uint64_t& dataSize) {
    fs::path d;
    if (!resolveDir(d)) return false;
    const std::string p = (d / fileName(k)).string();
    f.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return false;
    struct stat st;
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
    uint8_t h[kHeader];
    if (!readAll(f.fd, h, kHeader)) return false;
    return headerFits(t, h, uint64_t(st.st_size), dataSize);
}

// True when a complete, well-formed cache file for `t` exists under key `k`.
bool validFile(const TexSource& t, uint64_t k) {
    Fd f;
    uint64_t n = 0;
    return openChecked(t, k, f, n);
}

std::atomic<uint64_t> partCounter{0};

}  // namespace

fs::path dir() {
    fs::path d;
    if (!resolveDir(d)) return {};
    return d;
}

uint64_t key(const TexSource& t) {
    uint64_t h = kFnvStart;
    auto step = [&h](uint64_t x) {
        h ^= x;
        h *= kFnvPrime;
        h ^= h >> 29;
    };
    step(t.width);
    step(t.height);
    step(t.blockWidth);
    step(t.blockHeight);
    if (t.blockWidth && t.blockHeight) {
        const uint64_t L = astc::levelZeroBytes(t);
        const uint64_t n = std::min<uint64_t>(t.data.size(), L);
        const uint8_t* p = t.data.data();
        uint64_t i = 0;
        for (; i + 8 <= n; i += 8) step(bytes::rd64(p + i));
        for (; i < n; ++i) step(p[i]);
        h ^= n;
    }
    h *= kFnvPrime;
    h ^= h >> 29;
    return h;
}

std::shared_ptr<const TexSource> fromBytes(const TexSource& t, const uint8_t* bytes, uint64_t len) {
    if (!texmips::eligible(t) || !bytes) return {};
    try {
        uint64_t n = 0;
        if (!headerFits(t, bytes, len, n)) return {};
        auto out = chainFor(t, n);
        std::memcpy(out->data.data(), bytes + kHeader, n);
        return out;
    } catch (...) {
        return {};
    }
}

std::shared_ptr<const TexSource> load(const TexSource& t) {
    if (!texmips::eligible(t)) return {};
    try {
        Fd f;
        uint64_t n = 0;
        if (!openChecked(t, key(t), f, n)) return {};
        auto out = chainFor(t, n);
        if (!readAll(f.fd, out->data.data(), n)) return {};
        futimens(f.fd, nullptr);
        return out;
    } catch (...) {
        return {};
    }
}

bool write(uint64_t k, const TexSource& chain) {
    try {
        fs::path d;
        if (!resolveDir(d)) return false;
        std::error_code ec;
        fs::create_directories(d, ec);
        const std::string final = (d / fileName(k)).string();
        // A name of this writer's own, so concurrent writers of one key never share a file.
        const std::string part = final + "." + std::to_string(getpid()) + "-" +
                                 std::to_string(partCounter.fetch_add(1)) + ".part";
        Fd f;
        f.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (f.fd < 0) return false;
        uint8_t h[kHeader] = {'O', 'T', 'X', 'M'};
        bytes::wr32(h + 4, 1);
        bytes::wr32(h + 8, chain.width);
        bytes::wr32(h + 12, chain.height);
        bytes::wr32(h + 16, chain.blockWidth);
        bytes::wr32(h + 20, chain.blockHeight);
        bytes::wr32(h + 24, chain.levels);
        bytes::wr32(h + 28, 0);
        bytes::wr64(h + 32, chain.data.size());
        bool ok =
            writeAll(f.fd, h, kHeader) && writeAll(f.fd, chain.data.data(), chain.data.size());
        const int fd = f.fd;
        f.fd = -1;
        if (::close(fd) != 0) ok = false;
        if (!ok || ::rename(part.c_str(), final.c_str()) != 0) {
            ::unlink(part.c_str());
            return false;
        }
        prune(kPruneBudget);
        return true;
    } catch (...) {
        return false;
    }
}

void prune(uint64_t budget) {
    try {
        fs::path d;
        if (!resolveDir(d)) return;
        struct Entry {
            fs::path path;
            fs::file_time_type time;
        };
        std::vector<Entry> entries;
        uint64_t total = 0;
        std::error_code ec;
        fs::directory_iterator it(d.empty() ? fs::path(".") : d, ec);
        if (ec) return;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path p = d.empty() ? it->path().filename() : it->path();
            if (p.extension() != ".otxm") continue;
            std::error_code e2;
            const uint64_t size = fs::file_size(p, e2);
            if (e2) continue;
            const fs::file_time_type tm = fs::last_write_time(p, e2);
            if (e2) continue;
            entries.push_back({p, tm});
            total += size;
        }
        if (total <= budget) return;
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            if (a.time != b.time) return a.time < b.time;
            return a.path < b.path;
        });
        for (const Entry& e : entries) {
            if (total <= budget) break;
            std::error_code e2;
            uint64_t size = fs::file_size(e.path, e2);
            if (e2) size = 0;
            if (fs::remove(e.path, e2) && !e2) total -= std::min(total, size);
        }
    } catch (...) {}
}

// What the worker shares with the builder. The worker keeps its own reference, so it never
// touches freed state after the builder is gone at process exit.
struct Builder::State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Ref> queue;  // waiting textures, first in first out
    // Every texture object ever queued, by owner (never by address or contents).
    std::set<std::weak_ptr<const TexSource>, std::owner_less<std::weak_ptr<const TexSource>>> seen;
    bool stop = false;
    int nice = kBuilderNice;  // the worker's niceness, set once before it starts
    std::thread worker;       // started by the first qualifying add; guarded by m
};

Builder::Builder(int nice) : state(std::make_shared<State>()) { state->nice = nice; }

Builder::~Builder() {
    {
        std::lock_guard<std::mutex> lk(state->m);
        state->stop = true;
        state->queue.clear();
        if (state->worker.joinable()) state->worker.detach();
    }
    state->cv.notify_all();
}

Builder& Builder::get() {
    static Builder b;
    return b;
}

void Builder::add(Ref t) {
    if (!t || !texmips::eligible(*t)) return;
    try {
        std::lock_guard<std::mutex> lk(state->m);
        if (!state->seen.insert(std::weak_ptr<const TexSource>(t)).second) return;
        state->queue.push_back(std::move(t));
        if (!state->worker.joinable()) state->worker = std::thread(&Builder::run, state);
    } catch (...) {
        // Out of memory or no thread: the texture simply stays without a cached chain.
    }
    state->cv.notify_one();
}

void Builder::run(std::shared_ptr<State> s) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), s->nice);
    for (;;) {
        Ref t;
        {
            std::unique_lock<std::mutex> lk(s->m);
            s->cv.wait(lk, [&] { return s->stop || !s->queue.empty(); });
            if (s->stop) return;
            t = std::move(s->queue.front());
            s->queue.pop_front();
        }
        const uint64_t k = key(*t);
        if (t.use_count() == 1) continue;  // nobody uses it any more
        if (validFile(*t, k)) continue;    // built before; a bad file is rebuilt
        std::shared_ptr<const TexSource> chain = texmips::withMips(*t, 2);
        if (!chain) continue;
        write(k, *chain);
    }
}

}  // namespace texcache
