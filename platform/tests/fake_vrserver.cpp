// A stand-in for SteamVR's server process for tests: it names itself "vrserver" (what the
// installers look for in /proc), ends with SIGTERM when its parent dies, and sleeps for at most
// ten minutes.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {
constexpr unsigned kMaxSeconds = 600;
}

int main() {
    prctl(PR_SET_NAME, "vrserver", 0, 0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    // The parent may have gone before the death signal was asked for.
    if (getppid() == 1) return 0;
    unsigned left = kMaxSeconds;
    while (left > 0) left = sleep(left);
    return 0;
}
