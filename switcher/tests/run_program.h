// Runs a program as a child with a changed environment and collects its exit status and
// what it wrote on standard output and standard error.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_files.h"

extern char** environ;

namespace switcher_test {

struct Ran {
    int status = -1;  // exit status; -1 when the child did not exit normally
    std::string out, err;
};

// Starts `program` with `args` as a child whose standard output and error go to new files at
// `outPath` and `errPath`. `env`: a value sets the variable, std::nullopt removes it; every
// other variable is kept. Returns the child's id, or -1 when it could not be started.
inline pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env,
                          const std::string& outPath, const std::string& errPath) {
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        if (!env.count(kv.substr(0, kv.find('=')))) envText.push_back(kv);
    }
    for (const auto& [k, v] : env)
        if (v) envText.push_back(k + "=" + *v);
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argText) argv.push_back(a.data());
    for (std::string& e : envText) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Runs `program` as startProgram does and waits for it.
inline Ran runProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env = {}) {
    testing_support::TempDir io("switcher-run");
    const std::string outPath = (io / "out").string(), errPath = (io / "err").string();
    const pid_t pid = startProgram(program, args, env, outPath, errPath);
    Ran r;
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.out = testing_support::readText(outPath);
    r.err = testing_support::readText(errPath);
    return r;
}

}  // namespace switcher_test
