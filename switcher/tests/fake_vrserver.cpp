// Stands in for SteamVR's server process in tests: a process whose command name is
// "vrserver", ended when its parent dies, sleeping at most 600 s.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

int main() {
    prctl(PR_SET_NAME, "vrserver");
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    constexpr unsigned kMaxSeconds = 600;
    sleep(kMaxSeconds);
    return 0;
}
