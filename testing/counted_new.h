// A global allocation seam for tests that bound memory: operator new and delete (plain, sized
// and no-throw; the aligned forms stay the library's) replaced by versions that count the live
// bytes and their peak. Include in exactly one translation unit of
// a test program (the replacements are ordinary definitions).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace countednew {

// Live and peak bytes handed out by operator new in this process.
inline std::atomic<size_t> live{0}, peak{0};
inline constexpr size_t kHead = alignof(std::max_align_t);

inline void* counted(size_t n) {
    void* p = std::malloc(n + kHead);
    if (!p) throw std::bad_alloc();
    *static_cast<size_t*>(p) = n;
    const size_t now = live += n;
    for (size_t top = peak.load(); now > top && !peak.compare_exchange_weak(top, now);) {}
    return static_cast<char*>(p) + kHead;
}

inline void uncounted(void* p) {
    if (!p) return;
    void* base = static_cast<char*>(p) - kHead;
    live -= *static_cast<size_t*>(base);
    std::free(base);
}

// Peak bytes above what was live before, over one call of `f`.
template <class F>
size_t peakOver(F f) {
    const size_t before = live.load();
    peak = before;
    f();
    return peak.load() - before;
}

}  // namespace countednew

void* operator new(size_t n) { return countednew::counted(n); }
void* operator new[](size_t n) { return countednew::counted(n); }
void operator delete(void* p) noexcept { countednew::uncounted(p); }
void operator delete[](void* p) noexcept { countednew::uncounted(p); }
void operator delete(void* p, size_t) noexcept { countednew::uncounted(p); }
void operator delete[](void* p, size_t) noexcept { countednew::uncounted(p); }
// The no-throw forms too: what they hand out is freed by the plain delete above.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return countednew::counted(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countednew::uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countednew::uncounted(p); }
