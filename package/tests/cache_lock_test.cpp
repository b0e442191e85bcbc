// The package lock as both the extractor and the cache removal take it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "package/cache_lock.h"
#include "testing/eventually.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

bool sameFile(int fd, const fs::path& p) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && lstat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Whether another descriptor could take the lock on `p` now.
bool lockFree(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool got = flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
}

// Whether some descriptor waits for a lock on `p`: /proc/locks lists a blocked waiter as
// "<n>: -> FLOCK ... <pid> <major>:<minor>:<inode> ...".
bool lockWaiterOn(const fs::path& p) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::istringstream locks(testing_support::readText("/proc/locks"));
    for (std::string line; std::getline(locks, line);)
        if (line.find(" -> ") != std::string::npos && line.find(inode) != std::string::npos)
            return true;
    return false;
}

}  // namespace

// A waiter whose lock file is removed by the holder (as a cache removal does) must not end
// up holding the unlinked file while a newcomer locks a fresh one.
TEST(CacheLock, WaiterRetakesAFileRemovedWhileItWaited) {
    TempDir dir("cache-lock");
    const fs::path file = dir / "p-0000abcd.lock";
    oenv_detail::CacheLock first;
    ASSERT_TRUE(oenv_detail::takeCacheLock(first, file.string()));
    ASSERT_TRUE(sameFile(first.fd, file));

    std::atomic<bool> got{false};
    oenv_detail::CacheLock second;
    std::thread waiter([&] { got = oenv_detail::takeCacheLock(second, file.string()); });
    ASSERT_TRUE(testing_support::eventually([&] { return lockWaiterOn(file); }))
        << "the second taker blocks on the lock";
    EXPECT_FALSE(got.load()) << "the second taker waits";
    fs::remove(file);
    first.release();
    waiter.join();
    ASSERT_TRUE(got.load());
    EXPECT_TRUE(sameFile(second.fd, file)) << "the lock held is on the file the path names";
    EXPECT_FALSE(lockFree(file)) << "a third taker must wait for the second";
    second.release();
    EXPECT_TRUE(lockFree(file));
}

TEST(CacheLock, RefusesWhatCannotBeOpened) {
    TempDir dir("cache-lock");
    fs::create_directories(dir / "a.lock");
    oenv_detail::CacheLock lock;
    EXPECT_FALSE(oenv_detail::takeCacheLock(lock, (dir / "a.lock").string()));
    EXPECT_EQ(lock.fd, -1);
    fs::create_symlink(dir / "elsewhere", dir / "b.lock");
    EXPECT_FALSE(oenv_detail::takeCacheLock(lock, (dir / "b.lock").string()));
    EXPECT_FALSE(fs::exists(dir / "elsewhere")) << "a planted link is not followed";
}
