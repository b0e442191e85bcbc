// Whole-file reads: regular files only, sized by fstat; a folder, a FIFO or a missing file is
// refused with the system's reason before any buffer is made (counted by this program's own
// operator new).
#include "core/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "testing/test_files.h"

namespace {

// Largest single request made through operator new while `armed` is set.
std::atomic<bool> armed{false};
std::atomic<size_t> largestRequest{0};

}  // namespace

void* operator new(size_t n) {
    if (armed.load(std::memory_order_relaxed)) {
        size_t prev = largestRequest.load();
        while (n > prev && !largestRequest.compare_exchange_weak(prev, n)) {}
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Not inlined: the compiler would otherwise see free() meet a pointer from operator new.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace testing_support;

// Reads `path` with the counter armed: the result, the reason and the largest request.
struct Outcome {
    bool ok;
    std::vector<uint8_t> bytes;
    std::string why;
    size_t largest;
};
Outcome readCounted(const std::string& path, uint64_t prefix = 0) {
    Outcome o{};
    o.why.reserve(64);  // the reason text is not the allocation under test
    largestRequest = 0;
    armed = true;
    o.ok = prefix ? fileio::readRegularPrefix(path, prefix, o.bytes, o.why)
                  : fileio::readRegularFile(path, o.bytes, o.why);
    armed = false;
    o.largest = largestRequest;
    return o;
}

// More than any reason text needs, far less than any file buffer of the cases.
constexpr size_t kReasonBytes = 64;

TEST(WholeFile, OnlyRegularFilesAreReadAndRefusalsAllocateNothing) {
    TempDir t;
    const fs::path file = t / "model.glb";
    ASSERT_TRUE(writeFile(file, std::string_view("0123456789")));
    fs::create_directories(t / "folder.glb");
    ASSERT_EQ(::mkfifo((t / "pipe.glb").c_str(), 0600), 0);
    ASSERT_TRUE(writeFile(t / "empty.gltf", std::string_view("")));

    const struct {
        const char* name;
        uint64_t prefix;
        bool ok;
        const char* why;
        size_t bytes;
    } cases[] = {
        {"model.glb", 0, true, "", 10},
        {"model.glb", 4, true, "", 4},
        {"model.glb", 11, false, "holds 10 of the 11 bytes needed", 0},
        {"empty.gltf", 0, true, "", 0},
        {"folder.glb", 0, false, "Is a directory", 0},
        {"folder.glb", 4, false, "Is a directory", 0},
        {"pipe.glb", 0, false, "not a regular file", 0},
        {"missing.glb", 0, false, "No such file or directory", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " prefix " + std::to_string(c.prefix));
        const Outcome o = readCounted((t / c.name).string(), c.prefix);
        EXPECT_EQ(o.ok, c.ok);
        EXPECT_EQ(o.why, c.why);
        EXPECT_EQ(o.bytes.size(), c.bytes);
        // A refused file costs no buffer: at most the reason text's own few bytes.
        if (!c.ok)
            EXPECT_LT(o.largest, kReasonBytes);
        else
            EXPECT_LE(o.largest, c.bytes);
    }
    std::vector<uint8_t> out;
    std::string why;
    EXPECT_FALSE(fileio::readRegularFile(file.string(), out, why, 9));
    EXPECT_EQ(why, "larger than 9 bytes");
    EXPECT_TRUE(fileio::readRegularFile(file.string(), out, why, 10));
    EXPECT_EQ(std::string(out.begin(), out.end()), "0123456789");
}

}  // namespace
