/*
 * Checks how the cache root falls back as the environment changes: an absolute XDG_CACHE_HOME,
 * then .cache under HOME, then a private folder in /tmp named after the user id.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <string>

#include "core/cache_base.h"
#include "testing/env_guard.h"

namespace {

using testing_support::EnvGuard;

TEST(CacheBase, FollowsTheCacheRootRule) {
    EnvGuard x("XDG_CACHE_HOME"), h("HOME");
    setenv("XDG_CACHE_HOME", "/var/c", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(homeos::cacheBase(), "/var/c");
    for (const char* bad : {"", "relative/dir", "~/x"}) {
        setenv("XDG_CACHE_HOME", bad, 1);
        EXPECT_EQ(homeos::cacheBase(), "/home/u/.cache") << "XDG_CACHE_HOME=" << bad;
    }
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(homeos::cacheBase(), "/home/u/.cache");

    unsetenv("HOME");
    const std::string priv = homeos::cacheBase();
    EXPECT_EQ(priv, "/tmp/orvel-cache-" + std::to_string(getuid()));
    struct stat st;
    // lstat does not follow a symbolic link, so a link at this name would fail the folder check
    // below.
    ASSERT_EQ(lstat(priv.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
    // An empty HOME counts as unset.
    setenv("HOME", "", 1);
    EXPECT_EQ(homeos::cacheBase(), priv);
}

}  // namespace
