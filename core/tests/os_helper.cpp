// Helper process for the operating-system helper tests. Started through links of their own
// name, so each test sees a comm line no other test uses.
//
// ORVEL_TEST_RESTARTED set: print "pid <id>" and one "arg <text>" line per argument, exit 0.
// ORVEL_TEST_RESTART set:   mark ORVEL_TEST_RESTARTED and restart itself.
// Otherwise:                ignore SIGTERM when ORVEL_TEST_IGNORE_TERM is set, write "r"
//                           to standard output once ready, and sleep until killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "core/homeos.h"

int main(int argc, char** argv) {
    if (std::getenv("ORVEL_TEST_RESTARTED")) {
        std::printf("pid %d\n", static_cast<int>(getpid()));
        for (int i = 0; i < argc; ++i) std::printf("arg %s\n", argv[i]);
        return 0;
    }
    if (std::getenv("ORVEL_TEST_RESTART")) {
        setenv("ORVEL_TEST_RESTARTED", "1", 1);
        std::printf("pid %d\n", static_cast<int>(getpid()));
        homeos::restartSelf();
    }
    if (std::getenv("ORVEL_TEST_IGNORE_TERM")) std::signal(SIGTERM, SIG_IGN);
    if (write(1, "r", 1) != 1) return 2;
    for (;;) pause();
}
