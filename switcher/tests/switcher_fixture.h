// A scratch data root for the switcher's tests: HOME points into a fresh folder (so the data
// root is <tmp>/orvel-home and the environments folder <tmp>/orvel-home/envs), the override
// variables are cleared and the package cache lies in <tmp>/cache. Everything is put back
// when the fixture goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "package/oenv_writer.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"

namespace switcher_test {

namespace fs = std::filesystem;
using testing_support::Bytes;

struct Scratch {
    testing_support::EnvGuard home{"HOME"}, root_{"ORVEL_HOME_ROOT"}, envs_{"ORVEL_HOME_ENVS"},
        cache_{"ORVEL_OENV_CACHE"};
    testing_support::TempDir dir{"switcher"};
    fs::path root, envs, thumbs, cache;
    Scratch() {
        setenv("HOME", dir.path.c_str(), 1);
        unsetenv("ORVEL_HOME_ROOT");
        unsetenv("ORVEL_HOME_ENVS");
        root = dir / "orvel-home";
        envs = root / "envs";
        thumbs = envs / ".thumbs";
        cache = dir / "cache";
        setenv("ORVEL_OENV_CACHE", cache.c_str(), 1);
        fs::create_directories(thumbs);
    }
    void file(const fs::path& p, std::string_view text = "x") const {
        testing_support::writeFile(p, text);
    }
};

// A 3-byte-a-pixel P6 file of w x h with the pixel (x, y) = (x, y, 7).
inline Bytes p6(int w, int h) {
    const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes b(head.begin(), head.end());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            b.push_back(uint8_t(x));
            b.push_back(uint8_t(y));
            b.push_back(7);
        }
    return b;
}

// Writes a package with `sources` packed homes and, when `thumb` is not empty, that
// thumbnail member.
inline bool writePackage(const fs::path& path, const std::string& name, int sources,
                         const Bytes& thumb = {}) {
    OenvManifest m;
    m.name = name;
    std::vector<OenvMember> members;
    for (int i = 0; i < sources; ++i) {
        OenvSource s;
        s.file = "homes/h" + std::to_string(i) + ".apk";
        m.sources.push_back(s);
        OenvMember mem;
        mem.name = s.file;
        mem.data = {'h'};
        members.push_back(mem);
    }
    if (!thumb.empty()) {
        m.thumbnail = "thumb.png";
        OenvMember t;
        t.name = m.thumbnail;
        t.data = thumb;
        members.push_back(t);
    }
    std::string error;
    return oenvWrite(path.string(), m, members, error, {});
}

}  // namespace switcher_test
