// The test compositor as a child process of a test, killed when the scope ends unless waited.
#pragma once

#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

struct PeerProcess {
    pid_t pid = -1;
    explicit PeerProcess(const std::vector<std::string>& args) {
        pid = fork();
        if (pid == 0) {
            static std::string exe = ORVEL_COMPOSITOR_PEER;
            std::vector<char*> argv{exe.data()};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
    }
    // The exit status, -1 when it did not exit normally.
    int wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~PeerProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
};
