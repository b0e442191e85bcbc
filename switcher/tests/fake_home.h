// A scratch data root whose bin/orvel-home is the fake runtime, and its run log: one line per
// run of the fake, "pid=P nice=N sid=S appkey=K fds=F argv=a|b|c".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "switcher/tests/switcher_fixture.h"
#include "testing/eventually.h"

namespace switcher_test {

struct FakeRun {
    std::map<std::string, std::string> fields;  // pid, nice, sid, appkey, fds, argv
    const std::string& operator[](const std::string& k) const { return fields.at(k); }
};

struct FakeHome : Scratch {
    testing_support::EnvGuard log_{"FAKE_HOME_LOG"}, system_{"FAKE_HOME_SYSTEM"},
        fail_{"FAKE_HOME_FAIL"}, hold_{"FAKE_HOME_HOLD"}, side_{"FAKE_HOME_SIDE"};
    fs::path runtime, log;
    FakeHome() {
        runtime = root / "bin" / "orvel-home";
        log = dir / "fake.log";
        fs::create_directories(runtime.parent_path());
        fs::copy_file(ORVEL_FAKE_HOME, runtime);
        setenv("FAKE_HOME_LOG", log.c_str(), 1);
        for (const char* v : {"FAKE_HOME_SYSTEM", "FAKE_HOME_FAIL", "FAKE_HOME_HOLD",
                              "FAKE_HOME_SIDE"})
            unsetenv(v);
    }
    std::vector<FakeRun> runs() const {
        std::vector<FakeRun> out;
        std::istringstream in(testing_support::readText(log));
        for (std::string line; std::getline(in, line);) {
            FakeRun r;
            std::istringstream words(line);
            for (std::string w; words >> w;) {
                const size_t eq = w.find('=');
                r.fields[w.substr(0, eq)] = w.substr(eq + 1);
            }
            out.push_back(r);
        }
        return out;
    }
};

using testing_support::eventually;

// Whether `pid` still exists and is not a zombie.
inline bool running(pid_t pid) {
    const std::string stat = testing_support::readText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace switcher_test
