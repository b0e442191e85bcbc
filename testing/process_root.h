// A process root that shows only the processes a test started. The searches for other
// processes (homeos::runningCopies, stopCopies, steamVrRunning, runningWith) look at
// ORVEL_PROC_ROOT when it is set: pointed here, by this process and the programs it runs,
// they find, and signal, nothing but what the test added. CTest sets ORVEL_PROC_ROOT to an
// empty folder for every test; a test that needs its own processes found makes one of these.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "testing/env_guard.h"
#include "testing/test_files.h"

namespace testing_support {

struct ProcessRoot {
    TempDir dir{"proc-root"};
    EnvGuard guard{"ORVEL_PROC_ROOT"};
    // Sets ORVEL_PROC_ROOT to the folder for this process and its later children; the old
    // value comes back at the end of the scope.
    ProcessRoot() { setenv("ORVEL_PROC_ROOT", path().c_str(), 1); }
    std::string path() const { return dir.path.string(); }
    // Shows process `pid` (a link to its /proc entry) or hides it again.
    void add(pid_t pid) const {
        std::error_code ec;
        std::filesystem::create_directory_symlink("/proc/" + std::to_string(pid),
                                                  dir / std::to_string(pid), ec);
    }
    void remove(pid_t pid) const {
        std::error_code ec;
        std::filesystem::remove(dir / std::to_string(pid), ec);
    }
};

// The process root of this test process, made (and ORVEL_PROC_ROOT set to it) on first use.
inline const ProcessRoot& ownProcesses() {
    static const ProcessRoot root;
    return root;
}

}  // namespace testing_support
